// Play control of a file-playing port: position and seek in percent of
// the file, and the host's speed codes with the state they leave behind.
#include <gtest/gtest.h>

#include <utility>

#include "fileplay_fixture.h"

namespace qvtest {
namespace {

using Calls = std::vector<std::string>;

// Names of the methods under test as they stand in the log tag. Each is passed to tag() with the
// port number, so a rename in the player must be repeated here or the expected messages no longer
// match.
const char kSpeed[] = "COrvaFilter::setReadSpeed";
const char kAdjust[] = "COrvaFilter::adjustSpeed";
const char kStep[] = "COrvaFilter::stepPlay";
const char kPause[] = "COrvaFilter::pausePlay";
const char kJump[] = "COrvaFilter::jumpByTime";
// Appears as 0x5678 in each Play call expected after the start, which sets those calls apart from
// the Play that startFile caused.
const QvWindowHandle kLaterWnd = 0x5678;

// One expected log record. The method and text are joined through tag() at the time of the check,
// because the port number is only known there.
struct Line {
  int level;
  unsigned long code;
  const char* method;
  std::string text;
};

// One scripted answer of the fake library: value is what fn returns, and 0 stands for a refusal in
// the speed cases.
struct Script {
  const char* fn;
  std::int64_t value;
  int times;  // queued this many times; 0 = from now on
};

// Shared base of the speed, position and seek tests. It turns the data of the tables into scripted
// answers and log checks, so that a case can be added without new code.
class ControlTest : public FilePlayTest {
 protected:
  CIMediaOperate* media(Port& port) { return port.as<CIMediaOperate>(); }
  void apply(const std::vector<Script>& scripts) {
    for (const Script& s : scripts) {
      if (s.times == 0) {
        scripted().setResult(s.fn, s.value);
      } else {
        // Queued answers are used up one per call, after which the lasting answer applies again.
        // With {"FastPlay", 0, 1} the first FastPlay is refused and the next ones succeed.
        for (int i = 0; i < s.times; ++i) scripted().queueResult(s.fn, s.value);
      }
    }
  }
  // Puts back only the lasting answers. Queued ones cannot be taken back here, so a case must use
  // up what it queues: a refusal left over for Play or Resume would hit the closing return to
  // normal speed instead.
  void undo(const std::vector<Script>& scripts) {
    for (const Script& s : scripts) {
      if (s.times == 0) scripted().setResult(s.fn, 1);
    }
  }
  // Checks the listed lines and leaves others unmentioned, so a case may list only the lines it
  // cares about. The full sequence with its order is compared in
  // SpeedStepsAreLoggedInOrderAroundEachCall.
  void expectLines(std::uint32_t port, const std::vector<Line>& lines) {
    for (const Line& l : lines) expectLine(l.level, l.code, tag(l.method, port) + l.text);
  }
  // Starts port 3 into the clip, then moves the window: speed changes must
  // play into the window set last.
  void startPort(Port& port) {
    startFile(port);
    // Must follow startFile: the file then starts in the earlier window, and a speed change that
    // reused that one would show up as a Play call without 0x5678.
    port.render->setPlayWnd(kLaterWnd, 0);
  }
};

// ---- Speed codes ----

Calls repeat(const Calls& calls, int times) {
  Calls out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), calls.begin(), calls.end());
  return out;
}
// Lets the tables write call sequences as sums. The left side is taken by value and extended, so
// shared constants such as kPlay stay unchanged. A bare braced list cannot be an operand, which is
// why one case spells out Calls{"Resume(0)"}.
Calls operator+(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Calls kPlay = {"Play(0,0x5678)"};
const Calls kFast = {"FastPlay(0)"};
const Calls kSlow = {"SlowPlay(0)"};
// The player asks for the error right after a refused call, so this follows each refused call in a
// sequence: one refused FastPlay is kFast + kFailed.
const Calls kFailed = {"GetLastErr()"};

// One speed change: the state it starts from, the answers the library gives, and the result,
// calls, log lines and state that must follow.
struct SpeedCase {
  const char* name;
  // Each of these must succeed, since they run before the scripts are applied. An empty list
  // starts from normal speed.
  std::vector<std::uint32_t> before;  // codes that set the state up
  std::vector<Script> scripts;        // applied after the set-up
  std::uint32_t code;
  std::uint32_t result;
  Calls calls;
  // Used as an index into kUndo, so a new state needs an entry there as well.
  int stateAfter;  // 0 normal, 1 paused, 2 changed
  std::vector<Line> lines;
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the type. Without it a failing case would be reported as the raw bytes of the struct.
void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.name; }

class SpeedTable : public ControlTest, public ::testing::WithParamInterface<SpeedCase> {};

// Runs in two halves. The first sets the state up, sends the code under test and compares result,
// calls and log. The second sends code 12 and reads the state from the calls needed to get back to
// normal, as the state itself is not visible from outside.
TEST_P(SpeedTable, CallsTheLibraryAndLeavesTheState) {
  const SpeedCase& c = GetParam();
  scripted().setResult("GetLastErr", 42);
  Port port(*module, 3);
  startPort(port);
  // Brings the port into the starting state, for example code 2 for paused or 13 for changed. The
  // calls and log lines this causes are dropped below, so they don't count towards the case.
  for (std::uint32_t code : c.before) ASSERT_EQ(0u, media(port)->setReadSpeed(code));
  newCalls();
  log.clear();
  // Has to come after the start and the set-up codes. A refusal queued for Play any earlier would
  // be used up by the start of the file, and the code under test would then see a library that
  // works.
  apply(c.scripts);

  EXPECT_EQ(c.result, media(port)->setReadSpeed(c.code));
  EXPECT_EQ(c.calls, newCalls());
  expectLines(3, c.lines);
  // Nothing but progress and the expected lines.
  for (const QvLogRecord& r : log.records()) {
    // Level 2 holds the begin and end lines, which a case may list but need not. A record of
    // another level has to match a listed line, so an unforeseen error or warning makes the case
    // fail.
    if (r.level == 2) continue;
    bool expected = false;
    for (const Line& l : c.lines) expected = expected || r.message == tag(l.method, 3) + l.text;
    EXPECT_TRUE(expected) << "unexpected line " << r.message;
  }

  // The state shows in what normal speed has to undo.
  undo(c.scripts);
  // Indexed by stateAfter: normal has nothing to undo, paused takes a Resume, changed takes a Play
  // into the current window.
  static const Calls kUndo[] = {{}, {"Resume(0)"}, {"Play(0,0x5678)"}};
  // Expected to succeed in each case, including those whose scripted library refused calls, which
  // is why the scripts are undone first.
  EXPECT_EQ(0u, media(port)->setReadSpeed(12));
  EXPECT_EQ(kUndo[c.stateAfter], newCalls()) << "state after should be " << c.stateAfter;
}

// From 10 to 16 the code minus 12 is the speed level: 10 is -2, 13 is 1, 16 is 4. Each change
// first plays at normal speed, then steps once per level, so 11 after 16 needs one SlowPlay and
// not five. Refused and accepted steps share ten attempts: after nine refusals the tenth is enough
// for code 11 but leaves code 10 one step short. A refused pause still counts as paused, and a
// refused faster code as changed, while a refused return to normal keeps the old state.
// Unsupported codes change nothing.
INSTANTIATE_TEST_SUITE_P(
    Codes, SpeedTable,
    ::testing::Values(
        SpeedCase{"StepFromNormal",
                  {},
                  {},
                  0,
                  0,
                  {"OneByOne(0)"},
                  2,
                  {{2, 0, kStep, "ORVA_FILTER_OneByOne begin."},
                   {2, 0, kStep, "ORVA_FILTER_OneByOne end."}}},
        SpeedCase{"StepFails",
                  {},
                  {{"OneByOne", 0, 1}},
                  0,
                  1,
                  {"OneByOne(0)", "GetLastErr()"},
                  2,
                  {{4, 1, kStep, "ORVA_FILTER_OneByOne failed, error code is 42."},
                   {4, 1, kSpeed, "set play speed 0 failed."}}},
        SpeedCase{
            "PauseFromNormal",
            {},
            {},
            2,
            0,
            {"Pause(0)"},
            1,
            {{2, 0, kPause, "ORVA_FILTER_Pause begin."}, {2, 0, kPause, "ORVA_FILTER_Pause end."}}},
        SpeedCase{"PauseFromChanged", {13}, {}, 2, 0, {"Pause(0)"}, 1, {}},
        SpeedCase{
            "PauseFailsAndStillCountsAsPaused",
            {},
            {{"Pause", 0, 1}},
            2,
            1,
            {"Pause(0)", "GetLastErr()"},
            1,
            {{4, 1, kPause, "ORVA_FILTER_Pause failed, pause state is 1 and error code is 42."},
             {4, 1, kSpeed, "set play speed 2 failed."}}},
        SpeedCase{"SlowerTwo", {}, {}, 10, 0, kPlay + repeat(kSlow, 2), 2, {}},
        SpeedCase{"SlowerOne",
                  {},
                  {},
                  11,
                  0,
                  kPlay + kSlow,
                  2,
                  {{2, 0, kAdjust, "ORVA_FILTER_Play begin."},
                   {2, 0, kAdjust, "ORVA_FILTER_Play end."},
                   {2, 0, kAdjust, "ORVA_FILTER_SlowPlay begin."},
                   {2, 0, kAdjust, "ORVA_FILTER_SlowPlay end."}}},
        SpeedCase{"SlowerOneAfterFastestStartsFromNormal", {16}, {}, 11, 0, kPlay + kSlow, 2, {}},
        SpeedCase{"FasterOne", {}, {}, 13, 0, kPlay + kFast, 2, {}},
        SpeedCase{"FasterTwo",
                  {},
                  {},
                  14,
                  0,
                  kPlay + repeat(kFast, 2),
                  2,
                  {{2, 0, kAdjust, "ORVA_FILTER_FastPlay begin."},
                   {2, 0, kAdjust, "ORVA_FILTER_FastPlay end."}}},
        SpeedCase{"FasterThree", {}, {}, 15, 0, kPlay + repeat(kFast, 3), 2, {}},
        SpeedCase{"FasterFour", {}, {}, 16, 0, kPlay + repeat(kFast, 4), 2, {}},
        SpeedCase{"FasterWhilePausedResumesFirst",
                  {2},
                  {},
                  14,
                  0,
                  Calls{"Resume(0)"} + kPlay + repeat(kFast, 2),
                  2,
                  {}},
        SpeedCase{
            "FasterWhilePausedResumeFails",
            {2},
            {{"Resume", 0, 1}},
            14,
            1,
            {"Resume(0)", "GetLastErr()"},
            2,
            {{4, 1, kPause, "ORVA_FILTER_Resume failed, pause state is 0 and error code is 42."},
             {4, 1, kAdjust, "resume play failed."},
             {4, 1, kSpeed, "set play speed 14 failed."}}},
        SpeedCase{"FastPlayAlwaysFailsStopsAfterTenAttempts",
                  {},
                  {{"FastPlay", 0, 0}},
                  13,
                  1,
                  kPlay + repeat(kFast + kFailed, 10),
                  2,
                  {{4, 1, kAdjust, "ORVA_FILTER_FastPlay failed, error code is 42."},
                   {4, 1, kAdjust, "adjust to speed 1 failed."},
                   {4, 1, kSpeed, "set play speed 13 failed."}}},
        SpeedCase{"FastPlayFailingOnceIsRetried",
                  {},
                  {{"FastPlay", 0, 1}},
                  14,
                  0,
                  kPlay + kFast + kFailed + repeat(kFast, 2),
                  2,
                  {{4, 1, kAdjust, "ORVA_FILTER_FastPlay failed, error code is 42."}}},
        SpeedCase{"SlowPlaySucceedingOnTheLastAttempt",
                  {},
                  {{"SlowPlay", 0, 9}},
                  11,
                  0,
                  kPlay + repeat(kSlow + kFailed, 9) + kSlow,
                  2,
                  {{4, 1, kAdjust, "ORVA_FILTER_SlowPlay failed, error code is 42."}}},
        SpeedCase{"SlowPlayShortOfTheLevelAfterTenAttempts",
                  {},
                  {{"SlowPlay", 0, 9}},
                  10,
                  1,
                  kPlay + repeat(kSlow + kFailed, 9) + kSlow,
                  2,
                  {{4, 1, kAdjust, "ORVA_FILTER_SlowPlay failed, error code is 42."},
                   {4, 1, kAdjust, "adjust to speed -2 failed."},
                   {4, 1, kSpeed, "set play speed 10 failed."}}},
        SpeedCase{"PlayFailsBeforeTheSteps",
                  {},
                  {{"Play", 0, 1}},
                  13,
                  1,
                  kPlay + kFailed,
                  2,
                  {{4, 1, kAdjust, "ORVA_FILTER_Play failed, error code is 42."},
                   {4, 1, kSpeed, "set play speed 13 failed."}}},
        SpeedCase{"NormalFromNormalCallsNothing", {}, {}, 12, 0, {}, 0, {}},
        SpeedCase{
            "NormalFromChangedPlays",
            {13},
            {},
            12,
            0,
            kPlay,
            0,
            {{2, 0, kSpeed, "ORVA_FILTER_Play begin."}, {2, 0, kSpeed, "ORVA_FILTER_Play end."}}},
        SpeedCase{"NormalFromChangedPlayFails",
                  {0},
                  {{"Play", 0, 1}},
                  12,
                  1,
                  kPlay + kFailed,
                  2,
                  {{4, 1, kSpeed, "ORVA_FILTER_Play failed, error code is 42."}}},
        SpeedCase{"NormalFromPausedResumes",
                  {2},
                  {},
                  12,
                  0,
                  {"Resume(0)"},
                  0,
                  {{2, 0, kPause, "ORVA_FILTER_Resume begin."},
                   {2, 0, kPause, "ORVA_FILTER_Resume end."}}},
        SpeedCase{
            "NormalFromPausedResumeFails",
            {2},
            {{"Resume", 0, 1}},
            12,
            1,
            {"Resume(0)", "GetLastErr()"},
            1,
            {{4, 1, kPause, "ORVA_FILTER_Resume failed, pause state is 0 and error code is 42."},
             {4, 1, kSpeed, "pause play failed."}}},
        SpeedCase{
            "Unsupported1", {2}, {}, 1, 1, {}, 1, {{4, 1, kSpeed, "play speed 1 not supported."}}},
        SpeedCase{
            "Unsupported3", {13}, {}, 3, 1, {}, 2, {{4, 1, kSpeed, "play speed 3 not supported."}}},
        SpeedCase{
            "Unsupported9", {2}, {}, 9, 1, {}, 1, {{4, 1, kSpeed, "play speed 9 not supported."}}},
        SpeedCase{"Unsupported17",
                  {2},
                  {},
                  17,
                  1,
                  {},
                  1,
                  {{4, 1, kSpeed, "play speed 17 not supported."}}},
        SpeedCase{"UnsupportedAllBits",
                  {13},
                  {},
                  4294967295u,
                  1,
                  {},
                  2,
                  {{4, 1, kSpeed, "play speed -1 not supported."}}}),
    [](const ::testing::TestParamInfo<SpeedCase>& info) { return info.param.name; });

// Compares the whole log in order, which the table does not. The refused attempt also gets its end
// line, after the error, so begin and end lines stay paired.
TEST_F(ControlTest, SpeedStepsAreLoggedInOrderAroundEachCall) {
  scripted().setResult("GetLastErr", 42);
  // Can be queued before the start because starting the file uses no FastPlay. Code 13 needs one
  // accepted step, so the refusal leads to exactly two attempts.
  scripted().queueResult("FastPlay", 0);
  Port port(*module, 3);
  startPort(port);
  log.clear();
  EXPECT_EQ(0u, media(port)->setReadSpeed(13));
  const std::string a = tag(kAdjust, 3);
  EXPECT_EQ(
      Calls({a + "ORVA_FILTER_Play begin.", a + "ORVA_FILTER_Play end.",
             a + "ORVA_FILTER_FastPlay begin.",
             a + "ORVA_FILTER_FastPlay failed, error code is 42.", a + "ORVA_FILTER_FastPlay end.",
             a + "ORVA_FILTER_FastPlay begin.", a + "ORVA_FILTER_FastPlay end."}),
      filterLines());
}

// Covers two ways of lacking functions: a port that never bound a library, and one bound to a
// library without the optional functions. Both must return 1 and not call through a missing
// function.
TEST_F(ControlTest, SpeedWithoutTheLibrarysFunctionsFailsWithoutCallingIt) {
  Port unbound(*module, 3);
  // The failed change still leaves the port in the changed state, which the next call relies on:
  // from normal, code 12 would have nothing to do and return 0.
  EXPECT_EQ(1u, media(unbound)->setReadSpeed(13));
  expectLine(4, 1, tag(kSpeed, 3) + "set play speed 13 failed.");
  log.clear();
  // State 2 now; normal speed needs Play, which an unbound table lacks.
  EXPECT_EQ(1u, media(unbound)->setReadSpeed(12));
  EXPECT_TRUE(filterLines().empty()) << join(filterLines());

  // Bound to a library that has only what the loader requires.
  Scripted minimal("required_only");
  Port port(*module, 4, "required_only");
  port.source->setLocalAddr(kClip, 0);
  ASSERT_EQ(14308u, port.source->readDataPacket(0));
  // This library has a journal of its own, separate from scripted(). Binding may already have
  // written to it, so its size is noted here and compared at the end.
  const std::size_t bound = minimal.journal().size();
  // One code for each kind of change: single step, pause, slower and faster.
  for (std::uint32_t code : {0u, 2u, 10u, 16u}) {
    log.clear();
    EXPECT_EQ(1u, media(port)->setReadSpeed(code)) << code;
    // Just the closing line of setReadSpeed is expected. The missing function adds no line from
    // the method that would have called it.
    EXPECT_EQ(Calls({tag(kSpeed, 4) + "set play speed " + std::to_string(code) + " failed."}),
              filterLines());
  }
  // Paused now (code 2 set it): resuming needs Resume, which is missing.
  log.clear();
  // Needed because the loop ended with code 16. The result is ignored: the loop has already shown
  // that it is 1, and a failed pause counts as paused all the same.
  media(port)->setReadSpeed(2);
  log.clear();
  EXPECT_EQ(1u, media(port)->setReadSpeed(12));
  EXPECT_EQ(Calls({tag(kSpeed, 4) + "pause play failed."}), filterLines());
  EXPECT_EQ(bound, minimal.journal().size()) << "no library call";
  // The default library must stay untouched too, as neither port was bound to it.
  EXPECT_TRUE(scripted().journal().empty());
}

// ---- Position ----

struct PositionCase {
  const char* name;
  std::int64_t total;
  std::int64_t played;
  std::uint32_t result;
  // Stays "keep" when the query fails, since the caller's string is written only on success.
  const char* text;  // what the string holds afterwards
};
void PrintTo(const PositionCase& c, std::ostream* os) { *os << c.name; }

class PositionTable : public ControlTest, public ::testing::WithParamInterface<PositionCase> {};

// The position is played * 100 / total in whole numbers: 999 of 1000 gives 99.9 and so "99". For
// 50000000 of 100000000 the product is 5000000000, which no longer fits 32 bits, so the
// calculation must be done in a wider type. A total of 0 has to be caught before the division.
TEST_P(PositionTable, IsPercentOfTheTotalTruncated) {
  const PositionCase& c = GetParam();
  scripted().setResult("GetTotalTime", c.total);
  scripted().setResult("GetPlayTime", c.played);
  Port port(*module, 3);
  startFile(port);
  std::string out = "keep";
  EXPECT_EQ(c.result, media(port)->getPlayPos(out));
  EXPECT_EQ(c.text, out);
  EXPECT_TRUE(filterLines().empty()) << "position queries log nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Values, PositionTable,
    ::testing::Values(PositionCase{"Quarter", 1000, 250, 0, "25"},
                      PositionCase{"TruncatedNotRounded", 1000, 999, 0, "99"},
                      PositionCase{"Start", 1000, 0, 0, "0"},
                      PositionCase{"End", 1000, 1000, 0, "100"},
                      PositionCase{"LongFileDoesNotOverflow", 100000000, 50000000, 0, "50"},
                      PositionCase{"LargestTime", 2147483647, 2147483647, 0, "100"},
                      PositionCase{"TotalUnknown", 0, 500, 1, "keep"}),
    [](const ::testing::TestParamInfo<PositionCase>& info) { return info.param.name; });

// The total is kept only once it is known. Keeping the unknown answer would leave the port without
// a position for good if the library learns the length late.
TEST_F(ControlTest, UnknownTotalIsAskedForAgainAtEveryCall) {
  scripted().setResult("GetPlayTime", 500);
  Port port(*module, 3);
  startFile(port);
  std::string out = "keep";
  EXPECT_EQ(1u, media(port)->getPlayPos(out));
  EXPECT_EQ(1u, media(port)->getPlayPos(out));
  // No GetPlayTime appears here: without a total the played time is of no use, and the query ends
  // early.
  EXPECT_EQ(Calls({"GetTotalTime(0)", "GetTotalTime(0)"}), newCalls());
  EXPECT_EQ("keep", out);

  // Once known it is kept: a later total is never asked for.
  scripted().setResult("GetTotalTime", 1000);
  EXPECT_EQ(0u, media(port)->getPlayPos(out));
  EXPECT_EQ("50", out);
  // With the new total the answer would be 500 * 100 / 2000 = 25. The "50" below shows that the
  // kept 1000 is still used.
  scripted().setResult("GetTotalTime", 2000);
  EXPECT_EQ(0u, media(port)->getPlayPos(out));
  EXPECT_EQ("50", out);
  EXPECT_EQ(Calls({"GetTotalTime(0)", "GetPlayTime(0)", "GetPlayTime(0)"}), newCalls());
  EXPECT_TRUE(filterLines().empty()) << "position queries log nothing";
}

// A position needs a running file, not just a bound library or an open file. Both earlier stages
// are tried, and both must leave the caller's string as it was.
TEST_F(ControlTest, PositionBeforePlayFailsAndLeavesTheStringAlone) {
  scripted().setResult("GetTotalTime", 1000);
  Port unbound(*module, 3);
  std::string out = "keep";
  EXPECT_EQ(1u, media(unbound)->getPlayPos(out));
  EXPECT_EQ("keep", out);

  // Bound and open, but play failed to start.
  scripted().setResult("Play", 0);
  Port opened(*module, 4);
  opened.source->setLocalAddr(kClip, 0);
  ASSERT_EQ(14308u, opened.source->readDataPacket(0));
  newCalls();
  EXPECT_EQ(1u, media(opened)->getPlayPos(out));
  EXPECT_EQ("keep", out);
  // The port knows by itself that play has not started, so it does not even ask for the total that
  // is scripted above.
  EXPECT_TRUE(newCalls().empty());

  // The total is always 100, whatever the port.
  EXPECT_EQ(0u, media(unbound)->getTotalPos(out));
  EXPECT_EQ("100", out);
}

TEST_F(ControlTest, PositionWithoutPlayTimeFunctionFails) {
  Scripted minimal("required_only");
  Port port(*module, 3, "required_only");
  port.source->setLocalAddr(kClip, 0);
  ASSERT_EQ(14308u, port.source->readDataPacket(0));
  log.clear();
  std::string out = "keep";
  EXPECT_EQ(1u, media(port)->getPlayPos(out));
  EXPECT_EQ("keep", out);
  // The answer is the one an unbound port gives, and it is silent. Play has not started here
  // either, so the missing function is found before the play state is looked at; the other way
  // round the result would be 1 with a log line.
  EXPECT_EQ(14411u, media(port)->jumpByTime("50"));
  EXPECT_TRUE(filterLines().empty()) << join(filterLines());
}

// ---- Seek ----

struct SeekCase {
  const char* name;
  std::int64_t total;
  // Percent as text, the way jumpByTime takes it.
  const char* value;
  std::int64_t time;    // what SetPlayTime is asked for
  std::string warning;  // level 3, code 1; empty for none
};
void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.name; }

