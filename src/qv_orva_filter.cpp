// The module: its static objects, its exports, and the adapter object's
// construction, plain setters and teardown. The adapter's capabilities live
// beside this file in orva_*.cpp, one file each.
#include "qv_orva_filter.h"

#include <ace/Thread_Manager.h>

#include "common_proc_media.h"
#include "qv_log.h"
#include "qv_orva_interface.h"

#if defined(_WIN32)
#include <ace/Init_ACE.h>
#include <windows.h>
#define QV_PLUGIN_EXPORT extern "C"
#else
#define QV_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Built in this order at load and destroyed in reverse at unload: the
// loader goes first, cleaning up and unloading the playback libraries.
static CThirdAdapterFilterMgr s_filterMgr;
static COrvaInterfaceMgr s_orvaInterfaceMgr;

CThirdAdapterFilterMgr& filterMgr() { return s_filterMgr; }
COrvaInterfaceMgr& orvaInterfaceMgr() { return s_orvaInterfaceMgr; }

std::atomic<std::int32_t> g_waveAudioVolume{0};

namespace {
// ACE makes its thread manager on first use with an unfenced check; series
// started on two host threads at once would race on it. Made here, while
// the module loads on one thread.
void prepareAce() { ACE_Thread_Manager::instance(); }
}  // namespace

#if !defined(_WIN32)
static const int s_aceReady = (prepareAce(), 0);
#endif

#if defined(_WIN32)
// ACE sets itself up from main() on Windows; a DLL that uses it does so
// when it loads and shuts it down when it unloads.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    ACE::init();
    prepareAce();
  } else if (reason == DLL_PROCESS_DETACH) {
    ACE::fini();
  }
  return TRUE;
}
#endif

QV_PLUGIN_EXPORT CISourceFilter* createSourceFilter(std::uint32_t port, const std::string& name) {
  return filterMgr().createSourceFilter(port, name);
}
QV_PLUGIN_EXPORT CISplitterFilter* createSplitterFilter(std::uint32_t port,
                                                        const std::string& name) {
  return filterMgr().createSplitterFilter(port, name);
}
QV_PLUGIN_EXPORT CIDecoderFilter* createDecoderFilter(std::uint32_t port, const std::string& name) {
  return filterMgr().createDecoderFilter(port, name);
}
QV_PLUGIN_EXPORT CIRenderFilter* createRenderFilter(std::uint32_t port, const std::string& name) {
  return filterMgr().createRenderFilter(port, name);
}
QV_PLUGIN_EXPORT std::int32_t deleteSourceFilter(std::uint32_t port) {
  return filterMgr().deleteSourceFilter(port);
}
QV_PLUGIN_EXPORT std::int32_t deleteSplitterFilter(std::uint32_t port) {
  return filterMgr().deleteSplitterFilter(port);
}
QV_PLUGIN_EXPORT std::int32_t deleteDecoderFilter(std::uint32_t port) {
  return filterMgr().deleteDecoderFilter(port);
}
QV_PLUGIN_EXPORT std::int32_t deleteRenderFilter(std::uint32_t port) {
  return filterMgr().deleteRenderFilter(port);
}
QV_PLUGIN_EXPORT CIMediaOperate* getMediaOperateInstance(std::uint32_t port) {
  COrvaFilter* filter = filterMgr().findFilterObj(port);
  return filter == nullptr ? nullptr : static_cast<CIMediaOperate*>(filter);
}

COrvaFilter::COrvaFilter(std::uint32_t portId, const std::string& filterName)
    : m_orvaPort(-1),
      m_orvaInterface(),
      m_portId(portId),
      m_filterName(filterName),
      m_filePlayMode(0),
      m_interfaceLoaded(0),
      m_portOpened(0),
      m_playing(0),
      m_soundOn(0),
      m_speedState(0),
      m_fileTotalTime(0),
      m_recordPending(0),
      m_recording(0),
      m_inputDataEnabled(1),
      m_decodeVideoCallback(nullptr),
      m_decodeVideoUserData(0),
      m_playWnd(0),
      m_splitterRunInfoCallback(nullptr) {
  ORVA_memzero(&m_orvaInterface, sizeof(m_orvaInterface));
}

