// Ports of the reference library: numbering, limits, errors for invalid and
// freed ports, Init/Cleanup counting, many ports at once, calls racing with
// FreePort and calls made from inside the frame callback.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "hostlib/orva_table.h"
#include "reference_tests_common.h"

namespace reftest {
namespace {

using std::chrono::milliseconds;

// Every per-port function, called on `port`; true when it reported success
// (a time of 0 counts as failure for the two time queries).
struct PortCall {
  // Names the function in a failure message, since each check runs in a loop over the whole list.
  const char* name;
  std::function<bool(std::int32_t)> call;
};
// Builds a new list on each call. The order matters if a port is valid: FreePort comes first and
// would end the port for the entries after it. Both tests that use the list therefore pass numbers
// for which every entry must fail.
std::vector<PortCall> AllPortCalls() {
  // Static, because the GetLostPacketRate entry writes to them after this function has returned.
  // It also lets that lambda use them without a capture.
  static std::uint32_t lost, total;
  return {
      {"FreePort", [](std::int32_t p) { return L().ORVA_FILTER_FreePort(p) != 0; }},
      {"Play", [](std::int32_t p) { return L().ORVA_FILTER_Play(p, 0) != 0; }},
      {"Stop", [](std::int32_t p) { return L().ORVA_FILTER_Stop(p) != 0; }},
      {"OpenStream", [](std::int32_t p) { return L().ORVA_FILTER_OpenStream(p) != 0; }},
      {"InputData",
       [](std::int32_t p) {
         // One MPEG-TS packet's worth of data: the 0x47 sync byte and 187 zero bytes.
         static const unsigned char data[188] = {0x47};
         return L().ORVA_FILTER_InputData(p, data, sizeof(data)) != 0;
       }},
      {"CloseStream", [](std::int32_t p) { return L().ORVA_FILTER_CloseStream(p) != 0; }},
      {"OpenFile",
       [](std::int32_t p) {
         // The clip exists, so a refusal here has to come from the port or the missing Init and
         // not from the path.
         return L().ORVA_FILTER_OpenFile(p, ClipPath(Clip::kMp4).c_str()) != 0;
       }},
      {"CloseFile", [](std::int32_t p) { return L().ORVA_FILTER_CloseFile(p) != 0; }},
      {"GetTotalTime", [](std::int32_t p) { return L().ORVA_FILTER_GetTotalTime(p) != 0; }},
      {"GetPlayTime", [](std::int32_t p) { return L().ORVA_FILTER_GetPlayTime(p) != 0; }},
      {"SetPlayTime", [](std::int32_t p) { return L().ORVA_FILTER_SetPlayTime(p, 0) != 0; }},
      {"PlaySound", [](std::int32_t p) { return L().ORVA_FILTER_PlaySound(p) != 0; }},
      {"StopSound", [](std::int32_t p) { return L().ORVA_FILTER_StopSound(p) != 0; }},
      {"SetVolume", [](std::int32_t p) { return L().ORVA_FILTER_SetVolume(p, 50) != 0; }},
      {"StartRecord",
       [](std::int32_t p) { return L().ORVA_FILTER_StartRecord(p, "/tmp/never.ts") != 0; }},
      {"StopRecord", [](std::int32_t p) { return L().ORVA_FILTER_StopRecord(p) != 0; }},
      {"Snatch",
       [](std::int32_t p) { return L().ORVA_FILTER_Snatch(p, "/tmp/never.bmp", 0) != 0; }},
      {"FastPlay", [](std::int32_t p) { return L().ORVA_FILTER_FastPlay(p) != 0; }},
      {"SlowPlay", [](std::int32_t p) { return L().ORVA_FILTER_SlowPlay(p) != 0; }},
      {"OneByOne", [](std::int32_t p) { return L().ORVA_FILTER_OneByOne(p) != 0; }},
      {"Pause", [](std::int32_t p) { return L().ORVA_FILTER_Pause(p) != 0; }},
      {"Resume", [](std::int32_t p) { return L().ORVA_FILTER_Resume(p) != 0; }},
      {"GetLostPacketRate",
       [](std::int32_t p) { return L().ORVA_FILTER_GetLostPacketRate(p, &lost, &total) != 0; }},
      {"ResetLostPacketRate",
       [](std::int32_t p) { return L().ORVA_FILTER_ResetLostPacketRate(p) != 0; }},
      {"SetDecVideoCallBack",
       [](std::int32_t p) { return L().ORVA_FILTER_SetDecVideoCallBack(p, nullptr, 0) != 0; }},
  };
}

TEST(PortsTest, TheLibraryExportsTheWholeTable) {
  // Leaves the bits that are required but not present: if 0b111 were required and 0b101 present,
  // 0b010 would remain, and the message names that function.
  const std::uint32_t missing = qvhost::kOrvaAllFunctions & ~orvaPresentFunctions(L());
  EXPECT_EQ(missing, 0u) << "missing: " << qvhost::orvaFunctionNames(missing);
  // These two entry points are reached through Lib() and not through the function table, so the
  // mask above does not cover them.
  EXPECT_NE(Lib().decode_benchmark, nullptr);
  EXPECT_NE(Lib().set_decoder_threads, nullptr);
}

// Needs an Init count of zero when it starts, so tests that run earlier in the same process must
// have matched each Init with a Cleanup.
TEST(PortsTest, EverythingFailsBeforeInit) {
  EXPECT_EQ(L().ORVA_FILTER_GetPort(), -1);
  EXPECT_EQ(L().ORVA_FILTER_GetLastErr(), ORVA_REF_ERR_NOT_INITIALIZED);
  // A Cleanup without an Init has to report failure instead of taking the count below zero.
  EXPECT_FALSE(L().ORVA_FILTER_Cleanup());
  for (const PortCall& c : AllPortCalls()) {
    EXPECT_FALSE(c.call(0)) << c.name;
    EXPECT_EQ(L().ORVA_FILTER_GetLastErr(), ORVA_REF_ERR_NOT_INITIALIZED) << c.name;
  }
}

// Holds one Init for the length of a test. TearDown expects its Cleanup to succeed, so a test that
// calls Init or Cleanup itself must leave the count as it found it.
class InitializedTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(L().ORVA_FILTER_Init()); }
  void TearDown() override { EXPECT_TRUE(L().ORVA_FILTER_Cleanup()); }
};

