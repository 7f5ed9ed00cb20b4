// When a joined stream's first picture is let through: a clean key frame at
// once, else after a bounded wait in key frames or in stream time.
#include "ref_first_picture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "orva_reference.h"

namespace reftest {
namespace {

// A video packet handed to the decoder, or a frame the decoder gave.
struct Event {
  bool packet;  // else a decoded frame
  bool key;
  bool clean;  // frames only
  // Stream time, not time that passes while the test runs.
  int ms;
};
// A packet's clean flag is a filler: the test loop reads it for frames only.
Event Packet(int ms, bool key = false) { return {true, key, false, ms}; }
Event Frame(int ms, bool key = false, bool clean = false) { return {false, key, clean, ms}; }

struct Case {
  const char* name;
  std::vector<Event> events;
  int first_shown_ms;  // -1: none
};

// Feeds a gate packets and decoded frames in the order a decoder would produce them, and notes the
// time of the first frame it admits. Frames can lag behind packets, which is why the two are
// separate events.
TEST(FirstPictureGate, OpensAtACleanKeyFrameOrAfterABoundedWait) {
  // The event times below are built around these two limits, so a change to either one stops the
  // build until the cases are adapted.
  static_assert(ORVA_REF_FIRST_PICTURE_KEY_FRAMES == 2, "the cases wait one key-frame interval");
  static_assert(ORVA_REF_FIRST_PICTURE_WAIT_MS == 3000, "the cases' time limit");
  // With a limit of two key frames, the key packet at 1000 ends the wait that began with the
  // damaged one at 0. The frame of 960 given after that packet is still refused, so the gate must
  // go by the frame's time and not only by the order of calls. Without key frames, 2960 ms is too
  // early and 3000 ms is just enough.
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
    // A gate carries its wait from call to call, so each case needs a new one.
    orva_ref::FirstPictureGate gate(false);
    int shown = -1;
    for (const Event& e : c.events) {
      if (e.packet) {
        gate.OnPacket(e.key, e.ms);
      } else if (gate.Admit(e.key, e.clean, e.ms) && shown < 0) {
        // Later admitted frames leave this alone; only the first one matters.
        shown = e.ms;
      }
    }
    EXPECT_EQ(shown, c.first_shown_ms);
  }
}

// Checks the search for a key frame in raw packet data for both codecs. One key slice anywhere is
// enough: in the case with a predicted slice ahead of the IDR slice the answer is still true, so
// the search can't stop at the first slice. Parameter sets alone don't count, and data that ends
// right after a start code gives false.
TEST(FirstPictureGate, FindsAKeyFrameByAnyOfItsSlices) {
  using Bytes = std::vector<std::uint8_t>;
  const Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
  const Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E};
  const Bytes idr = {0, 0, 1, 0x65, 0x88, 0x84, 0x00};
  const Bytes p_slice = {0, 0, 1, 0x41, 0x9A, 0x02};
  // Puts the units one after another into a single packet, in the order given.
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  struct Case {
    const char* name;
    bool hevc;
    Bytes data;
    bool key;
  } cases[] = {
      {"h264 key frame", false, join({aud, sps, idr}), true},
      {"h264 predicted frame", false, join({aud, p_slice, p_slice}), false},
      {"h264 key frame's later slices on the frame before", false, join({aud, p_slice, idr}), true},
      {"h264 parameter sets alone", false, join({aud, sps}), false},
      {"hevc IDR", true, {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x26, 0x01, 0xAF}, true},
      {"hevc CRA after a trailing picture",
       true,
       {0, 0, 1, 0x02, 0x01, 0xD0, 0, 0, 1, 0x2A, 0x01},
       true},
      {"hevc trailing picture", true, {0, 0, 1, 0x02, 0x01, 0xD0, 0x11}, false},
      {"cut short", false, {0, 0, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orva_ref::FirstPictureGate::HoldsKeyFrame(c.hevc, c.data.data(), c.data.size()),
              c.key);
  }
}

}  // namespace
}  // namespace reftest