class SeekTable : public ControlTest, public ::testing::WithParamInterface<SeekCase> {};

// The time is percent * total / 100, cut off to a whole number. Values outside 0 to 100 are moved
// to the nearer end with a warning, and the seek still returns 0.
TEST_P(SeekTable, SeeksToThePercentOfTheTotal) {
  const SeekCase& c = GetParam();
  scripted().setResult("GetTotalTime", c.total);
  Port port(*module, 3);
  startFile(port);
  std::string out;
  // Required before any seek: this query is what fetches and keeps the total, and jumpByTime
  // returns 1 without it.
  ASSERT_EQ(0u, media(port)->getPlayPos(out));
  newCalls();
  log.clear();

  EXPECT_EQ(0u, media(port)->jumpByTime(c.value));
  // SetPlayTime is the only call, so the seek works from the kept total and does not ask for it
  // again.
  EXPECT_EQ(Calls({"SetPlayTime(0," + std::to_string(c.time) + ")"}), newCalls());
  const std::string p = tag(kJump, 3);
  // Built in the order the log must have: the warning, if there is one, comes before the begin
  // line, whose time is the one already corrected.
  Calls lines;
  if (!c.warning.empty()) {
    lines.push_back(p + c.warning);
    expectLine(3, 1, p + c.warning);
  }
  lines.push_back(p + "ORVA_FILTER_SetPlayTime begin, jump time is " + std::to_string(c.time) +
                  ", file total time is " + std::to_string(c.total) + ".");
  lines.push_back(p + "ORVA_FILTER_SetPlayTime end.");
  EXPECT_EQ(lines, filterLines());
}

