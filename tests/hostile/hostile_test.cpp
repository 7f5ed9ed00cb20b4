// Hostile input at every operation a host can call: null pointers, empty,
// huge and malformed values, format characters in strings, the extreme port
// numbers. Each row gives its documented result, makes exactly the library
// calls listed (none where none is listed), and writes no warning or error
// but the ones listed, whose text must show the input literally.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "reliability_fixture.h"
#include "reliability_support.h"

namespace qvtest {
namespace {

// prepare() hands this window to each port, so the journal shows it as 0x1234 in "Play(0,0x1234)";
// changing it means changing those expected strings too.
const QvWindowHandle kWnd = 0x1234;
// The four given bytes are followed by 184 zeros, so sizeof kPacket is 188 and an accepted packet
// is journaled as "InputData(0,188)".
const unsigned char kPacket[188] = {0x47, 0x40, 0x11, 0x10};
const char kFilterFile[] = "qv_orva_filter";

// How far prepare() takes a port before the row acts. Configured has only its window and no
// library bound yet; FilePlaying has opened a file and asked for the position once; StreamPlaying
// has parsed one packet.
enum class State { Configured, FilePlaying, StreamPlaying };

// One operation with everything it may leave behind. runRows() compares both lists whole and in
// order, so an empty list is a claim of its own: no library call, or no warning and no error.
struct Row {
  std::string name;
  State state;
  std::function<std::uint32_t(Port&)> call;
  std::uint32_t result;
  std::vector<std::string> calls;  // library journal, exactly
  // Warnings and errors (level 3 and up, any file), exactly; "{tag}" stands
  // for the port tag.
  std::vector<std::string> lines;
};

// Writes an address in lower case hex with a 0x prefix, to be matched against the journal. A null
// pointer would come out as 0x0, while the journal writes "null", so expected lines spell that
// case out.
std::string hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx",
                static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
  return buf;
}

// Puts the port tag in place of each "{tag}", so one table of rows serves several ports. The
// search goes on behind the inserted text: with "[PortID: 0]" inserted at 0 it resumes at 11, and
// a tag that held the key itself could not loop forever.
std::string replaceTag(std::string text, const std::string& tag) {
  const std::string key = "{tag}";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), tag);
    at += tag.size();
  }
  return text;
}

// Runs rows, each on a fresh module, library and port. runRows() calls restartRow(), opens the
// port, lets prepare() bring it into the row's state and drop the traces of that, makes the call,
// and compares result, journal and log before it releases the port.
class HostileTest : public qvrel::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    m_pictures = std::make_unique<qvrel::TempDir>("qvhostile");
  }
  // Reverses SetUp(): the picture directory goes first, while the base fixture is still up.
  void TearDown() override {
    m_pictures.reset();
    ModuleTest::TearDown();
  }

  // A fresh module and library for each row.
  void restartRow() {
    restart();
    // The seek rows are built on this total. With 1000 a text of "7" becomes SetPlayTime 70, and
    // the warnings name 100 as the largest value; another total would change the expected numbers
    // in SeekTexts.
    scripted().setResult("GetTotalTime", 1000);
    scripted().setResult("GetPlayTime", 250);
  }

  // Brings a configured port into the state and then empties journal and log, so that a row
  // answers only for its own call. The ASSERTs leave this function alone, not the test, which is
  // why runRows() looks for a fatal failure afterwards.
  void prepare(Port& port, State state) {
    port.render->setPlayWnd(kWnd, 0);
    if (state == State::FilePlaying) {
      port.source->setLocalAddr("/media/clip.mp4", 0);
      ASSERT_EQ(14316u, port.source->readDataPacket(0));
      std::string pos;
      // Only the file state does this. A stream port never learns a total here, and the last row
      // of SeekTexts relies on that to get "not get file total time".
      ASSERT_EQ(0u, port.as<CIMediaOperate>()->getPlayPos(pos));  // learns the total
    } else if (state == State::StreamPlaying) {
      std::int32_t out = 5;
      ASSERT_EQ(14607u, port.splitter->onceParse(CPacketData(kPacket, sizeof kPacket), &out, 0));
    }
    // The returned calls are dropped on purpose: taking them makes the next newCalls() start with
    // the row's own.
    newCalls();
    log.clear();
  }

  void runRows(const std::vector<Row>& rows, std::uint32_t number) {
    const std::string tag = "[PortID: " + std::to_string(number) + "]";
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name + " on port " + std::to_string(number));
      // Must come before the Port is built, since the port takes the module that is current at
      // that moment. The port of the previous row is already destroyed by then.
      restartRow();
      Port port(*module, number);
      prepare(port, row.state);
      // A port that did not reach its state would fail the row for the wrong reason, so the
      // remaining rows are given up as well.
      if (HasFatalFailure()) return;
      EXPECT_EQ(row.result, row.call(port));
      // Journal and log are read before release(), so whatever closing the port calls or logs does
      // not count against the row.
      std::vector<std::string> calls = newCalls();
      EXPECT_EQ(row.calls, calls) << join(calls);
      std::vector<std::string> lines;
      for (const QvLogRecord& r : log.records()) {
        // Progress lines have level 2 and are left out here; tests that care about them look them
        // up with log.has().
        if (r.level >= 3) lines.push_back(r.message);
      }
      std::vector<std::string> expected;
      for (const std::string& line : row.lines) expected.push_back(replaceTag(line, tag));
      EXPECT_EQ(expected, lines) << join(lines);
      EXPECT_EQ(0, port.release());
      // The release has to end the port altogether, so its number leads to no instance afterwards,
      // whatever the hostile call did before.
      EXPECT_EQ(nullptr, module->getMediaOperateInstance(number));
    }
  }

  std::string pictureDir() const { return m_pictures->path(); }

 private:
  std::unique_ptr<qvrel::TempDir> m_pictures;
};

