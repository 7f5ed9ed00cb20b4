// The scripted playback library as a filter and a test see it: loaded by
// path, reached through its exported functions only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hl_util.h"
#include "host/orva_interface.h"
#include "hostlib/orva_table.h"
#include "orva_sys.h"
#include "scripted_control.h"

namespace {

// The library's functions, resolved from one loaded variant.
struct ScriptedLib {
  // The struct has no destructor, so whoever calls load owns this handle:
  // EachVariantKeepsItsOwnState closes its two by hand, while the fixture's shared one stays open.
  ORVA_MODULE module = nullptr;
  tagOrvaInterface orva{};
// Each field takes its pointer type from the declaration in scripted_control.h, so a changed
// signature there reaches the tests at compile time. The leading :: is needed because the field
// has the same name as the function.
#define HL_CONTROL_FIELD(name) decltype(&::name) name = nullptr;
  HL_CONTROL_FIELD(scripted_reset)
  HL_CONTROL_FIELD(scripted_set_result)
  HL_CONTROL_FIELD(scripted_queue_result)
  HL_CONTROL_FIELD(scripted_set_throw)
  HL_CONTROL_FIELD(scripted_set_delay_ms)
  HL_CONTROL_FIELD(scripted_set_journal_enabled)
  HL_CONTROL_FIELD(scripted_journal_size)
  HL_CONTROL_FIELD(scripted_journal_line)
  HL_CONTROL_FIELD(scripted_call_count)
  HL_CONTROL_FIELD(scripted_input_bytes)
  HL_CONTROL_FIELD(scripted_set_lost_packets)
  HL_CONTROL_FIELD(scripted_deliver_frame)
#undef HL_CONTROL_FIELD

  bool load(const std::string& tag) {
    // On failure the loader's text stays available through ORVA_dlerror, which the callers print
    // in their assertion messages.
    module = ORVA_dlopen(hlVariantPath(tag).c_str());
    if (module == nullptr) return false;
    // The returned presence mask is dropped here, so load also succeeds for a variant that lacks
    // functions; a test using such a variant must not call the absent entries.
    qvhost::orvaFillTable(module, orva);
// The field name doubles as the exported name through #name. A failed lookup leaves a null field
// while load still returns true, which is why SetUpTestSuite checks scripted_reset on its own.
#define HL_RESOLVE_CONTROL(name) name = reinterpret_cast<decltype(name)>(ORVA_dlsym(module, #name));
    HL_RESOLVE_CONTROL(scripted_reset)
    HL_RESOLVE_CONTROL(scripted_set_result)
    HL_RESOLVE_CONTROL(scripted_queue_result)
    HL_RESOLVE_CONTROL(scripted_set_throw)
    HL_RESOLVE_CONTROL(scripted_set_delay_ms)
    HL_RESOLVE_CONTROL(scripted_set_journal_enabled)
    HL_RESOLVE_CONTROL(scripted_journal_size)
    HL_RESOLVE_CONTROL(scripted_journal_line)
    HL_RESOLVE_CONTROL(scripted_call_count)
    HL_RESOLVE_CONTROL(scripted_input_bytes)
    HL_RESOLVE_CONTROL(scripted_set_lost_packets)
    HL_RESOLVE_CONTROL(scripted_deliver_frame)
#undef HL_RESOLVE_CONTROL
    return true;
  }

  // Copies the lines out by index, so the result has the order in which the library journaled the
  // calls and stays valid after a reset.
  std::vector<std::string> journal() const {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < scripted_journal_size(); ++i) {
      char buf[512];
      // A negative answer means that there is no such line; buf then holds nothing usable and must
      // not be pushed.
      if (scripted_journal_line(i, buf, sizeof buf) >= 0) lines.push_back(buf);
    }
    return lines;
  }
};