TEST_F(InitializedTest, InvalidAndFreedPortsFailWithBadPort) {
  const std::int32_t freed = L().ORVA_FILTER_GetPort();
  ASSERT_GE(freed, 0);
  ASSERT_TRUE(L().ORVA_FILTER_FreePort(freed));
  // Covers a negative number, one that was valid until FreePort, and two large ones that this test
  // did not get from GetPort. The freed one stays invalid only because numbers are not handed out
  // again.
  for (std::int32_t port : {-1, freed, 123456, INT32_MAX}) {
    for (const PortCall& c : AllPortCalls()) {
      // Another thread's error must not leak into this one's.
      std::thread([] { L().ORVA_FILTER_GetPort(); }).join();
      EXPECT_FALSE(c.call(port)) << c.name << " on " << port;
      // Has to be read on the thread that made the failing call, because the last error is kept
      // per thread.
      EXPECT_EQ(L().ORVA_FILTER_GetLastErr(), ORVA_REF_ERR_BAD_PORT) << c.name << " on " << port;
    }
  }
}

TEST_F(InitializedTest, PortsAreDistinctAndNeverReused) {
  std::set<std::int32_t> seen;
  for (int i = 0; i < 10; ++i) {
    const std::int32_t port = L().ORVA_FILTER_GetPort();
    ASSERT_GE(port, 0);
    // insert reports false in second when the number is already in the set, so a repeat shows up
    // at once.
    EXPECT_TRUE(seen.insert(port).second) << port;
    // Frees the ports of rounds 0, 2, 4, 6 and 8, so the next GetPort has a chance to hand a freed
    // number out again. The other five stay open until TearDown's Cleanup.
    if (i % 2 == 0) {
      ASSERT_TRUE(L().ORVA_FILTER_FreePort(port));
    }
  }
}

TEST_F(InitializedTest, ThePortTableIsBounded) {
  std::vector<std::int32_t> ports;
  // Expects an empty table at the start: a port left over from an earlier test would make GetPort
  // fail before the last round.
  for (int i = 0; i < ORVA_REF_MAX_PORTS; ++i) {
    ports.push_back(L().ORVA_FILTER_GetPort());
    ASSERT_GE(ports.back(), 0) << i;
  }
  EXPECT_EQ(L().ORVA_FILTER_GetPort(), -1);
  EXPECT_EQ(L().ORVA_FILTER_GetLastErr(), ORVA_REF_ERR_NO_FREE_PORT);
  // Freeing a single port must make room for exactly the kind of request that was just refused.
  ASSERT_TRUE(L().ORVA_FILTER_FreePort(ports.back()));
  EXPECT_GE(L().ORVA_FILTER_GetPort(), 0);
  // Cleanup (TearDown) frees the rest.
}

