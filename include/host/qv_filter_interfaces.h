// The host framework's filter interfaces. The host calls their operations by
// position in the table of virtual operations, so the order of declarations
// here is part of the binary contract with every plug-in. Arguments named
// `ignoredN` carry host values that filters may leave unread.
#ifndef QV_FILTER_INTERFACES_H
#define QV_FILTER_INTERFACES_H

#include <cstdint>
#include <string>

#include "host/qv_host_types.h"
#include "host/qv_result_codes.h"

// Each class here is one role that a filter can offer to the host, and a filter implements it by
// inheriting and overriding. COrvaFilter inherits all of them, so one object per port answers as
// source, splitter, decoder and render, and the same object also takes snapshots, records and
// reports. The host obtains the four main roles through the create exports and CIMediaOperate
// through its own export, each by port number. Results are codes from qv_result_codes.h, and a
// non-zero one is not always a failure.
class CISourceFilter {
 public:
  // Virtual destructors hold a place in the table too, so moving this one below an operation would
  // shift the positions the host calls by.
  virtual ~CISourceFilter() {}
  virtual std::uint32_t sourceOpA(std::uint32_t ignored) = 0;
  virtual void sourceOpB() = 0;
  virtual void setLocalAddr(const std::string& ip, std::uint16_t port) = 0;
  virtual void setRemoteAddr(const std::string& ip, std::uint16_t port) = 0;
  virtual void sourceOpC(std::uint32_t ignored) = 0;
  virtual std::uint32_t sourceOpD() = 0;
  // Called over and over by the host's read loop of a file-play port.
  virtual std::uint32_t readDataPacket(std::uint32_t ignored) = 0;
  virtual std::uint32_t sourceOpE(std::uint32_t ignored1, std::uint32_t ignored2,
                                  std::uint32_t ignored3) = 0;
  // Four interfaces declare this with one signature, so a class inheriting them all fills every
  // slot with a single override.
  virtual std::string getFilterName() = 0;
};

class CIMediaOperate {
 public:
  virtual ~CIMediaOperate() {}
  virtual std::uint32_t getPlayPos(std::string& out) = 0;
  virtual std::uint32_t getTotalPos(std::string& out) = 0;
  virtual std::uint32_t mediaOpA(std::uint32_t ignored) = 0;
  virtual std::uint32_t mediaOpB(std::uint32_t ignored) = 0;
  virtual std::uint32_t jumpByTime(const std::string& value) = 0;
  virtual std::uint32_t mediaOpC(std::uint32_t ignored) = 0;
  virtual void mediaOpD(std::uint32_t ignored) = 0;
  virtual std::int32_t getMediaValue() = 0;
  virtual std::uint32_t mediaOpE() = 0;
  // Takes a code from kQvSpeedCodes, not a rate: 14 finds the row Adjust with 2 steps, leaving the
  // port Changed, while 1 has no row and is refused.
  virtual std::uint32_t setReadSpeed(std::uint32_t speed) = 0;
  virtual void mediaOpF(std::uint32_t ignored) = 0;
};

// The normal result of onceParse is QV_PACKET_TAKEN (14607), so a caller testing for 0 would
// misread accepted packets.
class CISplitterFilter {
 public:
  virtual ~CISplitterFilter() {}
  virtual std::uint32_t splitterOpA(std::uint32_t ignored1, std::uint32_t ignored2,
                                    std::uint32_t ignored3) = 0;
  virtual void splitterOpB() = 0;
  // One packet of a live stream; `out` is always set to 0.
  virtual std::uint32_t onceParse(const CPacketData& packet, std::int32_t* out,
                                  std::uint32_t ignored) = 0;
  virtual std::string getFilterName() = 0;
};

class CIDecoderFilter {
 public:
  virtual ~CIDecoderFilter() {}
  virtual std::uint32_t decoderOpA(std::uint32_t ignored) = 0;
  virtual std::uint32_t decoderOpB(std::uint32_t ignored) = 0;
  virtual void decoderOpC() = 0;
  virtual std::uint32_t decoderOpD(std::uint32_t ignored1, std::uint32_t ignored2) = 0;
  virtual std::string getFilterName() = 0;
  virtual std::uint32_t decoderOpE(std::uint32_t ignored) = 0;
};

class CIRenderFilter {
 public:
  virtual ~CIRenderFilter() {}
  virtual std::uint32_t setPlayWnd(QvWindowHandle wnd, std::uint32_t ignored) = 0;
  virtual void renderOpA() = 0;
  virtual std::uint32_t renderOpB(std::uint32_t ignored) = 0;
  // Has a body, unlike its neighbours, so a filter without an override still fills the slot and
  // answers 14817.
  virtual std::uint32_t renderOpC(std::uint32_t /*ignored*/) { return QV_STUB_RENDER_OP_C; }
  virtual std::uint32_t renderOpD(std::uint32_t ignored1, std::uint32_t ignored2) = 0;
  virtual std::string getFilterName() = 0;
};

