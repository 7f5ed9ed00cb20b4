// The port's lifecycle against the library, both directions in one place.
// States, each with its flag: library bound (m_interfaceLoaded), port open
// in one mode (m_portOpened, m_playMode), playing (m_playing).
// Start: the resumable sequence shared by file play and stream play: bind
// the library, get a library port and open it, play, sound, volume. A
// failed step leaves its flag 0 and the next call resumes there. File and
// stream differ only in the open step and in the table entries they need
// (the library header's operation rows).
// Stop: the same states walked back by the destructor, each step only if
// its flag is set.
#include "qv_log.h"
#include "qv_orva_filter.h"
#include "qv_orva_interface.h"

// Each block is guarded by its flag, so a repeated call skips what is done and goes on at the
// first open step. With all flags set, it only repeats the table check and returns Started.
COrvaFilter::StartResult COrvaFilter::runStartSequence(PlayMode mode, const char* method) {
  const PortTag tag(m_portId);
  if (m_interfaceLoaded.load(std::memory_order_relaxed) == 0) {
    const std::uint32_t r =
        orvaInterfaceMgr().getOrvaInterface(m_decoderTag, m_dllPath, m_orvaInterface);
    if (r != 0) {
      FILTER_LOG(QV_LOG_ERROR, r, "[%s] %s failed to get interface for %s.", method, tag.c_str(),
                 m_decoderTag.c_str());
      return StartResult::BindFailed;
    }
    // Computed before the flag is set, so whoever sees the library as bound also finds this value
    // ready.
    m_presentFunctions = orvaPresentFunctions(m_orvaInterface);
    // The release store publishes the filled table: a thread that reads 1 with an acquire load
    // also sees m_orvaInterface and m_presentFunctions.
    m_interfaceLoaded.store(1, std::memory_order_release);
  }
  // Checked on every call, not just after binding, because file and stream play need different
  // entries. The library stays bound when this fails.
  if (!hasStartEntries(mode)) return StartResult::TableMissing;

  const tagOrvaInterface& t = m_orvaInterface;
  if (m_portOpened.load(std::memory_order_relaxed) == 0) {
    FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_GetPort begin.", method, tag.c_str());
    const std::int32_t port = t.ORVA_FILTER_GetPort();
    m_orvaPort.store(port, std::memory_order_relaxed);
    // -1 means that the library gave no port. m_portOpened stays 0, so the next call asks for a
    // new one.
    if (port == -1) {
      FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED,
                 "[%s] %s call ORVA_FILTER_GetPort failed, error code is %ld.", method, tag.c_str(),
                 static_cast<long>(t.ORVA_FILTER_GetLastErr()));
      return StartResult::StepFailed;
    }
    FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_GetPort end, orva filter port is %ld.",
               method, tag.c_str(), static_cast<long>(port));
    if (mode == PlayMode::File) {
      FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_OpenFile begin. file name is %s.", method,
                 tag.c_str(), m_localIp.c_str());
      if (!t.ORVA_FILTER_OpenFile(port, m_localIp.c_str())) {
        FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED,
                   "[%s] %s call ORVA_FILTER_OpenFile failed, error code is %ld.", method,
                   tag.c_str(), static_cast<long>(t.ORVA_FILTER_GetLastErr()));
        // The port has to be given back here: m_portOpened is still 0, so closePort would never
        // run for it, and the next attempt gets another port. The error code is read before this
        // call, which could change it.
        t.ORVA_FILTER_FreePort(port);
        return StartResult::StepFailed;
      }
      FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_OpenFile end.", method, tag.c_str());
    } else {
      FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_OpenStream begin.", method, tag.c_str());
      if (!t.ORVA_FILTER_OpenStream(port)) {
        FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED,
                   "[%s] %s call ORVA_FILTER_OpenStream failed, error code is %ld.", method,
                   tag.c_str(), static_cast<long>(t.ORVA_FILTER_GetLastErr()));
        t.ORVA_FILTER_FreePort(port);
        return StartResult::StepFailed;
      }
      FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_OpenStream end.", method, tag.c_str());
    }
    // Set only after the open has succeeded, and with release order so that a thread that acquires
    // the flag also sees the stored m_orvaPort.
    m_portOpened.store(1, std::memory_order_release);
  }

  if (m_playing == 0) {
    // Read from the member because the open block is skipped when an earlier call already opened
    // the port.
    const std::int32_t port = m_orvaPort.load(std::memory_order_relaxed);
    FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_Play begin, play wnd is 0x%x.", method,
               tag.c_str(), static_cast<unsigned>(m_playWnd));
    if (!t.ORVA_FILTER_Play(port, m_playWnd)) {
      FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED,
                 "[%s] %s call ORVA_FILTER_Play failed, error code is %ld.", method, tag.c_str(),
                 static_cast<long>(t.ORVA_FILTER_GetLastErr()));
      // The port stays open and m_playing stays 0, so the next call retries Play without opening
      // again.
      return StartResult::StepFailed;
    }
    FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_Play end.", method, tag.c_str());
    // Set before sound and volume, so a failure there only warns: the start still counts as done
    // and neither step is retried by a later call.
    m_playing = 1;

    if (m_soundOn.load(std::memory_order_relaxed) == 1) {
      FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_PlaySound begin.", method, tag.c_str());
      if (!t.ORVA_FILTER_PlaySound(port)) {
        FILTER_LOG(QV_LOG_WARNING, QV_ERR_FAILED,
                   "[%s] %s Call ORVA_FILTER_PlaySound failed, error info: %ld.", method,
                   tag.c_str(), static_cast<long>(t.ORVA_FILTER_GetLastErr()));
      }
      FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_PlaySound end.", method, tag.c_str());
    }

    // setAllWaveAudio stores this value even when no port exists, which is how a port started
    // later gets the volume chosen earlier.
    const std::int32_t volume = g_waveAudioVolume.load(std::memory_order_relaxed);
    FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_SetVolume begin, volume is %ld.", method,
               tag.c_str(), static_cast<long>(volume));
    if (!t.ORVA_FILTER_SetVolume(port, volume)) {
      FILTER_LOG(QV_LOG_WARNING, QV_ERR_FAILED,
                 "[%s] %s Call ORVA_FILTER_SetVolume failed, volume is %ld, error info: %ld.",
                 method, tag.c_str(), static_cast<long>(volume),
                 static_cast<long>(t.ORVA_FILTER_GetLastErr()));
    }
    FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_SetVolume end.", method, tag.c_str());
  }
  return StartResult::Started;
}

