// When a joined stream's first picture is let through: a clean key frame at
// once, else after a bounded wait in key frames or in stream time.
#include "ref_first_picture.h"

#include <gtest/gtest.h>

#include <vector>

#include "orva_reference.h"

namespace reftest {
namespace {

// A video packet handed to the decoder, or a frame the decoder gave.
struct Event {
  bool packet;  // else a decoded frame
  bool key;
  bool clean;  // frames only
  int ms;
};
Event Packet(int ms, bool key = false) { return {true, key, false, ms}; }
Event Frame(int ms, bool key = false, bool clean = false) { return {false, key, clean, ms}; }

struct Case {
  const char* name;
  std::vector<Event> events;
  int first_shown_ms;  // -1: none
};

TEST(FirstPictureGate, OpensAtACleanKeyFrameOrAfterABoundedWait) {
  static_assert(ORVA_REF_FIRST_PICTURE_KEY_FRAMES == 2, "the cases wait one key-frame interval");
  static_assert(ORVA_REF_FIRST_PICTURE_WAIT_MS == 3000, "the cases' time limit");
  const Case cases[] = {
      {"a clean key frame at once",
       {Packet(0), Frame(0), Packet(40, true), Frame(40, true, true), Packet(80), Frame(80)},
       40},
      {"a damaged key frame waits for the next",
       {Packet(0, true), Frame(0, true), Packet(40), Frame(40), Packet(1000, true),
        Frame(1000, true)},
       1000},
      {"the second key frame gives no picture: the frame after it is shown",
       {Packet(0, true), Frame(0, true), Packet(960), Frame(960), Packet(1000, true), Packet(1040),
        Frame(1040)},
       1040},
      {"a frame from before the second key frame, given after it, still waits",
       {Packet(0, true), Frame(0, true), Packet(1000, true), Frame(960), Frame(1000, true)},
       1000},
      {"no key frame at all: the time limit",
       {Packet(0), Frame(0), Packet(2960), Frame(2960), Packet(3000), Frame(3000)},
       3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orva_ref::FirstPictureGate gate(false);
    int shown = -1;
    for (const Event& e : c.events) {
      if (e.packet) {
        gate.OnPacket(e.key, e.ms);
      } else if (gate.Admit(e.key, e.clean, e.ms) && shown < 0) {
        shown = e.ms;
      }
    }
    EXPECT_EQ(shown, c.first_shown_ms);
  }
}

}  // namespace
}  // namespace reftest