// Frames that reach the registered callback.
struct FrameSeen {
  // Guards the other fields: onFrame writes them on the library's delivery thread while the test
  // thread reads them.
  std::mutex mutex;
  // The one field that SetUp clears. The others keep the last frame of an earlier test, so check
  // calls before trusting them.
  int calls = 0;
  std::thread::id thread;
  // Starts at 99 so that a delivered 0 can be told from a field that was not written.
  std::uint32_t reserved1 = 99, reserved2 = 99;
  QvUserValue user = 0;
  std::vector<QvFrameWord> words;
};
// Has to be global because the registered callback is a plain function pointer and cannot capture
// a test's locals.
FrameSeen g_frames;

void ORVA_CALL onFrame(std::uint32_t reserved1, const tagOrvaVideoFrame* frame, QvUserValue user,
                       std::uint32_t reserved2) {
  std::lock_guard<std::mutex> lock(g_frames.mutex);
  ++g_frames.calls;
  g_frames.thread = std::this_thread::get_id();
  g_frames.reserved1 = reserved1;
  g_frames.reserved2 = reserved2;
  g_frames.user = user;
  // Copies the words out, so the test can compare them after the callback has returned without
  // relying on the frame to outlive the call.
  g_frames.words.assign(frame->word, frame->word + ORVA_VIDEO_FRAME_WORDS);
}

// The library is loaded once for the suite and reset before each test. Tests therefore share one
// image and its state, and rely on scripted_reset to start from an empty journal, port 0 and
// default results.
class ScriptedLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(s_lib.load("scripted")) << ORVA_dlerror();
    ASSERT_NE(s_lib.scripted_reset, nullptr);
  }
  void SetUp() override {
    // Resetting before the test rather than after it also covers a predecessor that stopped early
    // at a failed ASSERT and left results, throws or delays behind.
    s_lib.scripted_reset();
    std::lock_guard<std::mutex> lock(g_frames.mutex);
    g_frames.calls = 0;
  }

  static ScriptedLib s_lib;
  // Refers to the static object's table, which SetUpTestSuite has filled before the first fixture
  // is built.
  const tagOrvaInterface& f = s_lib.orva;
  ScriptedLib& lib = s_lib;
};
ScriptedLib ScriptedLibrary::s_lib;

