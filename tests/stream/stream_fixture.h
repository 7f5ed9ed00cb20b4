// Stream suites on the suites' host (support/host_fixture.h): a fresh
// module per test (or per table row), the scripted library of one tag held
// open with GetLastErr answering 42, and an output callback that notes where in
// the library's journal each packet reached it, so that output and library
// calls read as one sequence.
#ifndef STREAM_FIXTURE_H
#define STREAM_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host_fixture.h"

namespace qvtest {

// What one call of the host's output callback received. `journalAt` is the
// number of library calls journalled when it ran.
struct Delivery {
  std::uint32_t channel;
  const unsigned char* data;
  std::uint32_t length;
  std::uint32_t format;
  std::int32_t value;
  std::int32_t sequence;
  std::size_t journalAt;
};

class StreamTest : public HostTest {
 protected:
  static constexpr std::uint32_t kPort = 7;
  static constexpr std::uint32_t kPacketLength = 188;
  static inline const unsigned char kPacket[1024] = {0x47, 0x40, 0x11, 0x10};

  StreamTest() : HostTest(setup()) {}

  void SetUp() override {
    HostTest::SetUp();
    forgetOutputs();
  }
  void TearDown() override {
    HostTest::TearDown();
    qvSetOutputActionInitResult(0);
    std::lock_guard<std::mutex> lock(s_mutex);
    s_deliveries.clear();
    s_journal = nullptr;
  }

  // Starts over with a freshly loaded module whose ports will use the
  // library of `tag`: its journal, results and ports reset, no outputs
  // seen, no log lines.
  void restart(const std::string& tag = "scripted") {
    HostTest::restart(tag);
    forgetOutputs();
  }

  // One packet of `length` bytes through the splitter role; checks that
  // the value behind `out` comes back 0 whatever it held.
  std::uint32_t feed(Port& port, std::uint32_t length = kPacketLength) {
    return feedPacket(port, CPacketData(kPacket, length));
  }
  std::uint32_t feedPacket(Port& port, const CPacketData& packet) {
    std::int32_t out = 7;
    const std::uint32_t result = port.splitter->onceParse(packet, &out, 0);
    EXPECT_EQ(0, out) << "onceParse must clear its out value";
    return result;
  }

  // Library calls and outputs since the last call, in the order they
  // happened; an output reads "Output(<length>)".
  std::vector<std::string> newEvents() {
    const std::vector<std::string> calls = scripted().journal();
    const std::vector<Delivery> outputs = deliveries();
    std::vector<std::string> events;
    std::size_t next = m_seenDeliveries;
    for (std::size_t i = m_seenCalls; i <= calls.size(); ++i) {
      while (next < outputs.size() && outputs[next].journalAt <= i) {
        events.push_back("Output(" + std::to_string(outputs[next].length) + ")");
        ++next;
      }
      if (i < calls.size()) events.push_back(calls[i]);
    }
    m_seenCalls = calls.size();
    m_seenDeliveries = outputs.size();
    return events;
  }

  // The plug-in's log lines so far as "level code message".
  std::vector<std::string> filterLines() const {
    std::vector<std::string> lines;
    for (const QvLogRecord& r : log.records()) {
      if (r.file == "qv_orva_filter") {
        lines.push_back(std::to_string(r.level) + " " + std::to_string(r.code) + " " + r.message);
      }
    }
    return lines;
  }

  // The host's output callback: notes each call.
  static void recordOutput(std::uint32_t channel, const unsigned char* data, std::uint32_t length,
                           std::uint32_t format, std::int32_t value, std::int32_t sequence) {
    std::lock_guard<std::mutex> lock(s_mutex);
    const std::size_t at = s_journal != nullptr ? s_journal->journal().size() : 0;
    s_deliveries.push_back(Delivery{channel, data, length, format, value, sequence, at});
  }
  static std::vector<Delivery> deliveries() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_deliveries;
  }

 private:
  static HostSetup setup() {
    HostSetup s;
    s.scriptLastError = true;
    return s;
  }
  void forgetOutputs() {
    {
      std::lock_guard<std::mutex> lock(s_mutex);
      s_deliveries.clear();
      s_journal = &scripted();
    }
    m_seenCalls = 0;
    m_seenDeliveries = 0;
  }

  static inline std::mutex s_mutex;
  static inline std::vector<Delivery> s_deliveries;
  static inline Scripted* s_journal = nullptr;

  std::size_t m_seenCalls = 0;
  std::size_t m_seenDeliveries = 0;
};

using Lines = std::vector<std::string>;

}  // namespace qvtest

#endif  // STREAM_FIXTURE_H
