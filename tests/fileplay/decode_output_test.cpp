// Decoded video: frames the library decodes reach the host's callback on
// the library's thread, rearranged into the host's record; frames that
// cannot be delivered are dropped with a line.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include "../windows/win_dlfcn.h"
#else
#include <dlfcn.h>
#endif

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fileplay_fixture.h"
#include "host/orva_interface.h"

namespace qvtest {
namespace {

using Calls = std::vector<std::string>;

// Each test registers host callbacks on a port, then pushes frames in, either through the scripted
// library's own delivery or through a probe library driven by hand. Both receivers append what
// they were given to one mutex-guarded list, and the test reads that list back as a copy. The list
// and the probe outlive a single test, so SetUp clears both before each one. The probe is used
// where a frame must arrive although the host has switched its callback off.
const char kProbeTag[] = "fileplay_probe";

struct Delivery {
  char receiver;
  std::uint32_t port;
  // Stays empty when the receiver was handed a null frame, so that case differs from a frame of 14
  // zeros.
  std::vector<QvFrameWord> words;
  QvUserValue user;
  std::uint32_t reserved;
  std::thread::id thread;
};

// Receivers run on the delivering thread while the test thread reads, so each access to the list
// takes this lock.
std::mutex g_mutex;
std::vector<Delivery> g_deliveries;

// The callback is a plain function pointer and carries no state, so each letter instantiates a
// separate function. That letter is how a test tells which registration a frame went to.
template <char Receiver>
void QV_STDCALL receive(std::uint32_t port, const tagDecodeVideoFrame* frame, QvUserValue user,
                        std::uint32_t reserved) {
  Delivery d{Receiver, port, {}, user, reserved, std::this_thread::get_id()};
  // The words are copied because the frame is only lent for the call; the probe, for one, passes a
  // local that is gone once it returns.
  if (frame != nullptr) d.words.assign(frame->word, frame->word + 14);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_deliveries.push_back(d);
}
const QvDecodeVideoCallback kHostA = &receive<'A'>;
const QvDecodeVideoCallback kHostB = &receive<'B'>;

std::vector<Delivery> deliveries() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_deliveries;
}

// Each word is 100 plus its index, which makes its position in the host's record easy to trace.
const std::uintptr_t kLibraryFrame[ORVA_VIDEO_FRAME_WORDS] = {100, 101, 102, 103, 104, 105,
                                                              106, 107, 108, 109, 110};
// Library words 0 to 2 and 4 to 6 keep their index, and word 10 (110) moves to index 12. Words 3,
// 7, 8 and 9 do not appear, index 10 is the constant 1, and the remaining places are 0.
const std::vector<QvFrameWord> kHostFrame = {100, 101, 102, 0, 104, 105, 106,
                                             0,   0,   0,   1, 0,   110, 0};

// The adapter's address: the user value it registers with the library.
QvUserValue adapterOf(Port& port) {
  // Casting to void* with dynamic_cast gives the start of the complete object. The address of the
  // interface subobject could differ from it under multiple inheritance, and the journal
  // comparison would then fail.
  return reinterpret_cast<QvUserValue>(dynamic_cast<void*>(port.source));
}
std::string hex(QvUserValue value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, value);
  return text;
}