TEST_F(ScriptedLibrary, JournalsEveryCallInItsFormatAndAnswersDefaults) {
  // Non-zero start values let the checks at the end prove that GetLostPacketRate wrote both zeros.
  std::uint32_t lost = 5, total = 5;
  const unsigned char data[188] = {0};
  // The rows run in order and the order counts: the two GetPort rows expect 0 and then 1, and the
  // journal is compared as one sequence.
  struct Case {
    // Returning long long lets functions with different integer result types share one table and
    // one comparison.
    std::function<long long()> call;
    const char* line;
    long long result;
  } cases[] = {
      {[&] { return f.ORVA_FILTER_Init(); }, "Init()", 1},
      {[&] { return f.ORVA_FILTER_GetPort(); }, "GetPort()", 0},
      {[&] { return f.ORVA_FILTER_GetPort(); }, "GetPort()", 1},
      {[&] { return f.ORVA_FILTER_OpenFile(0, "/x/y.mp4"); }, "OpenFile(0,/x/y.mp4)", 1},
      {[&] { return f.ORVA_FILTER_OpenFile(1, "C:\\v\\a.mp4"); }, "OpenFile(1,C:\\v\\a.mp4)", 1},
      {[&] { return f.ORVA_FILTER_Play(0, 0x1a2b); }, "Play(0,0x1a2b)", 1},
      {[&] { return f.ORVA_FILTER_Play(1, 0); }, "Play(1,0x0)", 1},
      {[&] { return f.ORVA_FILTER_SetVolume(0, 60); }, "SetVolume(0,60)", 1},
      {[&] { return f.ORVA_FILTER_SetVolume(0, -3); }, "SetVolume(0,-3)", 1},
      {[&] { return f.ORVA_FILTER_StartRecord(0, "/r/a.mp4"); }, "StartRecord(0,/r/a.mp4)", 1},
      {[&] { return f.ORVA_FILTER_Snatch(0, "/p/a.jpg", 1); }, "Snatch(0,/p/a.jpg,1)", 1},
      {[&] { return f.ORVA_FILTER_SetPlayTime(2, 1234); }, "SetPlayTime(2,1234)", 1},
      {[&] { return f.ORVA_FILTER_SetDecVideoCallBack(0, onFrame, 0xbeef); },
       "SetDecVideoCallBack(0,set,0xbeef)", 1},
      {[&] { return f.ORVA_FILTER_SetDecVideoCallBack(0, nullptr, 0); },
       "SetDecVideoCallBack(0,null,0x0)", 1},
      {[&] { return f.ORVA_FILTER_GetLostPacketRate(0, &lost, &total); }, "GetLostPacketRate(0)",
       1},
      {[&] { return f.ORVA_FILTER_InputData(0, data, sizeof data); }, "InputData(0,188)", 1},
      {[&] { return f.ORVA_FILTER_GetTotalTime(0); }, "GetTotalTime(0)", 0},
      {[&] { return f.ORVA_FILTER_GetPlayTime(0); }, "GetPlayTime(0)", 0},
      {[&] { return f.ORVA_FILTER_GetLastErr(); }, "GetLastErr()", 0},
      {[&] { return f.ORVA_FILTER_FreePort(3); }, "FreePort(3)", 1},
      {[&] { return f.ORVA_FILTER_Stop(3); }, "Stop(3)", 1},
      {[&] { return f.ORVA_FILTER_OpenStream(3); }, "OpenStream(3)", 1},
      {[&] { return f.ORVA_FILTER_CloseStream(3); }, "CloseStream(3)", 1},
      {[&] { return f.ORVA_FILTER_CloseFile(3); }, "CloseFile(3)", 1},
      {[&] { return f.ORVA_FILTER_PlaySound(3); }, "PlaySound(3)", 1},
      {[&] { return f.ORVA_FILTER_StopSound(3); }, "StopSound(3)", 1},
      {[&] { return f.ORVA_FILTER_StopRecord(3); }, "StopRecord(3)", 1},
      {[&] { return f.ORVA_FILTER_FastPlay(3); }, "FastPlay(3)", 1},
      {[&] { return f.ORVA_FILTER_SlowPlay(3); }, "SlowPlay(3)", 1},
      {[&] { return f.ORVA_FILTER_OneByOne(3); }, "OneByOne(3)", 1},
      {[&] { return f.ORVA_FILTER_Pause(3); }, "Pause(3)", 1},
      {[&] { return f.ORVA_FILTER_Resume(3); }, "Resume(3)", 1},
      {[&] { return f.ORVA_FILTER_ResetLostPacketRate(3); }, "ResetLostPacketRate(3)", 1},
      {[&] { return f.ORVA_FILTER_Cleanup(); }, "Cleanup()", 1},
  };
  std::vector<std::string> expected;
  std::set<std::string> names;
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.result) << c.line;
    expected.push_back(c.line);
    // Cuts the line at the bracket, so "OpenFile(0,/x/y.mp4)" gives "OpenFile". The set folds the
    // functions that have two rows into one entry.
    names.insert(std::string(c.line).substr(0, std::string(c.line).find('(')));
  }
  EXPECT_EQ(lib.journal(), expected);
  // A function added to the interface without a row above makes this count fail, which keeps the
  // table complete.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(ORVA_FUNCTION_COUNT)) << "every function once";
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(total, 0u);
  // The control functions take a name with or without the ORVA_FILTER_ prefix, and an unknown name
  // counts as 0 calls.
  EXPECT_EQ(lib.scripted_call_count("GetPort"), 2u);
  EXPECT_EQ(lib.scripted_call_count("ORVA_FILTER_OpenFile"), 2u);
  EXPECT_EQ(lib.scripted_call_count("NoSuchFunction"), 0u);
}

