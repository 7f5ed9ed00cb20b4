// The C functions a filter plug-in module exports, as a host resolves them
// by name after loading the module. All use the C calling convention.
#ifndef QV_PLUGIN_EXPORTS_H
#define QV_PLUGIN_EXPORTS_H

#include <cstdint>
#include <string>

#include "host/qv_filter_interfaces.h"

extern "C" {
typedef CISourceFilter* (*QvCreateSourceFilterFn)(std::uint32_t port, const std::string& name);
typedef CISplitterFilter* (*QvCreateSplitterFilterFn)(std::uint32_t port, const std::string& name);
typedef CIDecoderFilter* (*QvCreateDecoderFilterFn)(std::uint32_t port, const std::string& name);
typedef CIRenderFilter* (*QvCreateRenderFilterFn)(std::uint32_t port, const std::string& name);
typedef std::int32_t (*QvDeleteFilterFn)(std::uint32_t port);
typedef CIMediaOperate* (*QvGetMediaOperateInstanceFn)(std::uint32_t port);
typedef std::uint32_t (*QvSetAllWaveAudioFn)(std::int32_t volume);
}

// Names under which the module exports them.
#define QV_EXPORT_CREATE_SOURCE "createSourceFilter"
#define QV_EXPORT_CREATE_SPLITTER "createSplitterFilter"
#define QV_EXPORT_CREATE_DECODER "createDecoderFilter"
#define QV_EXPORT_CREATE_RENDER "createRenderFilter"
#define QV_EXPORT_DELETE_SOURCE "deleteSourceFilter"
#define QV_EXPORT_DELETE_SPLITTER "deleteSplitterFilter"
#define QV_EXPORT_DELETE_DECODER "deleteDecoderFilter"
#define QV_EXPORT_DELETE_RENDER "deleteRenderFilter"
#define QV_EXPORT_GET_MEDIA_OPERATE "getMediaOperateInstance"
#define QV_EXPORT_SET_ALL_WAVE_AUDIO "setAllWaveAudio"

#endif  // QV_PLUGIN_EXPORTS_H