// For 50 percent of 999 the exact time is 499.5, which becomes 499. For 75 percent of 100000000
// the product is 7500000000, beyond 32 bits, although the resulting time fits well.
INSTANTIATE_TEST_SUITE_P(
    Values, SeekTable,
    ::testing::Values(SeekCase{"Third", 1000, "33", 330, ""}, SeekCase{"Head", 1000, "0", 0, ""},
                      SeekCase{"Tail", 1000, "100", 1000, ""},
                      SeekCase{"TruncatedTime", 999, "50", 499, ""},
                      SeekCase{"BelowZeroGoesToTheHead", 1000, "-5", 0,
                               "jump value -5 is less than value 0, jump to head."},
                      SeekCase{"AboveHundredGoesToTheTail", 1000, "150", 1000,
                               "jump value 150 is larger than total value 100, jump to tail."},
                      SeekCase{"LongFileDoesNotOverflow", 100000000, "75", 75000000, ""},
                      SeekCase{"LargestTotal", 2147483647, "100", 2147483647, ""}),
    [](const ::testing::TestParamInfo<SeekCase>& info) { return info.param.name; });

// Takes one port through both refusals in the order they are checked: first play not started, then
// total unknown. Each returns 1 with its own message.
TEST_F(ControlTest, SeekNeedsPlayAndAKnownTotal) {
  scripted().setResult("GetTotalTime", 1000);
  // Refuses only the first Play. The second read repeats the play step on the same port and
  // succeeds, which leads to the case of a playing file without a known total.
  scripted().queueResult("Play", 0);
  Port port(*module, 3);
  port.source->setLocalAddr(kClip, 0);
  ASSERT_EQ(14308u, port.source->readDataPacket(0));
  newCalls();
  EXPECT_EQ(1u, media(port)->jumpByTime("50"));
  expectLine(4, 1, tag(kJump, 3) + "file play not start.");

  // Playing, but no position was asked for yet: the total is not known.
  ASSERT_EQ(14316u, port.source->readDataPacket(0));
  newCalls();
  EXPECT_EQ(1u, media(port)->jumpByTime("50"));
  expectLine(4, 1, tag(kJump, 3) + "not get file total time.");
  EXPECT_TRUE(newCalls().empty()) << "the seek does not ask for the total itself";
}