TEST_F(InitializedTest, RequestsThatDoNotSuitThePortFailWithTheirReason) {
  const std::int32_t port = L().ORVA_FILTER_GetPort();
  const unsigned char packet[188] = {0x47};
  struct Case {
    const char* what;
    std::function<bool()> call;
    // ORVA_REF_OK marks a step that must succeed; any other value is the last error expected after
    // the refusal.
    std::int32_t error;
  } const cases[] = {
      {"Play before open", [&] { return L().ORVA_FILTER_Play(port, 0) != 0; },
       ORVA_REF_ERR_NOT_OPEN},
      {"Pause before Play", [&] { return L().ORVA_FILTER_Pause(port) != 0; },
       ORVA_REF_ERR_NOT_PLAYING},
      {"InputData before OpenStream",
       [&] { return L().ORVA_FILTER_InputData(port, packet, sizeof(packet)) != 0; },
       ORVA_REF_ERR_NOT_OPEN},
      {"CloseFile before OpenFile", [&] { return L().ORVA_FILTER_CloseFile(port) != 0; },
       ORVA_REF_ERR_NOT_OPEN},
      {"OpenFile of a missing file",
       [&] { return L().ORVA_FILTER_OpenFile(port, "/nonexistent/clip.mp4") != 0; },
       ORVA_REF_ERR_OPEN_FAILED},
      {"OpenFile with null path", [&] { return L().ORVA_FILTER_OpenFile(port, nullptr) != 0; },
       ORVA_REF_ERR_BAD_ARGUMENT},
      {"OpenFile",
       [&] { return L().ORVA_FILTER_OpenFile(port, ClipPath(Clip::kMp4).c_str()) != 0; },
       ORVA_REF_OK},
      {"OpenFile twice",
       [&] { return L().ORVA_FILTER_OpenFile(port, ClipPath(Clip::kMp4).c_str()) != 0; },
       ORVA_REF_ERR_ALREADY},
      {"OpenStream on a file port", [&] { return L().ORVA_FILTER_OpenStream(port) != 0; },
       ORVA_REF_ERR_ALREADY},
      {"InputData on a file port",
       [&] { return L().ORVA_FILTER_InputData(port, packet, sizeof(packet)) != 0; },
       ORVA_REF_ERR_WRONG_MODE},
      {"CloseStream on a file port", [&] { return L().ORVA_FILTER_CloseStream(port) != 0; },
       ORVA_REF_ERR_WRONG_MODE},
      {"GetLostPacketRate with null outputs",
       [&] { return L().ORVA_FILTER_GetLostPacketRate(port, nullptr, nullptr) != 0; },
       ORVA_REF_ERR_BAD_ARGUMENT},
      {"CloseFile", [&] { return L().ORVA_FILTER_CloseFile(port) != 0; }, ORVA_REF_OK},
      {"OpenStream after CloseFile", [&] { return L().ORVA_FILTER_OpenStream(port) != 0; },
       ORVA_REF_OK},
  };
  // The cases are one sequence on one port, so their order matters. The failed OpenFile calls must
  // leave the port closed, or the good OpenFile would be refused; the five cases after that one
  // need the file open; CloseFile then makes the port free to take a stream.
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.error == ORVA_REF_OK) << c.what;
    // The last error is compared only after a refusal; nothing is assumed about its value after a
    // success.
    if (c.error != ORVA_REF_OK) {
      EXPECT_EQ(L().ORVA_FILTER_GetLastErr(), c.error) << c.what;
    }
  }
}