// The length is only a claim and is not held against the size of the data: one row passes
// 4294967295 with the 188 bytes of kPacket. It works because the scripted library journals the
// length and nothing on the way reads that far.
std::uint32_t feed(Port& port, const unsigned char* data, std::uint32_t length, std::int32_t* out) {
  return port.splitter->onceParse(CPacketData(data, length), out, 0);
}

// Ports at both ends of the range.
const std::uint32_t kPorts[] = {0u, 4294967295u};

// The packet itself is judged before the state of the port: null data gives 14604 even where
// nothing was started. A stream packet on a file port returns 14607 just like an accepted one, so
// only the empty journal and the error line tell the two apart.
TEST_F(HostileTest, PacketsAndOutputPointers) {
  // Static, so the lambdas can take its address without a capture, and it still exists when
  // runRows() calls them.
  static std::int32_t out = 0;
  std::vector<Row> rows = {
      {"null out, good packet",
       State::StreamPlaying,
       [](Port& p) { return feed(p, kPacket, 188, nullptr); },
       14607,
       {"InputData(0,188)"},
       {}},
      {"null data",
       State::StreamPlaying,
       [](Port& p) { return feed(p, nullptr, 188, &out); },
       14604,
       {},
       {"[COrvaFilter::onceParse] {tag} packet data is invalid."}},
      {"zero length",
       State::StreamPlaying,
       [](Port& p) { return feed(p, kPacket, 0, &out); },
       14604,
       {},
       {"[COrvaFilter::onceParse] {tag} packet data is invalid."}},
      {"null data, zero length, null out, unstarted",
       State::Configured,
       [](Port& p) { return feed(p, nullptr, 0, nullptr); },
       14604,
       {},
       {"[COrvaFilter::onceParse] {tag} packet data is invalid."}},
      {"maximum length is passed on untouched",
       State::StreamPlaying,
       [](Port& p) { return feed(p, kPacket, 4294967295u, &out); },
       14607,
       {"InputData(0,4294967295)"},
       {}},
      {"stream packet on a file port",
       State::FilePlaying,
       [](Port& p) { return feed(p, kPacket, 188, nullptr); },
       14607,
       {},
       {"[COrvaFilter::onceParse] {tag} local ip is not empty, not for input data play mode."}},
      {"lost packets into null outputs",
       State::StreamPlaying,
       [](Port& p) { return p.as<CIGetSplitterInfo>()->getLostPacketRate(nullptr, nullptr); },
       15052,
       {},
       {}},
      {"lost packets, first output null",
       State::StreamPlaying,
       [](Port& p) {
         // The other output is a real variable, so that a check of just one pointer would show.
         // Its value is not looked at afterwards; the row holds the code 15052 and the silence of
         // journal and log.
         std::uint32_t second = 7;
         return p.as<CIGetSplitterInfo>()->getLostPacketRate(nullptr, &second);
       },
       15052,
       {},
       {}},
      {"lost packets, second output null",
       State::StreamPlaying,
       [](Port& p) {
         std::uint32_t first = 7;
         return p.as<CIGetSplitterInfo>()->getLostPacketRate(&first, nullptr);
       },
       15052,
       {},
       {}},
      {"splitter info A into null",
       State::Configured,
       [](Port& p) { return p.as<CIGetSplitterInfo>()->getSplitterInfoA(nullptr); },
       0,
       {},
       {}},
      {"splitter info B into null",
       State::Configured,
       [](Port& p) { return p.as<CIGetSplitterInfo>()->getSplitterInfoB(nullptr); },
       0,
       {},
       {}},
      {"splitter info C into nulls",
       State::StreamPlaying,
       [](Port& p) { return p.as<CIGetSplitterInfo>()->getSplitterInfoC(nullptr, nullptr); },
       0,
       {},
       {}},
      {"null source output when none is set",
       State::StreamPlaying,
       [](Port& p) { return p.as<CISourceMediaOutput>()->setOutputSourceMedia(nullptr, 0, 0); },
       0,
       {},
       {}},
      {"null run info callback",
       State::Configured,
       [](Port& p) { return p.as<CISetSplitterInfo>()->setSplitterRunInfoCB(nullptr); },
       2,
       {},
       {"[COrvaFilter::setSplitterRunInfoCB] {tag} invalid param."}},
      {"null decoded video callback before the library is bound",
       State::Configured,
       [](Port& p) { return p.as<CIDecodeDataOutput>()->setOutputDecodeVideoData(nullptr, 0); },
       14718,
       {},
       {}},
      {"null callbacks to the snapshot and record stops without a start",
       State::Configured,
       [](Port& p) {
         // Neither stop hands a result to the row, hence the constant 0. What is tested is that
         // both calls come back and leave their two error lines in this order.
         p.as<CISnatchPicture>()->stopSnatchSeries();
         p.as<CILocalRecord>()->stopLocalRecord();
         return 0u;
       },
       0,
       {},
       {"[COrvaFilter::stopSnatchSeries] {tag} has not started series snatch.",
        "[COrvaFilter::stopLocalRecord] {tag} has not started local record."}},
  };
  for (std::uint32_t number : kPorts) runRows(rows, number);
}