// Decides whether a port may be used in the given mode. Until it is open the mode can still
// change; afterwards only the mode it was opened in is admitted, so a file port turns stream data
// away.
bool COrvaFilter::admitMode(PlayMode mode, const char* method) {
  if (m_portOpened.load(std::memory_order_relaxed) == 0) {
    // closePort later reads this to choose between CloseStream and CloseFile, so it must match the
    // way the port gets opened.
    m_playMode = mode;
    return true;
  }
  if (m_playMode == mode) return true;
  // The two refusals carry different codes: no packet delivered for a file request, packet taken
  // for a stream request.
  if (mode == PlayMode::File) {
    FILTER_LOG(QV_LOG_MODE, QV_NO_PACKET_DELIVERED,
               "[%s] %s orva filter port is opened for input data play, not for file play mode.",
               method, PortTag(m_portId).c_str());
  } else {
    FILTER_LOG(QV_LOG_MODE, QV_PACKET_TAKEN,
               "[%s] %s orva filter port is opened for file play, not for input data play mode.",
               method, PortTag(m_portId).c_str());
  }
  return false;
}

namespace {

const char kDestructor[] = "COrvaFilter::~COrvaFilter";

// One teardown call between its begin and end lines (level 2, code 0).
template <class Fn>
void callLogged(const PortTag& tag, const char* begin, const char* end, Fn fn, std::int32_t port) {
  FILTER_LOG(QV_LOG_PROGRESS, 0, begin, kDestructor, tag.c_str());
  // If the library call throws, the end line is not written and the exception goes on to the
  // caller's catch block.
  fn(port);
  FILTER_LOG(QV_LOG_PROGRESS, 0, end, kDestructor, tag.c_str());
}

// Called from the catch blocks of the teardown, which end the exception there; one that left a
// destructor would terminate the process.
void logCaught(const PortTag& tag) {
  FILTER_LOG(QV_LOG_ERROR, QV_ERR_FAILED, "[%s] %s release COrvaFilter caught an execption.",
             kDestructor, tag.c_str());
}

}  // namespace