// The time asked for is 40 percent of 1000, so 400. The error is fetched right after the refused
// call and ends up in the log line.
TEST_F(ControlTest, RefusedSeekReturns14411WithTheLibrarysError) {
  scripted().setResult("GetTotalTime", 1000);
  scripted().setResult("GetLastErr", 9);
  scripted().setResult("SetPlayTime", 0);
  Port port(*module, 3);
  startFile(port);
  std::string out;
  ASSERT_EQ(0u, media(port)->getPlayPos(out));
  newCalls();
  EXPECT_EQ(14411u, media(port)->jumpByTime("40"));
  EXPECT_EQ(Calls({"SetPlayTime(0,400)", "GetLastErr()"}), newCalls());
  expectLine(4, 14411, tag(kJump, 3) + "ORVA_FILTER_SetPlayTime failed, error code is 9.");
}

// Shares its result with a refused seek, so the caller can't tell the two apart by the code. Only
// the refused one leaves a log line.
TEST_F(ControlTest, SeekOnAnUnboundPortReturns14411Silently) {
  Port port(*module, 3);
  log.clear();
  EXPECT_EQ(14411u, media(port)->jumpByTime("50"));
  EXPECT_TRUE(filterLines().empty()) << join(filterLines());
}

}  // namespace
}  // namespace qvtest
