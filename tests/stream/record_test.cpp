// Local recording: a request is kept until a stream packet starts it in the
// library, a refused start is retried with every packet, and a stop ends a
// running record or drops a waiting request.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "stream_fixture.h"

namespace qvtest {
namespace {

// filterLines() is compared as whole lines, so these prefixes must match the plug-in's text
// exactly; the 7 in them is the fixture's kPort.
const std::string kStart = "[COrvaFilter::startLocalRecord] [PortID: 7] ";
const std::string kStop = "[COrvaFilter::stopLocalRecord] [PortID: 7] ";
const std::string kInner = "[COrvaFilter::innerStartRecord] [PortID: 7] ";
// Built in the "level code message" form of filterLines(): level 3, code 14612. It uses kStop, and
// strings at namespace scope are initialised in the order they are written, so it has to stay
// below it.
const std::string kNotStarted = "3 14612 " + kStop + "has not started local record.";

class RecordTest : public StreamTest {
 protected:
  CILocalRecord* record(Port& port) { return port.as<CILocalRecord>(); }

  // A port whose stream plays, with nothing of its start left to see.
  std::unique_ptr<Port> playingPort(const std::string& tag = "scripted") {
    // The tag has to be the one the current module was restarted with, because newEvents() reads
    // the journal of the library that restart() selected.
    auto port = std::make_unique<Port>(*module, kPort, tag);
    // EXPECT rather than ASSERT, since a gtest ASSERT returns without a value and this function
    // must return the port.
    EXPECT_EQ(14607u, feed(*port));
    // Called only to move the fixture's counters past the start calls. callCount() is not affected
    // by this, so totals taken later still include the packet fed here.
    newEvents();
    log.clear();
    return port;
  }
};

enum class State { Idle, Requested, Recording };
// The two packet events differ only in what StartRecord is scripted to answer. In Idle and
// Recording the library is not asked, so both must give the same outcome there.
enum class Event { Start, Stop, PacketStarts, PacketRefused };

const char* name(State s) {
  switch (s) {
    case State::Idle:
      return "Idle";
    case State::Requested:
      return "Requested";
    case State::Recording:
      return "Recording";
  }
  // Reached only for a value outside the enumerators. The switch has no default label, so a
  // compiler that checks enum switches can point out a newly added state.
  return "?";
}
const char* name(Event e) {
  switch (e) {
    case Event::Start:
      return "start";
    case Event::Stop:
      return "stop";
    case Event::PacketStarts:
      return "packet, StartRecord true";
    case Event::PacketRefused:
      return "packet, StartRecord false";
  }
  return "?";
}

TEST_F(RecordTest, EveryStateAnswersEveryEventAsDesigned) {
  // One row is one state and one event. `result` is read only for Start, and `path` only when `to`
  // is Requested; there it must not be null, because the probe builds a std::string from it.
  struct Transition {
    State from;
    Event event;
    State to;
    Lines calls;           // library calls the event makes
    Lines lines;           // log lines it writes
    std::uint32_t result;  // of a start
    const char* path;      // what a request in state `to` records into
  };
  const std::string startBegin = "2 0 " + kInner + "ORVA_FILTER_StartRecord begin.";
  const std::string startEnd = "2 0 " + kInner + "ORVA_FILTER_StartRecord end.";
  // The 42 is the fixture's scripted answer to GetLastErr. A refused start logs "begin" and then
  // this line, without an "end" line.
  const std::string refused =
      "4 1 " + kInner + "call ORVA_FILTER_StartRecord failed, error code is 42.";
  const std::string already = "3 14610 " + kStart + "already started local record.";
  // Three states times four events give twelve rows, so a new state or event needs its full set of
  // rows here. The paths show which request survives: "/rec/a" comes from the setup below,
  // "/rec/b.scripted" from the Start event, which asks for a suffix.
  const Transition table[] = {
      {State::Idle, Event::Start, State::Requested, {}, {}, 0, "/rec/b.scripted"},
      {State::Requested, Event::Start, State::Requested, {}, {}, 0, "/rec/b.scripted"},
      {State::Recording, Event::Start, State::Recording, {}, {already}, 14610, nullptr},
      {State::Idle, Event::Stop, State::Idle, {}, {kNotStarted}, 0, nullptr},
      {State::Requested, Event::Stop, State::Idle, {}, {kNotStarted}, 0, nullptr},
      {State::Recording,
       Event::Stop,
       State::Idle,
       {"StopRecord(0)"},
       {"2 0 " + kStop + "ORVA_FILTER_StopRecord begin.",
        "2 0 " + kStop + "ORVA_FILTER_StopRecord end."},
       0,
       nullptr},
      {State::Idle, Event::PacketStarts, State::Idle, {"InputData(0,188)"}, {}, 0, nullptr},
      {State::Idle, Event::PacketRefused, State::Idle, {"InputData(0,188)"}, {}, 0, nullptr},
      {State::Requested,
       Event::PacketStarts,
       State::Recording,
       {"StartRecord(0,/rec/a)", "InputData(0,188)"},
       {startBegin, startEnd},
       0,
       nullptr},
      {State::Requested,
       Event::PacketRefused,
       State::Requested,
       {"StartRecord(0,/rec/a)", "GetLastErr()", "InputData(0,188)"},
       {startBegin, refused},
       0,
       "/rec/a"},
      {State::Recording,
       Event::PacketStarts,
       State::Recording,
       {"InputData(0,188)"},
       {},
       0,
       nullptr},
      {State::Recording,
       Event::PacketRefused,
       State::Recording,
       {"InputData(0,188)"},
       {},
       0,
       nullptr},
  };

  for (const Transition& t : table) {
    SCOPED_TRACE(std::string(name(t.from)) + " + " + name(t.event));
    // Each row needs its own module and journal, or the record and scripted results of the row
    // before would leak into it.
    restart();
    std::unique_ptr<Port> port = playingPort();
    std::string suffix;
    // Both non-idle states begin with the same request for "/rec/a" without a suffix. Recording
    // then takes one more packet, as the request alone does not reach the library.
    if (t.from != State::Idle) {
      ASSERT_EQ(0u, record(*port)->startLocalRecord(0, "/rec/a", 0, 0, suffix));
    }
    if (t.from == State::Recording) {
      ASSERT_EQ(14607u, feed(*port));
    }
    // Drops what the setup produced, so that the comparisons after the switch see the event and
    // nothing else.
    newEvents();
    log.clear();

    switch (t.event) {
      case Event::Start:
        // A marker to tell the two outcomes apart: an accepted start overwrites it with
        // ".scripted", a refused one must leave the caller's string as it was.
        suffix = "keep";
        EXPECT_EQ(t.result, record(*port)->startLocalRecord(0, "/rec/b", 0, 1, suffix));
        EXPECT_EQ(t.result == 0 ? ".scripted" : "keep", suffix);
        break;
      case Event::Stop:
        record(*port)->stopLocalRecord();
        break;
      case Event::PacketStarts:
      case Event::PacketRefused:
        scripted().setResult("StartRecord", t.event == Event::PacketStarts ? 1 : 0);
        EXPECT_EQ(14607u, feed(*port));
        // setResult stays in force until it is changed, so StartRecord has to succeed again before
        // the probe. Otherwise the row Requested + PacketRefused would be refused a second time
        // and add a GetLastErr() to the probe's calls.
        scripted().setResult("StartRecord", 1);
        break;
    }
    EXPECT_EQ(t.calls, newEvents());
    EXPECT_EQ(t.lines, filterLines());

    // Probe the state: a packet starts only a waiting request, a stop
    // stops only a running record.
    EXPECT_EQ(14607u, feed(*port));
    Lines probe;
    // After Requested + PacketRefused the probe must read StartRecord(0,/rec/a), InputData(0,188),
    // which proves that the request outlived the refusal. After Recording it is InputData alone,
    // as a running record is not started again.
    if (t.to == State::Requested) probe.push_back("StartRecord(0," + std::string(t.path) + ")");
    probe.push_back("InputData(0,188)");
    EXPECT_EQ(probe, newEvents()) << "packet after the event";
    log.clear();
    record(*port)->stopLocalRecord();
    // The probe packet has already turned Requested into Recording, so both non-idle states end in
    // one StopRecord here and only Idle gets the warning.
    if (t.to == State::Idle) {
      EXPECT_TRUE(newEvents().empty());
      EXPECT_EQ(Lines({kNotStarted}), filterLines());
    } else {
      EXPECT_EQ(Lines({"StopRecord(0)"}), newEvents());
    }
    // A second stop never stops twice.
    log.clear();
    record(*port)->stopLocalRecord();
    EXPECT_TRUE(newEvents().empty());
    EXPECT_EQ(Lines({kNotStarted}), filterLines());
  }
}

TEST_F(RecordTest, SuffixIsADotAndTheDecoderTagWhenAskedFor) {
  struct Case {
    const char* tag;
    std::int32_t addSuffix;
    const char* path;
    const char* suffix;
    const char* file;
  };
  // The row with -3 shows that a nonzero addSuffix asks for a suffix, not just 1. Its other tag
  // shows that the suffix follows the port's decoder tag and is no fixed text.
  const Case cases[] = {
      {"scripted", 1, "/rec/cam", ".scripted", "/rec/cam.scripted"},
      {"no_snatch", -3, "D:\\rec\\cam", ".no_snatch", "D:\\rec\\cam.no_snatch"},
      {"scripted", 0, "/rec/cam.ts", "", "/rec/cam.ts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " " + std::to_string(c.addSuffix));
    restart(c.tag);
    std::unique_ptr<Port> port = playingPort(c.tag);
    // Junk goes in so that the row with addSuffix 0 proves the string is emptied and not merely
    // left alone.
    std::string suffix = "junk";
    EXPECT_EQ(0u, record(*port)->startLocalRecord(0, c.path, 0, c.addSuffix, suffix));
    EXPECT_EQ(c.suffix, suffix);
    EXPECT_EQ(14607u, feed(*port));
    // The library sees the path only now, with the packet, and with the suffix already joined:
    // "/rec/cam" and ".scripted" arrive as "/rec/cam.scripted".
    EXPECT_EQ(Lines({"StartRecord(0," + std::string(c.file) + ")", "InputData(0,188)"}),
              newEvents());
  }
}

TEST_F(RecordTest, RefusedStartWhileRecordingLeavesTheRecordAlone) {
  std::unique_ptr<Port> port = playingPort();
  std::string suffix;
  ASSERT_EQ(0u, record(*port)->startLocalRecord(0, "/rec/a", 0, 0, suffix));
  ASSERT_EQ(14607u, feed(*port));
  newEvents();

  suffix = "keep";
  // The running record is checked before the suffix is written, so the caller's string survives
  // although this call asks for a suffix.
  EXPECT_EQ(14610u, record(*port)->startLocalRecord(0, "/rec/b", 0, 1, suffix));
  EXPECT_EQ("keep", suffix);
  // Nothing was requested: after the stop no packet starts a record.
  record(*port)->stopLocalRecord();
  EXPECT_EQ(14607u, feed(*port));
  // Had the refused request been kept, the packet after the stop would have added
  // StartRecord(0,/rec/b.scripted) between these two calls.
  EXPECT_EQ(Lines({"StopRecord(0)", "InputData(0,188)"}), newEvents());
}

TEST_F(RecordTest, SecondRequestBeforeTheFirstPacketWins) {
  // No packet has been fed yet, so both requests are accepted before play has started. They can
  // only be stored, and the second overwrites the first.
  Port port(*module, kPort);
  std::string suffix;
  ASSERT_EQ(0u, record(port)->startLocalRecord(0, "/rec/first", 0, 0, suffix));
  ASSERT_EQ(0u, record(port)->startLocalRecord(0, "/rec/second", 0, 0, suffix));
  EXPECT_EQ(14607u, feed(port));
  EXPECT_EQ(14607u, feed(port));
  // Two packets but one start: the request is used up by the packet that starts it.
  EXPECT_EQ(1u, scripted().callCount("StartRecord"));
  const Lines calls = newEvents();
  // Searched for rather than compared as a whole list, because the first packet also brings the
  // calls that start play.
  EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "StartRecord(0,/rec/second)"))
      << join(calls);
}

TEST_F(RecordTest, StartThatKeepsFailingLogsOncePerPacketUntilItSucceeds) {
  std::unique_ptr<Port> port = playingPort();
  // setResult makes the refusal last, where queueResult would refuse a single call and let the
  // second packet succeed.
  scripted().setResult("StartRecord", 0);
  std::string suffix;
  ASSERT_EQ(0u, record(*port)->startLocalRecord(0, "/rec/a", 0, 0, suffix));
  const std::string refused =
      "4 1 " + kInner + "call ORVA_FILTER_StartRecord failed, error code is 42.";
  for (int i = 0; i < 3; ++i) {
    log.clear();
    EXPECT_EQ(14607u, feed(*port));
    EXPECT_EQ(Lines({"2 0 " + kInner + "ORVA_FILTER_StartRecord begin.", refused}), filterLines());
  }
  EXPECT_EQ(3u, scripted().callCount("StartRecord"));
  // The total counts from the restart, so it includes the packet in playingPort(): 1 + 3 = 4. A
  // refused record start does not keep a packet from the library.
  EXPECT_EQ(4u, scripted().callCount("InputData")) << "the start packet and these three";

  scripted().setResult("StartRecord", 1);
  newEvents();
  EXPECT_EQ(14607u, feed(*port));
  // The path comes from the original request, which was never repeated by the caller.
  EXPECT_EQ(Lines({"StartRecord(0,/rec/a)", "InputData(0,188)"}), newEvents());
}

TEST_F(RecordTest, RequestOnAPortWithoutStreamPacketsNeverStarts) {
  Port port(*module, kPort);
  port.source->setLocalAddr("/media/clip.mp4", 0);
  std::string suffix;
  ASSERT_EQ(0u, record(port)->startLocalRecord(0, "/rec/a", 0, 0, suffix));
  // Reading a file does not pass through the packet path that looks for a waiting request, so
  // three reads leave it waiting and the stop below only drops it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(14316u, port.source->readDataPacket(0));
  log.clear();
  record(port)->stopLocalRecord();
  EXPECT_EQ(0u, scripted().callCount("StartRecord"));
  EXPECT_EQ(Lines({kNotStarted}), filterLines());
}

// The library may record without being able to stop: the record then runs
// until the port closes, and the plug-in keeps saying so instead of
// pretending it stopped.
TEST_F(RecordTest, MissingStopRecordKeepsTheRunningRecordAndSaysSo) {
  restart("no_stoprecord");
  std::unique_ptr<Port> port = playingPort("no_stoprecord");
  std::string suffix;

  // Nothing running: the usual warning, and a waiting request is dropped.
  record(*port)->stopLocalRecord();
  // With nothing running, the missing StopRecord entry does not matter: the state is looked at
  // first, and the usual warning is given.
  EXPECT_EQ(Lines({kNotStarted}), filterLines());
  ASSERT_EQ(0u, record(*port)->startLocalRecord(0, "/rec/dropped", 0, 0, suffix));
  log.clear();
  record(*port)->stopLocalRecord();
  EXPECT_EQ(Lines({kNotStarted}), filterLines());
  EXPECT_EQ(14607u, feed(*port));
  EXPECT_EQ(0u, scripted().callCount("StartRecord"));

  // Running: it cannot be stopped, so it stays running.
  ASSERT_EQ(0u, record(*port)->startLocalRecord(0, "/rec/a", 0, 0, suffix));
  EXPECT_EQ(14607u, feed(*port));
  EXPECT_EQ(1u, scripted().callCount("StartRecord"));
  const std::string missing =
      "4 1 " + kStop + "ORVA_FILTER_StopRecord is missing, local record goes on.";
  // Asked twice to show that the failed stop changes no state; had it marked the record as
  // stopped, the second call would log kNotStarted.
  for (int i = 0; i < 2; ++i) {
    log.clear();
    record(*port)->stopLocalRecord();
    EXPECT_EQ(Lines({missing}), filterLines());
  }
  log.clear();
  // The record still counts as running, so a new start is refused with 14610 and the next packet
  // must not call StartRecord again.
  EXPECT_EQ(14610u, record(*port)->startLocalRecord(0, "/rec/b", 0, 0, suffix));
  EXPECT_EQ(14607u, feed(*port));
  EXPECT_EQ(1u, scripted().callCount("StartRecord")) << "never a second StartRecord";
}

// Start and stop requests on a control thread while another thread feeds
// packets: the record lock keeps StartRecord and StopRecord alternating.
TEST_F(RecordTest, RequestsRacingWithPacketsAlternateStartAndStop) {
  std::unique_ptr<Port> port = playingPort();
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    while (!done.load()) {
      std::int32_t out = 0;
      port->splitter->onceParse(CPacketData(kPacket, 16), &out, 0);
      std::this_thread::yield();
    }
  });
  std::string suffix;
  for (int i = 0; i < 500; ++i) {
    // Read before the request is made, because the feeder may start the record before
    // startLocalRecord even returns. Read later, the count could already include that start and
    // the wait below would run into its deadline.
    const std::size_t before = scripted().callCount("StartRecord");
    record(*port)->startLocalRecord(0, "/rec/r" + std::to_string(i), 0, i % 2, suffix);
    // Every tenth pass waits for its start: i = 0, 10, ... 490, which is 50 passes and the source
    // of the 50 checked at the end. The other passes yield at most once, so a stop may meet a
    // waiting request or a running record.
    if (i % 10 == 0) {
      // Now and then let the record really start before stopping it; the
      // deadline only keeps a broken build from hanging.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (scripted().callCount("StartRecord") == before &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    } else if (i % 3 != 0) {
      std::this_thread::yield();
    }
    // Each pass ends with a stop, the last one too, so no record may be running when the journal
    // is read.
    record(*port)->stopLocalRecord();
  }
  // The feeder must be told to finish before the join, and joined before the journal is read, or
  // calls could still be added to it.
  done.store(true);
  feeder.join();

  bool running = false;
  std::size_t starts = 0;
  // Replays the journal as a two-state machine and skips other calls such as InputData. rfind with
  // position 0 tests for a prefix, so the arguments are ignored.
  for (const std::string& call : scripted().journal()) {
    if (call.rfind("StartRecord(", 0) == 0) {
      EXPECT_FALSE(running) << "StartRecord while recording";
      running = true;
      ++starts;
    } else if (call.rfind("StopRecord(", 0) == 0) {
      EXPECT_TRUE(running) << "StopRecord without a record";
      running = false;
    }
  }
  EXPECT_FALSE(running) << "the last stop stopped the last record";
  EXPECT_GE(starts, 50u) << "records that started while packets flowed";
  EXPECT_EQ(starts, scripted().callCount("StopRecord"));
}

}  // namespace
}  // namespace qvtest