TEST_F(ScriptedLibrary, QueuedResultsComeFirstThenTheSetOneThenTheDefault) {
  // The lasting result is set before anything is queued, yet the queue still answers first: 1,
  // then 2, then 5000 for each later call.
  lib.scripted_set_result("GetTotalTime", 5000);
  lib.scripted_queue_result("GetTotalTime", 1);
  lib.scripted_queue_result("GetTotalTime", 2);
  std::vector<std::int32_t> totals;
  for (int i = 0; i < 4; ++i) totals.push_back(f.ORVA_FILTER_GetTotalTime(0));
  EXPECT_EQ(totals, (std::vector<std::int32_t>{1, 2, 5000, 5000}));

  // One queued 0 answers a single call, after which the default 1 returns. The set result further
  // down stays in force for both calls.
  lib.scripted_queue_result("OpenFile", 0);
  EXPECT_EQ(f.ORVA_FILTER_OpenFile(0, "a"), 0);
  EXPECT_EQ(f.ORVA_FILTER_OpenFile(0, "a"), 1);
  lib.scripted_set_result("ORVA_FILTER_OpenFile", 0);
  EXPECT_EQ(f.ORVA_FILTER_OpenFile(0, "a"), 0);
  EXPECT_EQ(f.ORVA_FILTER_OpenFile(0, "a"), 0);

  lib.scripted_set_result("GetLastErr", 14);
  EXPECT_EQ(f.ORVA_FILTER_GetLastErr(), 14);
  lib.scripted_queue_result("InputData", 0);
  EXPECT_EQ(f.ORVA_FILTER_InputData(0, nullptr, 0), 0);
  EXPECT_EQ(f.ORVA_FILTER_InputData(0, nullptr, 0), 1);
}

TEST_F(ScriptedLibrary, GetPortCountsUpUnlessScripted) {
  EXPECT_EQ(f.ORVA_FILTER_GetPort(), 0);
  // A scripted answer does not use up a port number: the calls give 0, then the queued -1, then 1
  // and not 2.
  lib.scripted_queue_result("GetPort", -1);
  EXPECT_EQ(f.ORVA_FILTER_GetPort(), -1);
  EXPECT_EQ(f.ORVA_FILTER_GetPort(), 1);
  // A set result replaces the counting altogether, so the same 7 comes back twice.
  lib.scripted_set_result("GetPort", 7);
  EXPECT_EQ(f.ORVA_FILTER_GetPort(), 7);
  EXPECT_EQ(f.ORVA_FILTER_GetPort(), 7);
}

TEST_F(ScriptedLibrary, ThrowingCallJournalsFirstAndConsumesNoResult) {
#if defined(_WIN32) && defined(__GNUC__)
  // mingw's -static build gives each DLL its own DWARF unwinder: an
  // exception cannot leave the DLL that threw it.
  GTEST_SKIP() << "C++ exceptions do not cross DLLs with a static libgcc";
#endif
  // This queued 0 has to survive both throwing calls. It is returned by the first Pause after the
  // throw is switched off, and the default 1 follows.
  lib.scripted_queue_result("Pause", 0);
  lib.scripted_set_throw("Pause", 1);
  EXPECT_THROW(f.ORVA_FILTER_Pause(4), std::runtime_error);
  EXPECT_THROW(f.ORVA_FILTER_Pause(4), std::runtime_error);
  // Two lines for two throws show that the journal entry is written before the exception leaves
  // the library.
  EXPECT_EQ(lib.journal(), (std::vector<std::string>{"Pause(4)", "Pause(4)"}));
  lib.scripted_set_throw("Pause", 0);
  EXPECT_EQ(f.ORVA_FILTER_Pause(4), 0);
  EXPECT_EQ(f.ORVA_FILTER_Pause(4), 1);
  EXPECT_EQ(f.ORVA_FILTER_Resume(4), 1) << "only the scripted function throws";
}