COrvaFilter::~COrvaFilter() {
  static const char kMethod[] = "COrvaFilter::~COrvaFilter";
  const PortTag tag(m_portId);
  const tagOrvaInterface& t = m_orvaInterface;
  const std::int32_t port = m_orvaPort;

  // Walks the states back (playing, port open, library bound); a missing
  // table entry ends the library side at that step.
  [&] {
    if (m_playing == 1) {
      if (t.ORVA_FILTER_Stop == nullptr) return;
      try {
        FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_Stop begin.", kMethod, tag.c_str());
        t.ORVA_FILTER_Stop(port);
        FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_Stop end.", kMethod, tag.c_str());
        m_playing = 0;
      } catch (...) {
        FILTER_LOG(QV_LOG_ERROR, 1, "[%s] %s release COrvaFilter caught an execption.", kMethod,
                   tag.c_str());
      }
    }
    if (m_portOpened == 1) {
      try {
        // A stream port closes its stream, a file-play port its file.
        const bool stream = m_filePlayMode == 0;
        const PFN_ORVA_FILTER_CloseStream close =
            stream ? t.ORVA_FILTER_CloseStream : t.ORVA_FILTER_CloseFile;
        if (close == nullptr) return;
        FILTER_LOG(QV_LOG_PROGRESS, 0,
                   stream ? "[%s] %s ORVA_FILTER_CloseStream begin."
                          : "[%s] %s ORVA_FILTER_CloseFile begin.",
                   kMethod, tag.c_str());
        close(port);
        FILTER_LOG(
            QV_LOG_PROGRESS, 0,
            stream ? "[%s] %s ORVA_FILTER_CloseStream end." : "[%s] %s ORVA_FILTER_CloseFile end.",
            kMethod, tag.c_str());
        if (t.ORVA_FILTER_FreePort == nullptr) return;
        FILTER_LOG(QV_LOG_PROGRESS, 0,
                   "[%s] %s ORVA_FILTER_FreePort begin, orva filter port is %ld.", kMethod,
                   tag.c_str(), static_cast<long>(port));
        t.ORVA_FILTER_FreePort(port);
        FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_FreePort end.", kMethod, tag.c_str());
        m_portOpened = 0;
      } catch (...) {
        FILTER_LOG(QV_LOG_ERROR, 1, "[%s] %s release COrvaFilter caught an execption.", kMethod,
                   tag.c_str());
      }
    }
    if (m_interfaceLoaded == 1) {
      orvaInterfaceMgr().releaseOrvaInterface(m_decoderTag);
      m_interfaceLoaded = 0;
    }
  }();

  // The series timer ends its thread before its memory goes.
  m_snatchSeries.reset();
  m_sourceOutput.reset();
}

const tagOrvaInterface& COrvaFilter::boundInterface() const {
  static const tagOrvaInterface kUnbound = {};
  return m_interfaceLoaded.load(std::memory_order_acquire) == 1 ? m_orvaInterface : kUnbound;
}

void COrvaFilter::setLocalAddr(const std::string& ip, std::uint16_t /*port*/) { m_localIp = ip; }

std::uint32_t COrvaFilter::setPlayWnd(QvWindowHandle wnd, std::uint32_t /*ignored*/) {
  m_playWnd = wnd;
  return 0;
}

void COrvaFilter::setTempletFilterInfo(const CTempletFilterInfo& record) {
  m_decoderTag = record.decoderTag;
  m_dllPath = record.basePath + "ThirdPart\\orva\\" + record.decoderTag + "\\" + record.dllName;
  FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s third part dll name %s, decodertag %s.",
             "COrvaFilter::setTempletFilterInfo", PortTag(m_portId).c_str(), m_dllPath.c_str(),
             m_decoderTag.c_str());
}