// Not a Row, because the expected call contains the address of the port's own object, which is
// known only once the port exists. On a port with no library bound the same call gives 14718
// instead.
TEST_F(HostileTest, NullDecodedVideoCallbackOnAPlayingPortReachesTheLibraryAsNull) {
  for (std::uint32_t number : kPorts) {
    SCOPED_TRACE(number);
    restartRow();
    Port port(*module, number);
    prepare(port, State::StreamPlaying);
    // A dynamic_cast to void* yields the start of the complete object. port.source points to one
    // interface within it and may hold another address, so comparing it directly could fail.
    const void* adapter = dynamic_cast<void*>(port.source);
    EXPECT_EQ(0u, port.as<CIDecodeDataOutput>()->setOutputDecodeVideoData(nullptr, 0));
    EXPECT_EQ(std::vector<std::string>{"SetDecVideoCallBack(0,null," + hex(adapter) + ")"},
              newCalls());
  }
}

// Every speed code of the 32-bit range that the host cannot mean is refused
// with one error line and no library call; the supported ones act.
TEST_F(HostileTest, SpeedCodesAcrossTheWholeRange) {
  // Neighbours of the supported codes, then the edges of the 16-bit, signed and unsigned ranges,
  // where a narrowing conversion could turn a wrong code into a valid one: 65536 cut to 16 bits
  // would be 0.
  std::vector<std::uint32_t> refused = {
      1,  3,   4,     5,     6,           7,           8,           9,          17,
      18, 100, 65535, 65536, 2147483647u, 2147483648u, 4294967294u, 4294967295u};
  // The fixed seed makes the drawn codes the same on each run with a given standard library, so a
  // failure can be repeated.
  std::mt19937 rng(20240611);
  // Starts at 17 because 16 is the highest supported code; a lower bound could draw a code that
  // acts and break the row.
  std::uniform_int_distribution<std::uint32_t> any(17, 4294967295u);
  for (int i = 0; i < 12; ++i) refused.push_back(any(rng));

  std::vector<Row> rows;
  for (std::uint32_t code : refused) {
    // The log prints the code as a signed number, hence the cast in the expected text: 4294967295
    // appears as -1 and 2147483648 as -2147483648.
    rows.push_back({"speed " + std::to_string(code),
                    State::FilePlaying,
                    [code](Port& p) { return p.as<CIMediaOperate>()->setReadSpeed(code); },
                    1,
                    {},
                    {"[COrvaFilter::setReadSpeed] {tag} play speed " +
                     std::to_string(static_cast<int>(code)) + " not supported."}});
  }
  struct Supported {
    std::uint32_t code;
    std::vector<std::string> calls;
  };
  const std::string play = "Play(0,0x1234)";
  // Play comes first to return to normal speed, then one call follows per step away from 12: 11
  // takes one SlowPlay, 10 two, 13 one FastPlay and 16 four. Code 12 itself calls nothing, as the
  // prepared port already plays at normal speed.
  const Supported supported[] = {
      {0, {"OneByOne(0)"}},
      {2, {"Pause(0)"}},
      {10, {play, "SlowPlay(0)", "SlowPlay(0)"}},
      {11, {play, "SlowPlay(0)"}},
      {12, {}},
      {13, {play, "FastPlay(0)"}},
      {16, {play, "FastPlay(0)", "FastPlay(0)", "FastPlay(0)", "FastPlay(0)"}},
  };
  for (const Supported& s : supported) {
    const std::uint32_t code = s.code;
    rows.push_back({"speed " + std::to_string(code),
                    State::FilePlaying,
                    [code](Port& p) { return p.as<CIMediaOperate>()->setReadSpeed(code); },
                    0,
                    s.calls,
                    {}});
  }
  // Before the library is bound nothing can be called.
  rows.push_back({"speed 13 unbound",
                  State::Configured,
                  [](Port& p) { return p.as<CIMediaOperate>()->setReadSpeed(13); },
                  1,
                  {},
                  {"[COrvaFilter::setReadSpeed] {tag} set play speed 13 failed."}});
  for (std::uint32_t number : kPorts) runRows(rows, number);
}