// The probe library delivers through the last callback it was given, with
// whatever frame pointer and user value the test names.
class Probe {
 public:
  Probe() : m_library(kProbeTag) {
    // The kept callback is a global inside the probe library, so the test must reach the same
    // loaded copy that the adapter registers with.
    m_handle = dlopen(libraryPath(kProbeTag).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) throw std::runtime_error(dlerror());
    m_deliver = reinterpret_cast<DeliverFn>(dlsym(m_handle, "fileplay_probe_deliver"));
    m_forget = reinterpret_cast<ForgetFn>(dlsym(m_handle, "fileplay_probe_forget"));
    if (m_deliver == nullptr || m_forget == nullptr) throw std::runtime_error("probe symbols");
  }
  ~Probe() { dlclose(m_handle); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  void reset() {
    m_library.reset();
    // The probe ignores a null registration, so only this call removes a callback left by an
    // earlier test.
    m_forget();
  }
  // Returns -1 when no callback is kept. Otherwise it returns 0 after the delivering thread has
  // been joined, so the list can be read straight away.
  int deliver(const std::uintptr_t* words, std::uintptr_t user) { return m_deliver(words, user); }

 private:
  using DeliverFn = int (*)(const std::uintptr_t*, std::uintptr_t);
  using ForgetFn = void (*)();
  Scripted m_library;
  void* m_handle = nullptr;
  DeliverFn m_deliver = nullptr;
  ForgetFn m_forget = nullptr;
};

class DecodeOutputTest : public FilePlayTest {
 protected:
  static Probe& probe() {
    // Built on first use and shared by the tests of these suites, which is why SetUp has to reset
    // it.
    static Probe instance;
    return instance;
  }
  void SetUp() override {
    FilePlayTest::SetUp();
    probe().reset();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_deliveries.clear();
  }
  CIDecodeDataOutput* output(Port& port) { return port.as<CIDecodeDataOutput>(); }
};

TEST_F(DecodeOutputTest, FrameReachesTheHostRearrangedOnTheLibrarysThread) {
  // Library port 5 differs from host port 3, so a mix-up of the two would show in the delivery.
  scripted().setResult("GetPort", 5);
  Port port(*module, 3);
  startFile(port);
  EXPECT_EQ(0u, output(port)->setOutputDecodeVideoData(kHostA, 0xABCD));
  // The library is given the adapter's address as user value, not 0xABCD. The adapter keeps the
  // host's value and hands it over with each frame, as checked below.
  EXPECT_EQ(Calls({"SetDecVideoCallBack(5,set," + hex(adapterOf(port)) + ")"}), newCalls());

  ASSERT_EQ(0, scripted().deliverFrame(5, kLibraryFrame));
  const std::vector<Delivery> got = deliveries();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ('A', got[0].receiver);
  EXPECT_EQ(3u, got[0].port) << "the host's port, not the library's";
  EXPECT_EQ(kHostFrame, got[0].words);
  EXPECT_EQ(0xABCDu, got[0].user);
  EXPECT_EQ(0u, got[0].reserved);
  EXPECT_NE(std::this_thread::get_id(), got[0].thread);
}

TEST_F(DecodeOutputTest, NullHostCallbackPassesNullToTheLibrary) {
  Port port(*module, 3);
  startFile(port);
  ASSERT_EQ(0u, output(port)->setOutputDecodeVideoData(kHostA, 1));
  // Drops the first registration from the journal, so the next check sees only the null one.
  newCalls();
  EXPECT_EQ(0u, output(port)->setOutputDecodeVideoData(nullptr, 9));
  EXPECT_EQ(Calls({"SetDecVideoCallBack(0,null," + hex(adapterOf(port)) + ")"}), newCalls());
  EXPECT_EQ(-1, scripted().deliverFrame(0, kLibraryFrame)) << "the library stopped the frames";
  EXPECT_TRUE(deliveries().empty());
}

// The same code, 14718, covers a port that has bound no library yet and a port whose library lacks
// the function. Neither case logs an adapter line or, for the unbound port, calls the library.
TEST_F(DecodeOutputTest, RegistrationNeedsABoundLibraryWithTheFunction) {
  Port unbound(*module, 3);
  EXPECT_EQ(14718u, output(unbound)->setOutputDecodeVideoData(kHostA, 1));
  EXPECT_TRUE(scripted().journal().empty());

  Scripted lacking("no_decvideo");
  Port port(*module, 4, "no_decvideo");
  startFile(port);
  EXPECT_EQ(14718u, output(port)->setOutputDecodeVideoData(kHostA, 1));
  EXPECT_TRUE(filterLines().empty()) << join(filterLines());
}

TEST_F(DecodeOutputTest, RefusedRegistrationReturns0AndStoresTheNewCallback) {
  scripted().setResult("GetLastErr", 12);
  Port port(*module, 3);
  startFile(port);
  ASSERT_EQ(0u, output(port)->setOutputDecodeVideoData(kHostA, 1));
  // Set only after A was accepted, so the library already holds a callback for port 0. The result
  // stays in force and also refuses the second port below.
  scripted().setResult("SetDecVideoCallBack", 0);
  log.clear();
  EXPECT_EQ(0u, output(port)->setOutputDecodeVideoData(kHostB, 0x77));
  expectLine(4, 1,
             tag("COrvaFilter::setOutputDecodeVideoData", 3) +
                 "ORVA_FILTER_SetDecVideoCallBack failed, error code is 12.");

  // The library kept its earlier registration; the frames go to B now.
  ASSERT_EQ(0, scripted().deliverFrame(0, kLibraryFrame));
  const std::vector<Delivery> got = deliveries();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ('B', got[0].receiver);
  EXPECT_EQ(0x77u, got[0].user);

  // A port whose only registration was refused receives nothing.
  Port other(*module, 4);
  startFile(other);
  // The call returns 0 to the host even though the library refused it. This port got library port
  // 1, where no callback was ever accepted, so the delivery gives -1.
  EXPECT_EQ(0u, output(other)->setOutputDecodeVideoData(kHostA, 2));
  EXPECT_EQ(-1, scripted().deliverFrame(1, kLibraryFrame));
}

// Frames the library still delivers that cannot reach a host callback.
enum class UserIs { Adapter, Null, UnregisteredAdapter };

struct DropCase {
  const char* name;
  bool nullFrame;
  UserIs user;
  std::string line;  // level 4, code 2
};
// Lets the test framework print the case's name in place of its raw bytes.
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class DroppedFrame : public DecodeOutputTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(DroppedFrame, IsLoggedAndNeverReachesTheHost) {
  const DropCase& c = GetParam();
  Port port(*module, 3, kProbeTag);
  startFile(port);
  // Never reads a packet, so it stays unbound, yet its adapter address is a valid user value for
  // the probe.
  Port unregistered(*module, 4, kProbeTag);
  // Before binding: refused, and nothing is kept.
  ASSERT_EQ(14718u, output(unregistered)->setOutputDecodeVideoData(kHostB, 5));
  // Gives the probe a callback to keep; without it, deliver would return -1 and no drop would be
  // exercised.
  ASSERT_EQ(0u, output(port)->setOutputDecodeVideoData(kHostA, 1));
  // The host switches its callback off; the library keeps delivering.
  ASSERT_EQ(0u, output(port)->setOutputDecodeVideoData(nullptr, 1));
  log.clear();

  const QvUserValue user = c.user == UserIs::Adapter ? adapterOf(port)
                           : c.user == UserIs::Null  ? 0
                                                     : adapterOf(unregistered);
  // The 0 shows that the adapter's callback really was called, so an empty list means the frame
  // was dropped.
  ASSERT_EQ(0, probe().deliver(c.nullFrame ? nullptr : kLibraryFrame, user));
  EXPECT_TRUE(deliveries().empty());
  // Compares the whole list, so a second adapter line for one dropped frame would fail too.
  EXPECT_EQ(Calls({c.line}), filterLines());
  expectLine(4, 2, c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DroppedFrame,
    ::testing::Values(
        DropCase{"LateFrameAfterTheCallbackWasRemoved", false, UserIs::Adapter,
                 "[COrvaFilter::outputDecodeData] [PortID: 3] invalid param."},
        DropCase{"AdapterThatNeverRegistered", false, UserIs::UnregisteredAdapter,
                 "[COrvaFilter::outputDecodeData] [PortID: 4] invalid param."},
        DropCase{"NullFrame", true, UserIs::Adapter, "[decVideoDataCallback] invalid param1."},
        DropCase{"NullUser", false, UserIs::Null, "[decVideoDataCallback] invalid param2."}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return info.param.name; });

TEST_F(DecodeOutputTest, ProbeDeliversToAStillRegisteredHost) {
  // The probe itself must reach a host that is registered, or the drops
  // above would prove nothing.
  Port port(*module, 3, kProbeTag);
  startFile(port);
  ASSERT_EQ(0u, output(port)->setOutputDecodeVideoData(kHostA, 8));
  // Uses the same route as the drop cases, with the callback left in place; the 8 given at
  // registration must come back as the user value.
  ASSERT_EQ(0, probe().deliver(kLibraryFrame, adapterOf(port)));
  const std::vector<Delivery> got = deliveries();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(kHostFrame, got[0].words);
  EXPECT_EQ(8u, got[0].user);
}

}  // namespace
}  // namespace qvtest