TEST_F(ScriptedLibrary, InputBytesAreCountedAlsoWithoutJournal) {
  lib.scripted_set_journal_enabled(0);
  const unsigned char data[300] = {0};
  // The lengths add up to 100 + 200 + 5 = 305. Each stays within the 300 bytes of data, since the
  // library is handed a plain pointer and a length.
  for (std::uint32_t len : {100u, 200u, 5u}) f.ORVA_FILTER_InputData(0, data, len);
  f.ORVA_FILTER_OpenStream(0);
  EXPECT_EQ(lib.scripted_input_bytes(), 305u);
  EXPECT_EQ(lib.scripted_journal_size(), 0u);
  lib.scripted_set_journal_enabled(1);
  // The byte count carries on to 305 + 7 = 312, while the journal holds just the call made after
  // it was switched on again.
  f.ORVA_FILTER_InputData(0, data, 7);
  EXPECT_EQ(lib.scripted_input_bytes(), 312u);
  EXPECT_EQ(lib.journal(), std::vector<std::string>{"InputData(0,7)"});
}

TEST_F(ScriptedLibrary, LostPacketsAreWrittenOnlyOnSuccess) {
  lib.scripted_set_lost_packets(3, 100);
  std::uint32_t lost = 0, total = 0;
  EXPECT_EQ(f.ORVA_FILTER_GetLostPacketRate(0, &lost, &total), 1);
  EXPECT_EQ(lost, 3u);
  EXPECT_EQ(total, 100u);
  // New numbers are set before the refused call, so finding 3 and 100 afterwards proves that the
  // outputs were left alone, not rewritten with equal values.
  lib.scripted_set_lost_packets(8, 9);
  lib.scripted_queue_result("GetLostPacketRate", 0);
  EXPECT_EQ(f.ORVA_FILTER_GetLostPacketRate(0, &lost, &total), 0);
  EXPECT_EQ(lost, 3u);
  EXPECT_EQ(total, 100u);
}

TEST_F(ScriptedLibrary, DeliversFramesOnAnotherThreadToTheRegisteredCallback) {
  std::uintptr_t words[ORVA_VIDEO_FRAME_WORDS];
  // Each word gets its own value, 1000 plus its index, so a dropped or swapped word shows in the
  // comparison.
  for (int i = 0; i < ORVA_VIDEO_FRAME_WORDS; ++i) words[i] = 1000 + static_cast<std::uintptr_t>(i);
  const QvUserValue user = static_cast<QvUserValue>(0x12345678);
  EXPECT_EQ(lib.scripted_deliver_frame(2, words), -1) << "nothing registered yet";

  ASSERT_EQ(f.ORVA_FILTER_SetDecVideoCallBack(2, onFrame, user), 1);
  EXPECT_EQ(lib.scripted_deliver_frame(5, words), -1) << "registered for another port";
  // Answer 0 has to mean that the callback has already run, because the block below reads g_frames
  // without waiting.
  ASSERT_EQ(lib.scripted_deliver_frame(2, words), 0);
  {
    // The inner scope frees the mutex before the later deliveries. onFrame takes the same mutex on
    // another thread, so a delivery that reached it while the lock was held here could not finish.
    std::lock_guard<std::mutex> lock(g_frames.mutex);
    EXPECT_EQ(g_frames.calls, 1);
    EXPECT_NE(g_frames.thread, std::this_thread::get_id());
    EXPECT_EQ(g_frames.user, user);
    EXPECT_EQ(g_frames.reserved1, 0u);
    EXPECT_EQ(g_frames.reserved2, 0u);
    EXPECT_EQ(g_frames.words, std::vector<QvFrameWord>(words, words + ORVA_VIDEO_FRAME_WORDS));
  }

  ASSERT_EQ(f.ORVA_FILTER_SetDecVideoCallBack(2, nullptr, 0), 1);
  EXPECT_EQ(lib.scripted_deliver_frame(2, words), -1) << "cleared";

  lib.scripted_queue_result("SetDecVideoCallBack", 0);
  EXPECT_EQ(f.ORVA_FILTER_SetDecVideoCallBack(2, onFrame, user), 0);
  EXPECT_EQ(lib.scripted_deliver_frame(2, words), -1) << "a refused registration is not kept";
  std::lock_guard<std::mutex> lock(g_frames.mutex);
  // Still 1, so none of the deliveries answered with -1 reached the callback.
  EXPECT_EQ(g_frames.calls, 1);
}