TEST_F(InitializedTest, InitAndCleanupAreCounted) {
  // SetUp has already called Init once, so the count goes 1, 2, back to 1 at the Cleanup below,
  // and to 0 in TearDown.
  ASSERT_TRUE(L().ORVA_FILTER_Init());
  const std::int32_t port = L().ORVA_FILTER_GetPort();
  ASSERT_TRUE(L().ORVA_FILTER_OpenFile(port, ClipPath(Clip::kMp4).c_str()));
  ASSERT_TRUE(L().ORVA_FILTER_Cleanup());  // not the last: the port lives
  // A freed port would answer 0 here, so the clip's length shows that the port and its open file
  // outlived the first Cleanup.
  EXPECT_EQ(L().ORVA_FILTER_GetTotalTime(port), 10000);
}

// Does not use InitializedTest, because the Cleanup under test has to be the last one and TearDown
// would call another.
TEST(PortsCleanupTest, TheLastCleanupFreesPlayingPorts) {
  ASSERT_TRUE(L().ORVA_FILTER_Init());
  // The library is given this object's address as the user value, so it has to outlive the
  // callbacks.
  FrameLog log;
  const std::int32_t port = L().ORVA_FILTER_GetPort();
  ASSERT_TRUE(L().ORVA_FILTER_OpenFile(port, ClipPath(Clip::kMp4).c_str()));
  ASSERT_TRUE(L().ORVA_FILTER_SetDecVideoCallBack(port, FrameLog::Callback,
                                                  reinterpret_cast<QvUserValue>(&log)));
  ASSERT_TRUE(L().ORVA_FILTER_Play(port, 0));
  // Waits for a first frame, so that Cleanup meets a port that is really delivering and not one
  // still starting.
  ASSERT_TRUE(WaitFor([&] { return log.size() > 0; }));
  ASSERT_TRUE(L().ORVA_FILTER_Cleanup());
  // Taken after Cleanup has returned: a frame delivered while it was still running is allowed, a
  // later one is not.
  const std::size_t frames = log.size();
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(log.size(), frames) << "no calls after Cleanup";
  // Starts the library again to show that the old number does not come back to life: it must be a
  // bad port, not one that is merely not playing.
  ASSERT_TRUE(L().ORVA_FILTER_Init());
  EXPECT_FALSE(L().ORVA_FILTER_Pause(port));
  EXPECT_EQ(L().ORVA_FILTER_GetLastErr(), ORVA_REF_ERR_BAD_PORT);
  ASSERT_TRUE(L().ORVA_FILTER_Cleanup());
}

TEST_F(InitializedTest, SixtyFourPortsPlayAtOnce) {
  constexpr int kPorts = 64;
  std::vector<std::int32_t> ports;
  // Held by pointer so that each log keeps its address while the vector grows; the library has
  // been given those addresses.
  std::vector<std::unique_ptr<FrameLog>> logs;
  for (int i = 0; i < kPorts; ++i) {
    ports.push_back(L().ORVA_FILTER_GetPort());
    logs.push_back(std::make_unique<FrameLog>());
    ASSERT_TRUE(L().ORVA_FILTER_OpenFile(ports.back(), ClipPath(Clip::kMp4).c_str()));
    ASSERT_TRUE(L().ORVA_FILTER_SetDecVideoCallBack(
        ports.back(), FrameLog::Callback, reinterpret_cast<QvUserValue>(logs.back().get())));
    ASSERT_TRUE(L().ORVA_FILTER_Play(ports.back(), 0));
  }
  for (int i = 0; i < kPorts; ++i) {
    // The waits run one after another, but all the ports are already playing, so later ones have
    // usually reached three frames by their turn.
    EXPECT_TRUE(WaitFor([&] { return logs[i]->size() >= 3; })) << "port " << ports[i];
  }
  for (std::int32_t port : ports) EXPECT_TRUE(L().ORVA_FILTER_FreePort(port));
  // Counted once all 64 ports are freed. A count that differs after the pause means a callback ran
  // after its FreePort had returned.
  std::vector<std::size_t> counts;
  for (auto& log : logs) counts.push_back(log->size());
  std::this_thread::sleep_for(milliseconds(100));
  for (int i = 0; i < kPorts; ++i) EXPECT_EQ(logs[i]->size(), counts[i]) << "after FreePort";
}