class CISnatchPicture {
 public:
  virtual ~CISnatchPicture() {}
  // The format enum has a fixed 32-bit type, so values other than BMP and JPEG can arrive and the
  // implementation must check for them.
  virtual std::uint32_t snatchOnce(const std::string& path, tagPictureFormat format) = 0;
  // `interval` in ms between pictures; `count` pictures, 0 for no limit.
  virtual std::uint32_t startSnatchSeries(const std::string& path, tagPictureFormat format,
                                          std::uint32_t interval, std::uint32_t count) = 0;
  // Returns nothing, so a caller cannot learn from it that no series was running; QV_ERR_NO_SERIES
  // exists for the log only.
  virtual void stopSnatchSeries() = 0;
  virtual void snatchOpA(std::uint32_t /*ignored*/) {}
};

class CILocalRecord {
 public:
  virtual ~CILocalRecord() {}
  // `suffix` receives what was appended to `path` ("" when nothing).
  virtual std::uint32_t startLocalRecord(std::uint32_t ignored1, const std::string& path,
                                         std::uint32_t ignored2, std::int32_t addSuffix,
                                         std::string& suffix) = 0;
  virtual void stopLocalRecord() = 0;
};

class CISourceMediaOutput {
 public:
  virtual ~CISourceMediaOutput() {}
  // A null callback clears the output.
  virtual std::uint32_t setOutputSourceMedia(QvOutputSourceCallback outputCallback,
                                             std::uint32_t ignored, std::int32_t outputValue) = 0;
  // COrvaFilter stores the flag in an atomic, because control threads set it while the packet path
  // reads it.
  virtual void setInputDataEnabled(std::int32_t enabled) = 0;
};

// COrvaFilter answers 0 or does nothing in all four operations, so a 0 from here does not show
// that any output was set up.
class CIParseDataOutput {
 public:
  virtual ~CIParseDataOutput() {}
  virtual std::uint32_t parseOutputOpA(std::uint32_t ignored1, std::uint32_t ignored2) = 0;
  virtual void parseOutputOpB(std::uint32_t ignored) = 0;
  virtual std::uint32_t parseOutputOpC(std::uint32_t ignored1, std::uint32_t ignored2) = 0;
  virtual void parseOutputOpD(std::uint32_t ignored) = 0;
};

class CISetSplitterInfo {
 public:
  virtual ~CISetSplitterInfo() {}
  // No user value is registered with the callback, so a host serving several ports tells them
  // apart by the channel argument. Code 16 means the series goes on; 17, 19 and 20 mean it has
  // ended.
  virtual std::uint32_t setSplitterRunInfoCB(QvSplitterRunInfoCallback runInfoCallback) = 0;
};

class CIGetSplitterInfo {
 public:
  virtual ~CIGetSplitterInfo() {}
  virtual std::uint32_t getSplitterInfoA(std::uint32_t* out) = 0;
  virtual std::uint32_t getSplitterInfoB(std::uint32_t* out) = 0;
  // The return value is a result code, so the figures come back through the two pointers. A failed
  // read and a failed reset have separate codes, 15052 and 15053.
  virtual std::uint32_t getLostPacketRate(std::uint32_t* first, std::uint32_t* second) = 0;
  virtual std::uint32_t resetLostPacketRate() = 0;
  virtual std::uint32_t getSplitterInfoC(std::uint32_t* first, std::uint32_t* second) = 0;
  virtual std::uint32_t getSplitterInfoD() = 0;
  virtual std::uint32_t getSplitterInfoE(std::uint32_t ignored1, std::uint32_t ignored2) = 0;
};

class CISetDecoderInfo {
 public:
  virtual ~CISetDecoderInfo() {}
  virtual std::uint32_t decoderInfoOpA(std::uint32_t ignored) = 0;
  virtual std::uint32_t decoderInfoOpB(std::uint32_t ignored) = 0;
  virtual std::uint32_t decoderInfoOpC(std::uint32_t ignored) = 0;
  virtual std::uint32_t decoderInfoOpD(std::uint32_t ignored) = 0;
  // Non-zero turns sound off, 0 turns it on.
  virtual std::uint32_t setQuiet(std::int32_t quiet) = 0;
};

// COrvaFilter delivers frames on the library's decode thread, and a frame is valid only during the
// callback, so a receiver that needs it longer must copy it.
class CIDecodeDataOutput {
 public:
  virtual ~CIDecodeDataOutput() {}
  // A null callback stops the frames.
  virtual std::uint32_t setOutputDecodeVideoData(QvDecodeVideoCallback callback,
                                                 QvUserValue user) = 0;
  virtual void decodeOutputOpA(std::uint32_t ignored) = 0;
  virtual std::uint32_t decodeOutputOpB(std::uint32_t ignored1, std::uint32_t ignored2) = 0;
  virtual void decodeOutputOpC(std::uint32_t ignored) = 0;
};

class CISetTempletFilterInfo {
 public:
  virtual ~CISetTempletFilterInfo() {}
  // Supplies the tag, base path and file name that locate the playback library, so it has to come
  // before the first start, which binds that library. With no result to return, it cannot tell the
  // caller about a wrong path.
  virtual void setTempletFilterInfo(const CTempletFilterInfo& record) = 0;
};

#endif  // QV_FILTER_INTERFACES_H