TEST_F(ScriptedLibrary, DelayedCallDoesNotHoldUpOtherCalls) {
  // Long enough for the two quick calls below to finish while Pause is still sleeping. A much
  // shorter delay would make the check of done depend on scheduling.
  const unsigned kDelayMs = 1000;
  lib.scripted_set_delay_ms("Pause", kDelayMs);
  std::atomic<bool> done{false};
  auto start = std::chrono::steady_clock::now();
  std::thread slow([&] {
    EXPECT_EQ(f.ORVA_FILTER_Pause(0), 1);
    done = true;
  });
  // The delayed call journals before it sleeps.
  while (lib.scripted_call_count("Pause") == 0) {
    // Waiting for the count proves that the slow call is already inside the library. Without it
    // the quick calls might run before the delay begins and the test would show nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(f.ORVA_FILTER_GetPort(), 0);
  EXPECT_EQ(f.ORVA_FILTER_Resume(0), 1);
  EXPECT_FALSE(done.load()) << "another call waited for the delayed one";
  // Joined before the time check, so the elapsed time covers the whole delay; start was taken
  // before the thread was created.
  slow.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kDelayMs));
}

TEST_F(ScriptedLibrary, ResetForgetsEverything) {
  const unsigned char data[4] = {0};
  // Everything from here to the reset moves a piece of state away from its default, so that each
  // check below would fail if that piece were kept.
  f.ORVA_FILTER_GetPort();
  f.ORVA_FILTER_InputData(0, data, 4);
  f.ORVA_FILTER_SetDecVideoCallBack(0, onFrame, 1);
  lib.scripted_set_result("OpenFile", 0);
  lib.scripted_queue_result("GetTotalTime", 9);
  lib.scripted_set_throw("Stop", 1);
  lib.scripted_set_lost_packets(1, 2);
  lib.scripted_set_journal_enabled(0);

  lib.scripted_reset();
  EXPECT_EQ(lib.scripted_journal_size(), 0u);
  EXPECT_EQ(lib.scripted_input_bytes(), 0u);
  // The call before the reset took port 0, so a second 0 shows that the counter started over.
  EXPECT_EQ(f.ORVA_FILTER_GetPort(), 0);
  EXPECT_EQ(f.ORVA_FILTER_OpenFile(0, "a"), 1);
  EXPECT_EQ(f.ORVA_FILTER_GetTotalTime(0), 0);
  EXPECT_NO_THROW(f.ORVA_FILTER_Stop(0));
  std::uint32_t lost = 7, total = 7;
  f.ORVA_FILTER_GetLostPacketRate(0, &lost, &total);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(total, 0u);
  std::uintptr_t words[ORVA_VIDEO_FRAME_WORDS] = {0};
  EXPECT_EQ(lib.scripted_deliver_frame(0, words), -1);
  // The five lines are GetPort, OpenFile, GetTotalTime, Stop and GetLostPacketRate. Control calls
  // such as scripted_deliver_frame leave no line.
  EXPECT_EQ(lib.scripted_journal_size(), 5u) << "journal is on again";
}