// The text is read as a decimal number: leading blanks and a sign count, reading stops at the
// first other character, and no digits mean 0. So "50abc" is 50 and "0x10" is 0. The value is then
// held between 0 and 100 and scaled to the total, 50 giving 500.
TEST_F(HostileTest, SeekTexts) {
  const std::string digits64k(64 * 1024, '9');
  const std::string head = "[COrvaFilter::jumpByTime] {tag} jump value ";
  // The time is what SetPlayTime must receive after clamping and scaling; an empty warning means
  // that the log must stay silent.
  struct Seek {
    std::string text;
    std::int32_t time;
    std::string warning;
  };
  // 4294967396 is 2^32 + 100. Cut to 32 bits it would be 100, a valid value with the same jump to
  // 1000, so only the expected warning proves that the whole number was kept. Numbers too long for
  // a long appear in the warning as LONG_MAX or LONG_MIN.
  const std::vector<Seek> seeks = {
      {"", 0, ""},
      {"abc", 0, ""},
      {"%n%s%x", 0, ""},
      {"0x10", 0, ""},
      {"50abc", 500, ""},
      {" 7", 70, ""},
      {"+8", 80, ""},
      {"-5", 0, head + "-5 is less than value 0, jump to head."},
      {"150", 1000, head + "150 is larger than total value 100, jump to tail."},
      {"99999999999999999999", 1000,
       head + std::to_string(LONG_MAX) + " is larger than total value 100, jump to tail."},
      {"-99999999999999999999", 0,
       head + std::to_string(LONG_MIN) + " is less than value 0, jump to head."},
      {"4294967396", 1000, head + "4294967396 is larger than total value 100, jump to tail."},
      {digits64k, 1000,
       head + std::to_string(LONG_MAX) + " is larger than total value 100, jump to tail."},
  };
  std::vector<Row> rows;
  for (const Seek& s : seeks) {
    std::vector<std::string> lines;
    if (!s.warning.empty()) lines.push_back(s.warning);
    const std::string text = s.text;
    // The name goes into the failure trace, so only the first 24 characters of the 64 KiB text are
    // used.
    rows.push_back({"seek '" + s.text.substr(0, 24) + "'",
                    State::FilePlaying,
                    [text](Port& p) { return p.as<CIMediaOperate>()->jumpByTime(text); },
                    0,
                    {"SetPlayTime(0," + std::to_string(s.time) + ")"},
                    lines});
  }
  rows.push_back({"seek before the library is bound",
                  State::Configured,
                  [](Port& p) { return p.as<CIMediaOperate>()->jumpByTime("50"); },
                  14411,
                  {},
                  {}});
  rows.push_back({"seek on a stream whose total is unknown",
                  State::StreamPlaying,
                  [](Port& p) { return p.as<CIMediaOperate>()->jumpByTime("-99999"); },
                  1,
                  {},
                  {"[COrvaFilter::jumpByTime] {tag} not get file total time."}});
  for (std::uint32_t number : kPorts) runRows(rows, number);
}