TEST_F(InitializedTest, CallsRacingWithFreePortAreSafe) {
  for (int round = 0; round < 5; ++round) {
    const std::int32_t port = L().ORVA_FILTER_GetPort();
    ASSERT_TRUE(L().ORVA_FILTER_OpenFile(port, ClipPath(Clip::kMp4).c_str()));
    ASSERT_TRUE(L().ORVA_FILTER_Play(port, 0));
    // A play time above 0 shows that playback is under way, so FreePort below has running work to
    // end.
    ASSERT_TRUE(WaitFor([&] { return L().ORVA_FILTER_GetPlayTime(port) > 0; }));
    TempDir dir;
    std::atomic<bool> go{false};
    std::atomic<std::int32_t> last_error{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
      // t is captured by value because the loop changes it while the threads run; the rest is
      // shared by reference and outlives the join.
      callers.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        const std::string path = dir.File("s" + std::to_string(t) + ".jpg");
        for (;;) {
          // Thread 0 takes snapshots, thread 1 pauses and resumes, thread 2 changes the speed and
          // plays again. The && stops at the first refusal, so the last error belongs to the call
          // that failed.
          const bool ok = t == 0 ? L().ORVA_FILTER_Snatch(port, path.c_str(), 1) != 0
                          : t == 1
                              ? L().ORVA_FILTER_Pause(port) && L().ORVA_FILTER_Resume(port)
                              : L().ORVA_FILTER_FastPlay(port) && L().ORVA_FILTER_Play(port, 0);
          // Other refusals are expected while the threads disturb each other, and are retried.
          // Only a bad port ends the loop, so a freed port that gave some other error would hang
          // the test at the join.
          if (!ok && L().ORVA_FILTER_GetLastErr() == ORVA_REF_ERR_BAD_PORT) break;
        }
        // Copied out here because the test's own thread cannot read another thread's last error.
        last_error = L().ORVA_FILTER_GetLastErr();
      });
    }
    go = true;
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_TRUE(L().ORVA_FILTER_FreePort(port));
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(last_error.load(), ORVA_REF_ERR_BAD_PORT);
  }
}

// Feeders of a playing stream port while it is closed, then freed: each push
// is taken or refused with the port's state at that moment, never a crash.
TEST_F(InitializedTest, StreamInputRacingWithCloseAndFreeIsSafe) {
  const std::vector<std::uint8_t> ts = ReadFile(ClipPath(Clip::kTs));
  // Whole packets, 7 * 188 = 1316 bytes, so a push does not split one.
  constexpr std::size_t kChunk = 7 * 188;
  // The first push takes 64 * 1316 = 84224 bytes from the clip, and the feeders go on from there.
  ASSERT_GT(ts.size(), 64 * kChunk);
  for (int round = 0; round < 5; ++round) {
    const std::int32_t port = L().ORVA_FILTER_GetPort();
    ASSERT_TRUE(L().ORVA_FILTER_OpenStream(port));
    ASSERT_TRUE(L().ORVA_FILTER_InputData(port, ts.data(), 64 * kChunk));
    ASSERT_TRUE(L().ORVA_FILTER_Play(port, 0));
    std::atomic<bool> go{false};
    std::atomic<bool> closed{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> feeders;
    for (int t = 0; t < 3; ++t) {
      feeders.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (std::size_t at = 64 * kChunk;; at = at + kChunk < ts.size() ? at + kChunk : 0) {
          bool ok = false;
          if (t == 2) {
            std::uint32_t lost = 0, total = 0;
            // The third thread reads the loss counters instead of feeding, so a query races with
            // the close and the free as well.
            ok = L().ORVA_FILTER_GetLostPacketRate(port, &lost, &total) != 0;
          } else {
            ok = L().ORVA_FILTER_InputData(port, &ts[at], kChunk) != 0;
          }
          if (ok) continue;
          const std::int32_t error = L().ORVA_FILTER_GetLastErr();
          if (error == ORVA_REF_ERR_BAD_PORT) break;
          // Before the close only a full buffer refuses; after it, the port
          // has no stream.
          const bool expected = error == ORVA_REF_ERR_BUFFER_FULL ||
                                (closed.load() && error == ORVA_REF_ERR_NOT_OPEN);
          if (!expected) ++unexpected;
        }
      });
    }
    go = true;
    std::this_thread::sleep_for(milliseconds(20));
    // Set before CloseStream is called: a feeder that gets NOT_OPEN because of the close then
    // finds the flag already true. Set afterwards, it could count a proper refusal as unexpected.
    closed = true;
    EXPECT_TRUE(L().ORVA_FILTER_CloseStream(port));
    // Leaves a short time in which the port exists without a stream, so that feeders can meet
    // NOT_OPEN before BAD_PORT.
    std::this_thread::sleep_for(milliseconds(5));
    EXPECT_TRUE(L().ORVA_FILTER_FreePort(port));
    for (std::thread& feeder : feeders) feeder.join();
    EXPECT_EQ(unexpected.load(), 0);
  }
}

