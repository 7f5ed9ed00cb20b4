// The module: its static objects, its exports, and the adapter object's
// construction, plain setters and destructor. The port's start and stop
// sequences live in orva_lifecycle.cpp, and the adapter's capabilities
// beside this file in orva_*.cpp, one file each.
#include "qv_orva_filter.h"

#include <ace/Thread_Manager.h>

#if !defined(_WIN32)
#include <cxxabi.h>

// This module's handle for the exit handlers tied to it (the C++ runtime's).
extern "C" void* __dso_handle;
#endif

#include "common_proc_media.h"
#include "qv_log.h"
#include "qv_orva_interface.h"
#include "qv_plugin_export.h"

#if defined(_WIN32)
#include <ace/Init_ACE.h>
#include <windows.h>
#endif

#if !defined(_WIN32)
namespace {
void registerExitTeardown();
}  // namespace
#endif

// Built in this order at load and destroyed in reverse at unload: the
// adapters the host left are torn down first (below), then the loader cleans
// up and unloads the playback libraries, then the registry goes.
static CThirdAdapterFilterMgr s_filterMgr;
#if defined(_WIN32)
static COrvaInterfaceMgr s_orvaInterfaceMgr;
#else
static COrvaInterfaceMgr s_orvaInterfaceMgr(&registerExitTeardown);
#endif

CThirdAdapterFilterMgr& filterMgr() { return s_filterMgr; }
COrvaInterfaceMgr& orvaInterfaceMgr() { return s_orvaInterfaceMgr; }

std::atomic<std::int32_t> g_waveAudioVolume{0};

namespace {

#if !defined(_WIN32)
// Ends what the host never deleted: each remaining adapter's series thread
// and library port, so that no thread of this module runs and no library
// port is open when the libraries are cleaned up. (On Windows DllMain does
// this.)
struct CRemainingPortsTeardown {
  CRemainingPortsTeardown() = default;
  ~CRemainingPortsTeardown() { filterMgr().destroyAll(); }
  CRemainingPortsTeardown(const CRemainingPortsTeardown&) = delete;
  CRemainingPortsTeardown& operator=(const CRemainingPortsTeardown&) = delete;
};

// Exit handlers run in reverse order of registration, and a library's
// static objects are registered when it loads. Registered after each
// library has loaded, this runs at exit while every library is intact.
// Registered for this module, as its static objects are, it also runs at
// dlclose, before them, and they then find nothing left to do. (A plain
// atexit() may be taken over by a runtime that does not tie the handler to
// this module, which would then run it after the module is gone.)
void exitTeardown(void*) {
  filterMgr().destroyAll();
  orvaInterfaceMgr().releaseAll();
}
void registerExitTeardown() { abi::__cxa_atexit(&exitTeardown, nullptr, &__dso_handle); }
#endif

// ACE makes its thread manager on first use with an unfenced check; series
// started on two host threads at once would race on it. Made here, while
// the module loads on one thread.
void prepareAce() { ACE_Thread_Manager::instance(); }

}  // namespace

#if !defined(_WIN32)
static CRemainingPortsTeardown s_remainingPortsTeardown;
static const int s_aceReady = (prepareAce(), 0);
#endif

#if defined(_WIN32)
// ACE sets itself up from main() on Windows; a DLL that uses it does so
// when it loads and shuts it down when it unloads. Nothing here waits for a
// thread (the loader lock is held): a running series keeps the module
// loaded, so an unload finds none; at process exit the other threads are
// gone already and a library may be detached before this module, so the
// libraries are left as they are.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    ACE::init();
    prepareAce();
  } else if (reason == DLL_PROCESS_DETACH) {
    if (reserved == nullptr) {
      filterMgr().destroyAll();
    } else {
      orvaInterfaceMgr().abandonAll();
    }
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
      m_playMode(PlayMode::Stream),
      m_interfaceLoaded(0),
      m_portOpened(0),
      m_presentFunctions(0),
      m_playing(0),
      m_soundOn(0),
      m_speedState(tagQvSpeedState::Normal),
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
  // The series first: a picture in progress still uses the library port,
  // and none may start once the port is going.
  m_snatchSeries.reset();
  runStopSequence();
  m_sourceOutput.reset();
}

const tagOrvaInterface& COrvaFilter::portInterface() const {
  static const tagOrvaInterface kNoPort = {};
  return m_portOpened.load(std::memory_order_acquire) == 1 ? m_orvaInterface : kNoPort;
}

void COrvaFilter::setLocalAddr(const std::string& ip, std::uint16_t /*port*/) { m_localIp = ip; }

std::uint32_t COrvaFilter::setPlayWnd(QvWindowHandle wnd, std::uint32_t /*ignored*/) {
  m_playWnd = wnd;
  return 0;
}

void COrvaFilter::setTempletFilterInfo(const CTempletFilterInfo& record) {
  static const char kMethod[] = "COrvaFilter::setTempletFilterInfo";
  try {
    // Built aside first: a failure leaves both strings as they were.
    std::string tag = record.decoderTag;
    std::string path =
        record.basePath + "ThirdPart\\orva\\" + record.decoderTag + "\\" + record.dllName;
    m_decoderTag.swap(tag);
    m_dllPath.swap(path);
  } catch (...) {
    FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED, "[%s] %s set templet filter info failed.", kMethod,
               PortTag(m_portId).c_str());
    return;
  }
  FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s third part dll name %s, decodertag %s.", kMethod,
             PortTag(m_portId).c_str(), m_dllPath.c_str(), m_decoderTag.c_str());
}