TEST_F(HostileTest, PicturePaths) {
  const std::string dir = pictureDir();
  // The doubled percent sign must arrive doubled. If the path were ever used as a format string,
  // "%%" would shrink to "%" and the journal line would differ.
  const std::string formats = dir + "/%n%s%x%d/%p%%.jpg";
  // A single directory name of 65536 characters is longer than common file systems allow, so
  // creating it fails. The row expects 10421 and no Snatch call after that.
  const std::string longDir = dir + "/" + std::string(64 * 1024, 'd');
  const std::string longPath = longDir + "/p.jpg";
  const std::string backslashes = dir + "\\sub\\%s.bmp";
  // A refused picture leaves two error lines, the reason first and then the general one from
  // snatchOnce. In the journal the last argument of Snatch is the format: 1 for JPEG and 0 for
  // BMP.
  std::vector<Row> rows = {
      {"no separator",
       State::StreamPlaying,
       [](Port& p) { return p.as<CISnatchPicture>()->snatchOnce("picture.jpg", QV_PICTURE_JPEG); },
       14501,
       {},
       {"[catchSnatchPicture] {tag} file path is wrong.",
        "[COrvaFilter::snatchOnce] {tag} snatch action failed"}},
      {"empty path",
       State::StreamPlaying,
       [](Port& p) { return p.as<CISnatchPicture>()->snatchOnce("", QV_PICTURE_BMP); },
       14501,
       {},
       {"[catchSnatchPicture] {tag} file path is wrong.",
        "[COrvaFilter::snatchOnce] {tag} snatch action failed"}},
      {"format characters",
       State::StreamPlaying,
       [formats](Port& p) { return p.as<CISnatchPicture>()->snatchOnce(formats, QV_PICTURE_JPEG); },
       0,
       {"Snatch(0," + formats + ",1)"},
       {}},
      {"backslashes",
       State::StreamPlaying,
       [backslashes](Port& p) {
         return p.as<CISnatchPicture>()->snatchOnce(backslashes, QV_PICTURE_BMP);
       },
       0,
       {"Snatch(0," + backslashes + ",0)"},
       {}},
      {"unknown format",
       State::StreamPlaying,
       [formats](Port& p) {
         // The path is the one accepted above, so the format is the only thing that can be refused
         // here.
         return p.as<CISnatchPicture>()->snatchOnce(formats, static_cast<tagPictureFormat>(-7));
       },
       14954,
       {},
       {"[catchSnatchPicture] {tag} picture format not support, picture format is -7.",
        "[COrvaFilter::snatchOnce] {tag} snatch action failed"}},
      {"64 KiB directory",
       State::StreamPlaying,
       [longPath](Port& p) {
         return p.as<CISnatchPicture>()->snatchOnce(longPath, QV_PICTURE_BMP);
       },
       10421,
       {},
       {"[catchSnatchPicture] {tag} failed to create diretory " + longDir + ".",
        "[COrvaFilter::snatchOnce] {tag} snatch action failed"}},
      {"series with a format path and a zero interval",
       State::StreamPlaying,
       [formats](Port& p) {
         // The last argument limits the series to one picture, so the count waited for below
         // cannot run past 1 even with an interval of zero.
         const std::uint32_t r =
             p.as<CISnatchPicture>()->startSnatchSeries(formats, QV_PICTURE_JPEG, 0, 1);
         // The first picture is taken at once on the series' thread.
         EXPECT_TRUE(qvrel::waitUntil([] { return scripted().callCount("Snatch") == 1; }));
         // Stopped only after the picture was seen; stopping earlier could leave the journal
         // without its Snatch line. No error line is expected, so a series that has taken its last
         // picture still counts as started.
         p.as<CISnatchPicture>()->stopSnatchSeries();
         return r;
       },
       0,
       {"Snatch(0," + formats + ",1)"},
       {}},
  };
  for (std::uint32_t number : kPorts) runRows(rows, number);
}