// What a frame callback may and may not do on the port it serves.
struct InsideCallback {
  std::int32_t port = -1;
  // Also tells the test when to look at the results: it waits for a second call, by which time the
  // first is expected to have finished.
  std::atomic<int> calls{0};
  std::atomic<bool> time_ok{false}, snatch_ok{false};
  // 0 stays in place when the call succeeds, so a FreePort, Stop or OneByOne that wrongly worked
  // fails the comparison with WRONG_THREAD.
  std::atomic<std::int32_t> free_error{0}, stop_error{0}, step_error{0};
  // Not atomic, so it has to be set before the callback is registered and left alone afterwards.
  std::string picture;

  static void ORVA_CALL Callback(std::uint32_t, const tagOrvaVideoFrame*, QvUserValue user,
                                 std::uint32_t) {
    auto* self = reinterpret_cast<InsideCallback*>(user);
    // The old value is compared: the first call sees 0 and goes on, the second sees 1 and returns.
    // The calls below are thus tried once.
    if (self->calls++ != 0) return;
    self->time_ok = L().ORVA_FILTER_GetPlayTime(self->port) >= 0;
    self->snatch_ok = L().ORVA_FILTER_Snatch(self->port, self->picture.c_str(), 0) != 0;
    // Freeing the port means waiting for its callbacks to end, and this is one of them, so the
    // library has to refuse instead of waiting for itself. The refusal also keeps the port alive
    // for the two calls below.
    if (!L().ORVA_FILTER_FreePort(self->port)) self->free_error = L().ORVA_FILTER_GetLastErr();
    if (!L().ORVA_FILTER_Stop(self->port)) self->stop_error = L().ORVA_FILTER_GetLastErr();
    if (!L().ORVA_FILTER_OneByOne(self->port)) self->step_error = L().ORVA_FILTER_GetLastErr();
  }
};

TEST_F(InitializedTest, TheFrameCallbackMayQueryButNotWaitForItsPort) {
  TempDir dir;
  InsideCallback inside;
  inside.picture = dir.File("inside.bmp");
  inside.port = L().ORVA_FILTER_GetPort();
  ASSERT_TRUE(L().ORVA_FILTER_OpenFile(inside.port, ClipPath(Clip::kMp4).c_str()));
  ASSERT_TRUE(L().ORVA_FILTER_SetDecVideoCallBack(inside.port, InsideCallback::Callback,
                                                  reinterpret_cast<QvUserValue>(&inside)));
  ASSERT_TRUE(L().ORVA_FILTER_Play(inside.port, 0));
  ASSERT_TRUE(WaitFor([&] { return inside.calls.load() >= 2; }));
  EXPECT_TRUE(inside.time_ok);
  EXPECT_TRUE(inside.snatch_ok);
  EXPECT_EQ(inside.free_error.load(), ORVA_REF_ERR_WRONG_THREAD);
  EXPECT_EQ(inside.stop_error.load(), ORVA_REF_ERR_WRONG_THREAD);
  EXPECT_EQ(inside.step_error.load(), ORVA_REF_ERR_WRONG_THREAD);
  // The same request succeeds from the test's thread, so the refusal depended on the calling
  // thread and did no lasting harm to the port.
  EXPECT_TRUE(L().ORVA_FILTER_FreePort(inside.port));
}

// Runs without Init or a port: the benchmark takes a path and returns its error code directly, not
// through GetLastErr.
TEST(BenchmarkModeTest, DecodesTheWholeFile) {
  double fps = 0;
  EXPECT_EQ(Lib().decode_benchmark(ClipPath(Clip::kMp4).c_str(), 1, &fps), ORVA_REF_OK);
  EXPECT_GT(fps, 0.0);
  EXPECT_EQ(Lib().decode_benchmark("/nonexistent/clip.mp4", 1, &fps), ORVA_REF_ERR_OPEN_FAILED);
  EXPECT_EQ(Lib().decode_benchmark(nullptr, 1, &fps), ORVA_REF_ERR_BAD_ARGUMENT);
}

}  // namespace
}  // namespace reftest