// Walks the states back (playing, port open, library bound), each step
// only if its flag is set.
void COrvaFilter::runStopSequence() {
  // A false result means a library entry is missing, and the walk ends there with the later steps
  // not run. A caught exception still gives true, so the walk goes on to the port and the library.
  if (m_playing == 1 && !stopPlay()) return;
  if (m_portOpened == 1 && !closePort()) return;
  releaseLibrary();
}

bool COrvaFilter::stopPlay() {
  const PFN_ORVA_FILTER_Stop stop = m_orvaInterface.ORVA_FILTER_Stop;
  if (stop == nullptr) return false;
  const PortTag tag(m_portId);
  try {
    callLogged(tag, "[%s] %s ORVA_FILTER_Stop begin.", "[%s] %s ORVA_FILTER_Stop end.", stop,
               orvaPort());
    // Reached only when Stop has returned; after an exception m_playing stays 1 although the
    // method returns true.
    m_playing = 0;
  } catch (...) {
    logCaught(tag);
  }
  return true;
}

// Closes the way the port was opened, then frees it.
bool COrvaFilter::closePort() {
  const tagOrvaInterface& t = m_orvaInterface;
  const PortTag tag(m_portId);
  const std::int32_t port = orvaPort();
  try {
    // m_playMode has been fixed since the port was opened, so it names the matching close call.
    if (m_playMode == PlayMode::Stream) {
      const PFN_ORVA_FILTER_CloseStream closeStream = t.ORVA_FILTER_CloseStream;
      if (closeStream == nullptr) return false;
      callLogged(tag, "[%s] %s ORVA_FILTER_CloseStream begin.",
                 "[%s] %s ORVA_FILTER_CloseStream end.", closeStream, port);
    } else {
      const PFN_ORVA_FILTER_CloseFile closeFile = t.ORVA_FILTER_CloseFile;
      if (closeFile == nullptr) return false;
      callLogged(tag, "[%s] %s ORVA_FILTER_CloseFile begin.", "[%s] %s ORVA_FILTER_CloseFile end.",
                 closeFile, port);
    }
    const PFN_ORVA_FILTER_FreePort freePort = t.ORVA_FILTER_FreePort;
    if (freePort == nullptr) return false;
    FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_FreePort begin, orva filter port is %ld.",
               kDestructor, tag.c_str(), static_cast<long>(port));
    // Comes after the close call because the port number is no longer ours once freed.
    freePort(port);
    FILTER_LOG(QV_LOG_PROGRESS, 0, "[%s] %s ORVA_FILTER_FreePort end.", kDestructor, tag.c_str());
    m_portOpened.store(0, std::memory_order_relaxed);
  } catch (...) {
    logCaught(tag);
  }
  return true;
}

// Runs last, since the steps before it call functions of the library that is released here.
void COrvaFilter::releaseLibrary() {
  if (m_interfaceLoaded.load(std::memory_order_relaxed) != 1) return;
  // Uses the same m_decoderTag as getOrvaInterface did. The flag pairs each successful bind with
  // one release, and clearing it makes a second call do nothing.
  orvaInterfaceMgr().releaseOrvaInterface(m_decoderTag);
  m_interfaceLoaded.store(0, std::memory_order_relaxed);
}