TEST_F(HostileTest, RecordFileAndLibraryPaths) {
  const std::string formats = "/tmp/qv%n%s%x/rec%d.ts";
  const std::string longPath = "/tmp/" + std::string(64 * 1024, 'r');
  const std::string noSeparator = "clip%s.mp4";
  const std::string fileLine = "[COrvaFilter::readDataPacket] {tag} ";
  std::vector<Row> rows = {
      {"record path with format characters and suffix",
       State::StreamPlaying,
       [formats](Port& p) {
         std::string suffix;
         // With 1 as the fourth argument the path gets the library's tag appended, here
         // ".scripted"; the next row passes 0 and its path stays as given.
         p.as<CILocalRecord>()->startLocalRecord(0, formats, 0, 1, suffix);
         return feed(p, kPacket, 188, nullptr);
       },
       14607,
       {"StartRecord(0," + formats + ".scripted)", "InputData(0,188)"},
       {}},
      {"record path of 64 KiB",
       State::StreamPlaying,
       [longPath](Port& p) {
         std::string suffix = "x";
         const std::uint32_t r = p.as<CILocalRecord>()->startLocalRecord(0, longPath, 0, 0, suffix);
         // Three checks in one number: 14607 results only if the start returned 0, the suffix was
         // emptied and the packet was accepted. A suffix still holding "x" would give 15607.
         return r + (suffix.empty() ? 0 : 1000) + feed(p, kPacket, 188, nullptr);
       },
       14607,
       // The journal keeps the first 1023 characters of a line.
       {("StartRecord(0," + longPath).substr(0, 1023), "InputData(0,188)"},
       {}},
      {"file path without separator and with format characters",
       State::Configured,
       [noSeparator](Port& p) {
         // A name without any separator is fine for playing, though the same kind of name is
         // refused for a picture. The port was only configured, so the journal also shows the
         // library being set up, from Init to SetVolume.
         p.source->setLocalAddr(noSeparator, 0);
         return p.source->readDataPacket(0);
       },
       14316,
       {"Init()", "GetPort()", "OpenFile(0," + noSeparator + ")", "Play(0,0x1234)",
        "SetVolume(0,0)"},
       {}},
      {"file path of 64 KiB",
       State::Configured,
       [longPath](Port& p) {
         p.source->setLocalAddr(longPath, 0);
         return p.source->readDataPacket(0);
       },
       14316,
       {"Init()", "GetPort()", ("OpenFile(0," + longPath).substr(0, 1023), "Play(0,0x1234)",
        "SetVolume(0,0)"},
       {}},
  };
  for (std::uint32_t number : kPorts) runRows(rows, number);

  // Progress lines carry the path literally, also its format characters
  // and all of a 64 KiB path.
  for (const std::string& path : {noSeparator, longPath}) {
    restartRow();
    Port port(*module, 4294967295u);
    prepare(port, State::Configured);
    port.source->setLocalAddr(path, 0);
    EXPECT_EQ(14316u, port.source->readDataPacket(0));
    EXPECT_TRUE(
        log.has(2, 0, kFilterFile,
                replaceTag(fileLine + "ORVA_FILTER_OpenFile begin. file name is " + path + ".",
                           "[PortID: 4294967295]")))
        << join(log.messages()).substr(0, 2000);
  }
}

