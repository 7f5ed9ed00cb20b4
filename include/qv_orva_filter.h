// COrvaFilter: the adapter of one play port. It plays all four filter roles
// the host asks for (source, splitter, decoder, render) and forwards every
// media task to the playback library through its own copy of the library's
// function table.
//
// Ownership: created and destroyed by the registry (CThirdAdapterFilterMgr);
// owns its series timer and its source output processor.
// Threads: interface operations run on host threads (the host calls the
// control operations of one port one at a time); decVideoDataCallback runs
// on the library's decode thread; catchSnatchPicture on a series thread.
// Only the record fields and the processor list are locked.
//
// The library port is this adapter's only while m_portOpened is 1: a number
// the library handed back after a failed open may be another adapter's by
// now, so no call reaches the library with it. The mode the port was opened
// in (m_playMode) holds until the destructor closes it that same way.
#ifndef QV_ORVA_FILTER_H
#define QV_ORVA_FILTER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common_filter_3rd_mgr.h"
#include "host/orva_interface.h"
#include "host/qv_common.h"
#include "host/qv_filter_interfaces.h"
#include "host/qv_result_codes.h"
#include "proc_data_list.h"
#include "qv_mutex.h"

template <class TAction>
class CTimerSnatchObject;

// Process-wide volume for ports that start later; written only by
// setAllWaveAudio, read by start sequences on other threads.
extern std::atomic<std::int32_t> g_waveAudioVolume;

// The snapshot actions' callback: takes one picture of `channel`'s port.
unsigned long catchSnatchPicture(unsigned long channel, tagPictureFormat format,
                                 const std::string& path);