TEST_F(ScriptedLibrary, JournalLineCopyIsBoundedAndTerminated) {
  f.ORVA_FILTER_OpenFile(0, "/x/y.mp4");
  char buf[8];
  std::memset(buf, 'X', sizeof buf);
  // The answer is the full length of "OpenFile(0,/x/y.mp4)", 20 characters, although a size of 5
  // leaves room for four and the terminator.
  EXPECT_EQ(lib.scripted_journal_line(0, buf, 5), 20);
  EXPECT_STREQ(buf, "Open");
  // Index 5 is the first byte past the size passed in; it must keep its fill value.
  EXPECT_EQ(buf[5], 'X');
  EXPECT_EQ(lib.scripted_journal_line(1, buf, sizeof buf), -1);
}

// ------------------------------------------------------------------ variants

TEST(ScriptedVariants, EachTagExportsExactlyItsFunctions) {
  // The functions a library may lack. The required_only variant leaves out exactly these, so this
  // list and that variant have to change together.
  const std::vector<std::string> optional = {
      "GetPlayTime",        "SetPlayTime", "PlaySound", "StopSound",         "SetVolume",
      "StartRecord",        "StopRecord",  "Snatch",    "FastPlay",          "SlowPlay",
      "OneByOne",           "Pause",       "Resume",    "GetLostPacketRate", "ResetLostPacketRate",
      "SetDecVideoCallBack"};
  struct Case {
    const char* tag;
    std::vector<std::string> missing;
  } cases[] = {
      {"scripted", {}},
      {"no_openfile", {"OpenFile"}},
      {"no_snatch", {"Snatch"}},
      {"no_playsound", {"PlaySound"}},
      {"no_stoprecord", {"StopRecord"}},
      {"no_setvolume", {"SetVolume"}},
      {"no_decvideo", {"SetDecVideoCallBack"}},
      {"required_only", optional},
      {"with_dep", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    ORVA_MODULE m = ORVA_dlopen(hlVariantPath(c.tag).c_str());
    ASSERT_NE(m, nullptr) << ORVA_dlerror();
    const std::set<std::string> missing(c.missing.begin(), c.missing.end());
    tagOrvaInterface table{};
    // Bit id of the mask tells whether function id was found, so the ids must stay below 32 to
    // fit.
    const std::uint32_t present = qvhost::orvaFillTable(m, table);
    for (std::uint32_t id = 0; id < ORVA_FUNCTION_COUNT; ++id) {
      const std::string name = orvaFunctionName(id);
      // For no_snatch the bit of "Snatch" must be 0 and each other bit 1, so a function missing by
      // accident fails as well as one exported by accident.
      EXPECT_EQ((present >> id) & 1u, missing.count(name) == 0 ? 1u : 0u) << name;
    }
    // The control functions are present in each variant, whichever playback functions it leaves
    // out.
    EXPECT_NE(ORVA_dlsym(m, "scripted_deliver_frame"), nullptr);
    EXPECT_EQ(ORVA_dlclose(m), 0);
  }
}

TEST(ScriptedVariants, EachVariantKeepsItsOwnState) {
  ScriptedLib a, b;
  ASSERT_TRUE(a.load("scripted")) << ORVA_dlerror();
  ASSERT_TRUE(b.load("no_snatch")) << ORVA_dlerror();
  // The "scripted" image may still be loaded from the fixture's suite and hold its state, so both
  // libraries are reset before they are compared.
  a.scripted_reset();
  b.scripted_reset();
  a.orva.ORVA_FILTER_GetPort();
  // The first library has just handed out port 0; a shared counter would answer 1 here, and a
  // shared journal would hold two lines below.
  EXPECT_EQ(b.orva.ORVA_FILTER_GetPort(), 0) << "two variants must not share one image";
  EXPECT_EQ(a.scripted_journal_size(), 1u);
  ORVA_dlclose(a.module);
  ORVA_dlclose(b.module);
}

}  // namespace