// Each templet names a library that cannot be loaded. Setting it only logs the path; the failure
// comes with the first packet, which returns 14308, resets the output and calls nothing.
TEST_F(HostileTest, TempletFieldsWithFormatCharactersAndHugeNames) {
  struct Templet {
    std::string tag, base, dll;
  };
  const std::vector<Templet> templets = {
      {"%n%s%x", "/nonexistent%n%s/", "lib%s.so"},
      {"", "", ""},
      {"tag", "/nonexistent/", std::string(64 * 1024, 'L')},
      {std::string(64 * 1024, 'T'), "%p", "x.so"},
  };
  for (const Templet& t : templets) {
    SCOPED_TRACE(t.tag.substr(0, 16));
    restartRow();
    Port port(*module, 0);
    // Starts from a working templet and replaces three fields, so the load can fail only because
    // of them.
    CTempletFilterInfo info = templet("scripted");
    info.decoderTag = t.tag;
    info.basePath = t.base;
    info.dllName = t.dll;
    log.clear();
    port.as<CISetTempletFilterInfo>()->setTempletFilterInfo(info);
    // The parts are joined as they are, with no separator added after the base: "%p" gives
    // "%pThirdPart\orva\" and so on, and three empty fields still leave "ThirdPart\orva\\".
    const std::string path = t.base + "ThirdPart\\orva\\" + t.tag + "\\" + t.dll;
    EXPECT_TRUE(log.has(2, 0, kFilterFile,
                        "[COrvaFilter::setTempletFilterInfo] [PortID: 0] third part dll name " +
                            path + ", decodertag " + t.tag + "."));
    log.clear();
    // Any value but 0 will do; it shows that the failed parse really writes the output.
    std::int32_t out = 3;
    EXPECT_EQ(14308u, feed(port, kPacket, 188, &out));
    EXPECT_EQ(0, out);
    EXPECT_EQ(std::vector<std::string>{}, newCalls());
    EXPECT_TRUE(
        log.has(4, 1, kFilterFile,
                "[COrvaFilter::onceParse] [PortID: 0] failed to get interface for " + t.tag + "."))
        << join(log.messages()).substr(0, 2000);
    // Only this beginning is compared, since the rest is the system's own error text and differs
    // between platforms.
    const std::string loadLine =
        "[COrvaInterfaceMgr::getOrvaInterface] Error during load third dll file [" + path +
        "], system error is ";
    bool found = false;
    for (const QvLogRecord& r : log.records()) {
      found = found || (r.file == "qv_orva_interface" && r.level == 4 &&
                        r.message.compare(0, loadLine.size(), loadLine) == 0);
    }
    EXPECT_TRUE(found) << join(log.messages()).substr(0, 2000);
    // The code is the same 14316 that a started file play returns, so it does not by itself prove
    // that a file is playing.
    EXPECT_EQ(14316u, port.source->readDataPacket(0)) << "no file path: not file play";
  }
}

TEST_F(HostileTest, ExtremePortNumbersAreOrdinaryKeys) {
  // The values lie on both sides of the signed limit. A number handled as signed would show in the
  // log text, 2147483648 turning into -2147483648.
  for (std::uint32_t number : {0u, 1u, 2147483647u, 2147483648u, 4294967294u, 4294967295u}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(nullptr, module->getMediaOperateInstance(number));
    EXPECT_EQ(1, module->deleteRenderFilter(number));
    EXPECT_TRUE(log.has(4, 1, "common_filter_3rd_mgr",
                        "[CThirdAdapterFilterMgr::deleteRenderFilter] [PortID: " +
                            std::to_string(number) + "] not exist the render filter."));
    // The module keeps the filter under its number until deleteSourceFilter(), so the pointer must
    // not be used after that call.
    CISourceFilter* source = module->createSourceFilter(number, "%s%n");
    ASSERT_NE(nullptr, source);
    EXPECT_EQ("%s%n", source->getFilterName());
    EXPECT_EQ(dynamic_cast<CIMediaOperate*>(source), module->getMediaOperateInstance(number));
    EXPECT_EQ(0, module->deleteSourceFilter(number));
    EXPECT_EQ(nullptr, module->getMediaOperateInstance(number));
  }
  // Creating and deleting filters must not touch the playback library; the runs above show it
  // being set up only when playing starts.
  EXPECT_EQ(std::vector<std::string>{}, newCalls());
}

}  // namespace
}  // namespace qvtest