class COrvaFilter : public CThirdAdapterFilterStatus,
                    public CISourceFilter,
                    public CIMediaOperate,
                    public CISplitterFilter,
                    public CIDecoderFilter,
                    public CIRenderFilter,
                    public CISnatchPicture,
                    public CILocalRecord,
                    public CISourceMediaOutput,
                    public CIParseDataOutput,
                    public CISetSplitterInfo,
                    public CIGetSplitterInfo,
                    public CISetDecoderInfo,
                    public CIDecodeDataOutput,
                    public CISetTempletFilterInfo {
 public:
  COrvaFilter(std::uint32_t portId, const std::string& filterName);
  ~COrvaFilter() override;
  COrvaFilter(const COrvaFilter&) = delete;
  COrvaFilter& operator=(const COrvaFilter&) = delete;

  // CISourceFilter
  std::uint32_t sourceOpA(std::uint32_t) override { return 0; }
  void sourceOpB() override {}
  void setLocalAddr(const std::string& ip, std::uint16_t port) override;
  void setRemoteAddr(const std::string&, std::uint16_t) override {}
  void sourceOpC(std::uint32_t) override {}
  std::uint32_t sourceOpD() override { return 0; }
  std::uint32_t readDataPacket(std::uint32_t ignored) override;  // orva_file_play.cpp
  std::uint32_t sourceOpE(std::uint32_t, std::uint32_t, std::uint32_t) override { return 0; }
  std::string getFilterName() override { return m_filterName; }

  // CIMediaOperate (orva_control.cpp)
  std::uint32_t getPlayPos(std::string& out) override;
  std::uint32_t getTotalPos(std::string& out) override;
  std::uint32_t mediaOpA(std::uint32_t) override { return 0; }
  std::uint32_t mediaOpB(std::uint32_t) override { return 0; }
  std::uint32_t jumpByTime(const std::string& value) override;
  std::uint32_t mediaOpC(std::uint32_t) override { return 0; }
  void mediaOpD(std::uint32_t) override {}
  std::int32_t getMediaValue() override { return 0; }
  std::uint32_t mediaOpE() override { return 0; }
  std::uint32_t setReadSpeed(std::uint32_t speed) override;
  void mediaOpF(std::uint32_t) override {}

  // CISplitterFilter
  std::uint32_t splitterOpA(std::uint32_t, std::uint32_t, std::uint32_t) override { return 0; }
  void splitterOpB() override {}
  std::uint32_t onceParse(const CPacketData& packet, std::int32_t* out,
                          std::uint32_t ignored) override;  // orva_stream.cpp

  // CIDecoderFilter
  std::uint32_t decoderOpA(std::uint32_t) override { return 0; }
  std::uint32_t decoderOpB(std::uint32_t) override { return 0; }
  void decoderOpC() override {}
  std::uint32_t decoderOpD(std::uint32_t, std::uint32_t) override { return QV_STUB_DECODER_OP_D; }
  std::uint32_t decoderOpE(std::uint32_t) override { return QV_ERR_FAILED; }

  // CIRenderFilter (renderOpC keeps the interface's default)
  std::uint32_t setPlayWnd(QvWindowHandle wnd, std::uint32_t ignored) override;
  void renderOpA() override {}
  std::uint32_t renderOpB(std::uint32_t) override { return 0; }
  std::uint32_t renderOpD(std::uint32_t, std::uint32_t) override { return QV_STUB_RENDER_OP_D; }

  // CISnatchPicture (orva_snapshot.cpp; snatchOpA keeps the default)
  std::uint32_t snatchOnce(const std::string& path, tagPictureFormat format) override;
  std::uint32_t startSnatchSeries(const std::string& path, tagPictureFormat format,
                                  std::uint32_t interval, std::uint32_t count) override;
  void stopSnatchSeries() override;

  // CILocalRecord (orva_record.cpp)
  std::uint32_t startLocalRecord(std::uint32_t ignored1, const std::string& path,
                                 std::uint32_t ignored2, std::int32_t addSuffix,
                                 std::string& suffix) override;
  void stopLocalRecord() override;

  // CISourceMediaOutput (orva_source_output.cpp)
  std::uint32_t setOutputSourceMedia(QvOutputSourceCallback outputCallback, std::uint32_t ignored,
                                     std::int32_t outputValue) override;
  void setInputDataEnabled(std::int32_t enabled) override { m_inputDataEnabled = enabled; }

  // CIParseDataOutput
  std::uint32_t parseOutputOpA(std::uint32_t, std::uint32_t) override { return 0; }
  void parseOutputOpB(std::uint32_t) override {}
  std::uint32_t parseOutputOpC(std::uint32_t, std::uint32_t) override { return 0; }
  void parseOutputOpD(std::uint32_t) override {}

  // CISetSplitterInfo (orva_source_output.cpp)
  std::uint32_t setSplitterRunInfoCB(QvSplitterRunInfoCallback runInfoCallback) override;

  // CIGetSplitterInfo (orva_splitter_info.cpp)
  std::uint32_t getSplitterInfoA(std::uint32_t* out) override;
  std::uint32_t getSplitterInfoB(std::uint32_t* out) override;
  std::uint32_t getLostPacketRate(std::uint32_t* first, std::uint32_t* second) override;
  std::uint32_t resetLostPacketRate() override;
  std::uint32_t getSplitterInfoC(std::uint32_t* first, std::uint32_t* second) override;
  std::uint32_t getSplitterInfoD() override;
  std::uint32_t getSplitterInfoE(std::uint32_t ignored1, std::uint32_t ignored2) override;

  // CISetDecoderInfo (setQuiet in orva_audio.cpp)
  std::uint32_t decoderInfoOpA(std::uint32_t) override { return 0; }
  std::uint32_t decoderInfoOpB(std::uint32_t) override { return 0; }
  std::uint32_t decoderInfoOpC(std::uint32_t) override { return 0; }
  std::uint32_t decoderInfoOpD(std::uint32_t) override { return 0; }
  std::uint32_t setQuiet(std::int32_t quiet) override;

  // CIDecodeDataOutput (orva_decode_output.cpp)
  std::uint32_t setOutputDecodeVideoData(QvDecodeVideoCallback callback, QvUserValue user) override;
  void decodeOutputOpA(std::uint32_t) override {}
  std::uint32_t decodeOutputOpB(std::uint32_t, std::uint32_t) override { return 0; }
  void decodeOutputOpC(std::uint32_t) override {}

  // CISetTempletFilterInfo
  void setTempletFilterInfo(const CTempletFilterInfo& record) override;

  // Speed codes (orva_control.cpp).
  std::uint32_t normalSpeed();
  std::uint32_t stepPlay();
  std::uint32_t pausePlay(std::int32_t pause);
  std::uint32_t adjustSpeed(std::int32_t level);

  // Starts a pending local record; called for every stream packet.
  void innerStartRecord() QV_EXCLUDES(m_recordMutex);

  // Hands one decoded frame to the host's callback (decode thread).
  void outputDecodeData(const tagDecodeVideoFrame& record);
  static void ORVA_CALL decVideoDataCallback(std::uint32_t reserved1,
                                             const tagOrvaVideoFrame* frame, QvUserValue user,
                                             std::uint32_t reserved2);

  // The table for calls on the library port: the bound one while this
  // adapter holds its port open, else an empty one, so that every operation
  // answers as it does before the port exists. Also for other threads
  // (setAllWaveAudio, catchSnatchPicture, the decode thread).
  const tagOrvaInterface& portInterface() const;
  // The functions of that table (ORVA_FN_BIT set), 0 without an open port.
  std::uint32_t portFunctions() const {
    return m_portOpened.load(std::memory_order_acquire) == 1 ? m_presentFunctions : 0;
  }
  // Whether the open port's library has every function `operation` needs
  // (the library header's operation rows); false without an open port.
  bool canServe(tagOrvaOperation operation) const {
    return orvaMissingFor(operation, portFunctions()) == 0;
  }
  std::int32_t orvaPort() const { return m_orvaPort.load(std::memory_order_relaxed); }
  std::uint32_t portId() const { return m_portId; }

 private:
  // The port's lifecycle (orva_lifecycle.cpp). The play mode is how a start
  // sequence opens the library port, the only step in which file play and
  // stream play differ, and how the stop sequence closes it again.
  enum class PlayMode { Stream, File };
  enum class StartResult { Started, BindFailed, TableMissing, StepFailed };
  StartResult runStartSequence(PlayMode mode, const char* method);
  // False (and a level-5 line) when the port is open in the other mode.
  bool admitMode(PlayMode mode, const char* method);
  bool hasStartEntries(PlayMode mode) const {
    const tagOrvaOperation start =
        mode == PlayMode::File ? ORVA_OP_FILE_START : ORVA_OP_STREAM_START;
    return orvaMissingFor(start, m_presentFunctions) == 0;
  }
  // The steady state, in which a start sequence has nothing to do. Inline:
  // stream play tests it for every packet. Play runs only on a port opened
  // with all of its mode's entries, in the mode it was opened in.
  bool startDone(PlayMode mode) const { return m_playing == 1 && m_playMode == mode; }

  // Teardown: the start sequence walked back. Each step returns false when
  // a missing table entry ends the library side.
  void runStopSequence();
  bool stopPlay();
  bool closePort();
  void releaseLibrary();

  // Fields other threads read (series, decode thread, setAllWaveAudio) are
  // atomics with relaxed order: the plain 32-bit values of the design,
  // without data races. The table is published by m_interfaceLoaded.
  std::atomic<std::int32_t> m_orvaPort;  // from GetPort; -1 before the first
  tagOrvaInterface m_orvaInterface;
  std::string m_decoderTag;
  std::string m_dllPath;
  std::uint32_t m_portId;  // the host's port: log tag, channel of callbacks
  std::string m_filterName;
  PlayMode m_playMode;                          // fixed while the port is open
  std::string m_localIp;                        // file path in file play; empty for streams
  std::atomic<std::int32_t> m_interfaceLoaded;  // release-store after the table is filled
  std::atomic<std::int32_t> m_portOpened;       // release-store after m_orvaPort
  std::uint32_t m_presentFunctions;             // the table's functions, set before binding
  std::int32_t m_playing;
  std::atomic<std::int32_t> m_soundOn;
  tagQvSpeedState m_speedState;
  std::int32_t m_fileTotalTime;
  QvMutex m_recordMutex;
  std::string m_recordFilePath QV_GUARDED_BY(m_recordMutex);
  std::int32_t m_recordPending QV_GUARDED_BY(m_recordMutex);
  std::int32_t m_recording QV_GUARDED_BY(m_recordMutex);
  std::atomic<std::int32_t> m_inputDataEnabled;  // set on control threads, read per packet
  CProcDataList m_procDataList;
  std::unique_ptr<CDirectProcDataObject<CPacketData, COutputSourceDataAction>> m_sourceOutput;
  std::atomic<QvDecodeVideoCallback> m_decodeVideoCallback;
  std::atomic<QvUserValue> m_decodeVideoUserData;
  QvWindowHandle m_playWnd;
  QvSplitterRunInfoCallback m_splitterRunInfoCallback;
  std::unique_ptr<CTimerSnatchObject<CDirectCatchSnatchAction>> m_snatchSeries;
};

#endif  // QV_ORVA_FILTER_H
