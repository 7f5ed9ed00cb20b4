// Many host threads on many ports at once, for a bounded time, as a host
// drives the plug-in: each port's operations one at a time (a mutex per
// port), different ports concurrently, exports from any thread. Afterwards
// nothing may be left behind: no adapter, no library port, no open file or
// stream, no thread; and a hang ends in a failure with every thread's stack.
//
// QV_STRESS_SECONDS sets the length of the scripted run (default 10 s; the
// reference run takes a quarter of it); QV_STRESS_SEED repeats a run.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orva_sys.h"
#include "qv_test_support.h"
#include "reliability_support.h"

namespace {

using qvtest::PluginModule;
using qvtest::Scripted;

// Given to each create call; the kStubs operation expects getFilterName() to return the same text.
const char kFilterName[] = "stress";
// Loaded into the scripted library and expected back from a started port. The two differ, so
// swapped outputs would show.
const std::uint32_t kLost = 3;
const std::uint32_t kTotal = 100;
// The bytes after the first four are zero. packet() sends a prefix of 1 to 2048 bytes of it.
const unsigned char kBytes[2048] = {0x47, 0x40, 0x11, 0x10};

// Collects the first few broken expectations of the worker threads.
class Failures {
 public:
  // Counts each failure but stores only the first 40 texts, so 500 failures give a count of 500
  // and 40 lines. This keeps a badly broken run readable.
  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
    if (m_first.size() < 40) m_first.push_back(what);
  }
  std::size_t count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_count = 0;
    m_first.clear();
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string out;
    for (const std::string& line : m_first) out += line + "\n";
    return out;
  }

 private:
  mutable std::mutex m_mutex;
  std::size_t m_count = 0;
  std::vector<std::string> m_first;
};

// Shared by the workers and the library's callbacks; the test thread turns it into a gtest failure
// after the workers are joined.
Failures g_failures;

// The description is evaluated only on failure, so building strings costs nothing while checks
// hold. The loop wrapper makes the macro one statement, usable after an unbraced if. It does not
// leave the calling function: code that depends on the condition has to return by itself.
#define STRESS_CHECK(cond, what)                                                                   \
  do {                                                                                             \
    if (!(cond))                                                                                   \
      g_failures.add(std::string(__FILE__ ":") + std::to_string(__LINE__) + " " + #cond + " -- " + \
                     (what));                                                                      \
  } while (0)

// One host port. Everything but `number` and `filePort` is touched only by
// the thread holding `mutex`.
struct Slot {
  // Held across the plug-in calls for this port, not just around the fields, which is what makes
  // the port's operations run one at a time. It also makes a slot immovable, so the vector of
  // slots must never grow.
  std::mutex mutex;
  std::uint32_t number = 0;
  // Decides which call starts the port: readDataPacket for a file port, onceParse for a stream
  // port.
  bool filePort = false;
  // Each role pointer is non-null while the host holds that role. All held roles of a port must
  // lead to one and the same adapter object, which create() checks.
  CISourceFilter* source = nullptr;
  CISplitterFilter* splitter = nullptr;
  CIDecoderFilter* decoder = nullptr;
  CIRenderFilter* render = nullptr;
  bool started = false;        // a start sequence succeeded: the library is bound
  bool seriesPresent = false;  // a series object exists
  std::int32_t libPort = -1;   // library port of the frame registration, -1 none
  // Counts chunks fed, not bytes; packet() turns it into a byte offset. It is not reset for a new
  // adapter, so the stream goes on where it stopped.
  std::uint64_t streamOffset = 0;

  bool any() const { return source || splitter || decoder || render; }
  template <class I>
  I* as() const {
    // The dynamic_cast crosses from whichever role is held to another interface of the same
    // object, so an operation does not depend on which role the slot happens to have. With no role
    // held the result is null, and callers in apply() use it unchecked, so they need a slot that
    // holds a role.
    if (source) return dynamic_cast<I*>(source);
    if (splitter) return dynamic_cast<I*>(splitter);
    if (decoder) return dynamic_cast<I*>(decoder);
    return dynamic_cast<I*>(render);
  }
  // The adapter itself: the user value it registers with the library.
  void* object() const {
    // A dynamic_cast to void pointer gives the address of the complete object, which is the same
    // through every role. Comparing role pointers directly would not do, since each interface may
    // sit at a different offset.
    CISetTempletFilterInfo* any = as<CISetTempletFilterInfo>();
    return any != nullptr ? dynamic_cast<void*>(any) : nullptr;
  }
};

std::string tagOf(const Slot& slot) { return "port " + std::to_string(slot.number); }

// Host callbacks: each checks that it is called for the port it was
// registered for (the user or output value is the slot's index).
std::vector<Slot>* g_slots = nullptr;
// Atomic because callbacks for different ports can run at the same time, without a common lock.
std::atomic<std::uint64_t> g_framesReceived{0};
std::atomic<std::uint64_t> g_outputsReceived{0};
std::atomic<std::uint64_t> g_runInfos{0};

void QV_STDCALL onFrame(std::uint32_t port, const tagDecodeVideoFrame* frame, QvUserValue user,
                        std::uint32_t reserved) {
  g_framesReceived.fetch_add(1);
  STRESS_CHECK(user < g_slots->size(), "user value " + std::to_string(user));
  // The check above only records the failure; without this return the index would run past the
  // slots.
  if (user >= g_slots->size()) return;
  STRESS_CHECK(port == (*g_slots)[user].number, "frame for port " + std::to_string(port));
  STRESS_CHECK(reserved == 0, "fourth argument");
  // What frameWords() must look like on arrival: 100 to 102 and 104 to 106 keep their places, 110
  // moves to word 12, word 10 is always 1 and the rest are zero. The values 103 and 107 to 109
  // must not appear at all.
  const QvFrameWord expected[14] = {100, 101, 102, 0, 104, 105, 106, 0, 0, 0, 1, 0, 110, 0};
  STRESS_CHECK(frame != nullptr && std::equal(expected, expected + 14, frame->word),
               "frame record words");
}

// Real frames of the reference library: only the fixed words are known.
void QV_STDCALL onReferenceFrame(std::uint32_t port, const tagDecodeVideoFrame* frame,
                                 QvUserValue user, std::uint32_t reserved) {
  g_framesReceived.fetch_add(1);
  STRESS_CHECK(user < g_slots->size(), "user value " + std::to_string(user));
  if (user >= g_slots->size()) return;
  STRESS_CHECK(port == (*g_slots)[user].number, "frame for port " + std::to_string(port));
  STRESS_CHECK(reserved == 0, "fourth argument");
  STRESS_CHECK(frame != nullptr && frame->word[10] == 1 && frame->word[3] == 0 &&
                   frame->word[7] == 0 && frame->word[13] == 0,
               "frame record fixed words");
}

// The value is signed, so it is tested for being negative before it is used as an index.
// setOutputSourceMedia was given the slot's index for this.
void onOutput(std::uint32_t channel, const unsigned char* data, std::uint32_t length,
              std::uint32_t format, std::int32_t value, std::int32_t /*sequence*/) {
  g_outputsReceived.fetch_add(1);
  STRESS_CHECK(value >= 0 && static_cast<std::size_t>(value) < g_slots->size(), "output value");
  if (value < 0 || static_cast<std::size_t>(value) >= g_slots->size()) return;
  STRESS_CHECK(channel == (*g_slots)[value].number, "output channel " + std::to_string(channel));
  STRESS_CHECK(data != nullptr && length > 0 && format == 0, "output packet");
}

// This callback carries no slot index, so the port is searched by number. Reading the numbers
// without the slot locks is allowed because they do not change after makeSlots().
void onRunInfo(std::uint32_t channel, std::uint32_t code, QvUserValue value) {
  g_runInfos.fetch_add(1);
  bool known = false;
  for (const Slot& slot : *g_slots) known = known || slot.number == channel;
  STRESS_CHECK(known, "run info for unknown port " + std::to_string(channel));
  STRESS_CHECK(code == 16 || code == 17 || code == 19 || code == 20,
               "run info code " + std::to_string(code));
  STRESS_CHECK(value == 0, "run info value");
}

// Stands in for the pacing pause during a test: it costs no real time but still lets another
// thread run.
void noSleep(unsigned) { std::this_thread::yield(); }

// The tail of the scripted library's journal, read line by line from the
// end (the whole journal grows to many lines in a run).
class JournalTail {
 public:
  // RTLD_NOLOAD finds only a library that is already mapped, so the Scripted object must be
  // created first. If the library or a symbol is missing, the function pointers stay null and ok()
  // is false.
  explicit JournalTail(const std::string& path) {
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (m_handle == nullptr) return;
    m_size = reinterpret_cast<std::size_t (*)()>(dlsym(m_handle, "scripted_journal_size"));
    m_line = reinterpret_cast<int (*)(std::size_t, char*, std::size_t)>(
        dlsym(m_handle, "scripted_journal_line"));
  }
  ~JournalTail() {
    // Opening with RTLD_NOLOAD also takes a reference, which has to be given back or the library
    // would stay mapped.
    if (m_handle != nullptr) dlclose(m_handle);
  }
  bool ok() const { return m_size != nullptr && m_line != nullptr; }
  // The library port of the newest "SetDecVideoCallBack(N,set,0x<user>)" line.
  std::int32_t registeredPort(QvUserValue user) const {
    // Builds the end of the wanted line: user value 0x7f10 gives ",set,0x7f10)". Including the
    // comma and the bracket makes the whole value match, not just its last digits.
    char hex[32];
    std::snprintf(hex, sizeof hex, ",set,0x%lx)", static_cast<unsigned long>(user));
    const std::size_t n = m_size();
    char buf[256];
    // Goes from the newest line backwards, because an adapter's address can be used again by a
    // later one and only the latest registration counts. The size is read once, so lines added
    // meanwhile are ignored; the caller's own line is already there. After 200000 lines the search
    // gives up.
    for (std::size_t i = n; i > 0 && n - i < 200000; --i) {
      if (m_line(i - 1, buf, sizeof buf) < 0) continue;
      const std::string line(buf);
      // Both ends must match, and the length test keeps the subtraction from wrapping on short
      // lines. For example "SetDecVideoCallBack(12,set,0x7f10)" passes for user 0x7f10, and atoi
      // then reads 12 and stops at the comma.
      if (line.rfind("SetDecVideoCallBack(", 0) == 0 && line.size() > std::strlen(hex) &&
          line.compare(line.size() - std::strlen(hex), std::string::npos, hex) == 0) {
        return std::atoi(buf + std::strlen("SetDecVideoCallBack("));
      }
    }
    return -1;
  }

 private:
  void* m_handle = nullptr;
  std::size_t (*m_size)() = nullptr;
  int (*m_line)(std::size_t, char*, std::size_t) = nullptr;
};

// The order is that of kWeights, where each operation's weight stands at its enum position. A new
// operation needs a weight at the same place, before kOpCount.
enum Op {
  kCreate,
  kDelete,
  kPacket,
  kRead,
  kPlayPos,
  kTotalPos,
  kJump,
  kSpeed,
  kQuiet,
  kWindow,
  kRecordStart,
  kRecordStop,
  kSplitterInfo,
  kLostRate,
  kWave,
  kSeriesStart,
  kSeriesStop,
  kSnatch,
  kOutputSet,
  kOutputClear,
  kInputEnable,
  kRunInfo,
  kDecodedSet,
  kDecodedClear,
  kStubs,
  kOpCount
};

// Relative frequency of each operation.
const int kWeights[kOpCount] = {
    8, 5, 24, 8, 3, 2, 3, 4, 2, 1, 2, 2, 2, 2, 1, 2, 2, 2, 2, 1, 1, 1, 2, 1, 2,
};

// Filled in before the workers start and only read by them, so it needs no lock. The reference
// flag also selects looser expectations, because a real library may refuse calls that the scripted
// one must accept.
struct RunConfig {
  std::string tag;
  bool reference = false;
  std::string pictureDir;
  std::string mediaMp4;
  std::vector<unsigned char> streamData;  // bytes fed in chunks
};

// The workers add to these together, hence atomics. After the join they are the test's own view of
// the run, compared with the plug-in's log lines.
struct Totals {
  std::atomic<std::uint64_t> ops{0};
  std::atomic<std::uint64_t> adaptersCreated{0};
  std::atomic<std::uint64_t> adaptersDestroyed{0};
  std::atomic<std::uint64_t> expectedNotExist{0};
  std::atomic<std::uint64_t> framesDelivered{0};
};

class Driver {
 public:
  // One driver serves all workers, so it keeps no state of its own beyond these references; the
  // random generator lives in run(). The journal and the scripted library are null in the
  // reference run, and the code that uses them first checks the configuration.
  Driver(PluginModule& module, std::vector<Slot>& slots, const RunConfig& config, Totals& totals,
         const JournalTail* journal, Scripted* scripted)
      : m_module(module),
        m_slots(slots),
        m_config(config),
        m_totals(totals),
        m_journal(journal),
        m_scripted(scripted) {}

  // Each worker draws an operation and a slot, locks the slot and applies the operation. The
  // deadline is tested between operations, so a call already begun is completed.
  void run(unsigned seed, std::chrono::steady_clock::time_point end) {
    std::mt19937 rng(seed);
    // The weights add up to 85, so kPacket, with 24, is drawn in about 28 percent of the rounds.
    std::discrete_distribution<int> pick(std::begin(kWeights), std::end(kWeights));
    std::uniform_int_distribution<std::size_t> slotPick(0, m_slots.size() - 1);
    while (std::chrono::steady_clock::now() < end) {
      const Op op = static_cast<Op>(pick(rng));
      m_totals.ops.fetch_add(1, std::memory_order_relaxed);
      // The volume applies to the whole module, so it is set without any slot lock and can overlap
      // with operations on every port.
      if (op == kWave) {
        const std::uint32_t r = m_module.setAllWaveAudio(static_cast<std::int32_t>(rng() % 101));
        STRESS_CHECK(r == 0 || r == 1, "setAllWaveAudio " + std::to_string(r));
        continue;
      }
      const std::size_t index = slotPick(rng);
      Slot& slot = m_slots[index];
      std::lock_guard<std::mutex> lock(slot.mutex);
      // On an empty slot any operation but kDelete becomes a create, since the others need a role
      // to call through. kDelete goes on, to test deleting where no adapter exists.
      if (!slot.any() && op != kDelete) {
        create(slot, index, static_cast<int>(rng() % 4));
        continue;
      }
      apply(op, slot, index, rng);
      // A host's stream thread does not hold the port for long: give other
      // threads a chance at it.
      if ((rng() & 7) == 0) std::this_thread::yield();
    }
  }

  // Releases every role still held; the last delete destroys the adapter.
  void releaseAll() {
    // Meant to run after the workers are joined; a worker still running could create a role again
    // behind the loop.
    for (Slot& slot : m_slots) {
      std::lock_guard<std::mutex> lock(slot.mutex);
      for (int role = 0; role < 4; ++role) {
        if (held(slot, role)) remove(slot, role);
      }
    }
  }

 private:
  // Defines the role numbers used by create(), remove() and deleteOp(): 0 source, 1 splitter, 2
  // decoder, anything else render.
  static bool held(const Slot& slot, int role) {
    switch (role) {
      case 0:
        return slot.source != nullptr;
      case 1:
        return slot.splitter != nullptr;
      case 2:
        return slot.decoder != nullptr;
      default:
        return slot.render != nullptr;
    }
  }

  // Takes one role on the port; the first role also sets the new adapter up. Creating a role that
  // is already held must return the same object and adds no second hold: remove() expects a single
  // delete to release it.
  void create(Slot& slot, std::size_t index, int role) {
    const bool fresh = !slot.any();
    // Taken before the create call, because that call may overwrite the very pointer the object is
    // reached through.
    void* before = fresh ? nullptr : slot.object();
    if (fresh) {
      STRESS_CHECK(m_module.getMediaOperateInstance(slot.number) == nullptr,
                   tagOf(slot) + " has an adapter while the host holds no role");
    }
    switch (role) {
      case 0:
        slot.source = m_module.createSourceFilter(slot.number, kFilterName);
        break;
      case 1:
        slot.splitter = m_module.createSplitterFilter(slot.number, kFilterName);
        break;
      case 2:
        slot.decoder = m_module.createDecoderFilter(slot.number, kFilterName);
        break;
      default:
        slot.render = m_module.createRenderFilter(slot.number, kFilterName);
        break;
    }
    STRESS_CHECK(held(slot, role), tagOf(slot) + " create returned null");
    // If a first create failed there is no object, and the setup below would go through a null
    // pointer.
    if (!slot.any()) return;
    if (!fresh) {
      STRESS_CHECK(slot.object() == before, tagOf(slot) + " a second object for one port");
      return;
    }
    // Reached only for a new adapter. Whatever the slot remembered belonged to the previous one,
    // so the flags and library port start again.
    m_totals.adaptersCreated.fetch_add(1);
    slot.started = false;
    slot.seriesPresent = false;
    slot.libPort = -1;
    CISetTempletFilterInfo* templet = slot.as<CISetTempletFilterInfo>();
    templet->setTempletFilterInfo(m_config.reference ? qvrel::referenceTemplet()
                                                     : qvtest::templet(m_config.tag));
    // In the scripted run each file port gets its own name, such as /media/stress_3.mp4 for slot
    // 3; in the reference run all of them share one real clip.
    if (slot.filePort) {
      slot.as<CISourceFilter>()->setLocalAddr(
          m_config.reference ? m_config.mediaMp4
                             : "/media/stress_" + std::to_string(index) + ".mp4",
          0);
    }
    slot.as<CIRenderFilter>()->setPlayWnd(m_config.reference ? 0 : 0x1000 + index, 0);
  }

  // Must be called with the role held. The pointer is cleared whatever the delete returned, so the
  // slot shows what the host has given up. When the last role goes, the adapter must already be
  // gone from the registry as the call returns.
  void remove(Slot& slot, int role) {
    std::int32_t r = 0;
    switch (role) {
      case 0:
        r = m_module.deleteSourceFilter(slot.number);
        slot.source = nullptr;
        break;
      case 1:
        r = m_module.deleteSplitterFilter(slot.number);
        slot.splitter = nullptr;
        break;
      case 2:
        r = m_module.deleteDecoderFilter(slot.number);
        slot.decoder = nullptr;
        break;
      default:
        r = m_module.deleteRenderFilter(slot.number);
        slot.render = nullptr;
        break;
    }
    STRESS_CHECK(r == 0, tagOf(slot) + " delete of a held role gave " + std::to_string(r));
    if (!slot.any()) {
      m_totals.adaptersDestroyed.fetch_add(1);
      STRESS_CHECK(m_module.getMediaOperateInstance(slot.number) == nullptr,
                   tagOf(slot) + " adapter still registered after its last role");
    }
  }

  // Also deletes roles that are not held. With an adapter on the port this must be a harmless 0;
  // without one it must give 1. The second case is counted, because the test expects one "not
  // exist the" log line for each.
  void deleteOp(Slot& slot, int role) {
    if (held(slot, role)) {
      remove(slot, role);
      return;
    }
    std::int32_t r = 0;
    switch (role) {
      case 0:
        r = m_module.deleteSourceFilter(slot.number);
        break;
      case 1:
        r = m_module.deleteSplitterFilter(slot.number);
        break;
      case 2:
        r = m_module.deleteDecoderFilter(slot.number);
        break;
      default:
        r = m_module.deleteRenderFilter(slot.number);
        break;
    }
    if (slot.any()) {
      STRESS_CHECK(r == 0, tagOf(slot) + " delete of an unheld role gave " + std::to_string(r));
    } else {
      STRESS_CHECK(r == 1, tagOf(slot) + " delete without adapter gave " + std::to_string(r));
      m_totals.expectedNotExist.fetch_add(1);
    }
  }

  void packet(Slot& slot, std::mt19937& rng) {
    // A value onceParse would not leave by itself: finding 0 afterwards proves that the output was
    // written, even for a refused packet.
    std::int32_t out = -7;
    const unsigned char* data = kBytes;
    std::uint32_t length = 1 + rng() % sizeof kBytes;
    if (m_config.reference && !m_config.streamData.empty()) {
      // A chunk is 1316 bytes, and whole chunks are fed in a circle. With 10000 bytes there are 7
      // chunks, so count 8 gives 8 % 7 = 1 and offset 1316; the last 788 bytes are never sent. The
      // data must hold at least one chunk, since the number of chunks is the divisor.
      const std::size_t chunk = 188 * 7;
      const std::size_t at = slot.streamOffset % (m_config.streamData.size() / chunk) * chunk;
      data = m_config.streamData.data() + at;
      length = chunk;
      slot.streamOffset += 1;
    }
    // One packet in fifty is made empty. It must be refused with 14604, and it leaves the started
    // flag as it was.
    const bool invalid = (rng() % 50) == 0;
    if (invalid) length = 0;
    const std::uint32_t r =
        slot.as<CISplitterFilter>()->onceParse(CPacketData(data, length), &out, 0);
    STRESS_CHECK(out == 0, tagOf(slot) + " onceParse left out at " + std::to_string(out));
    if (invalid) {
      // A file port answers 14607 as well but is not started by packets, so the flag is set only
      // for stream ports. In the reference run a stream port may also answer 1, and then it does
      // not count as started.
      STRESS_CHECK(r == 14604, tagOf(slot) + " empty packet gave " + std::to_string(r));
    } else if (slot.filePort || !m_config.reference) {
      STRESS_CHECK(r == 14607, tagOf(slot) + " onceParse gave " + std::to_string(r));
      if (!slot.filePort) slot.started = true;
    } else {
      STRESS_CHECK(r == 14607 || r == 1, tagOf(slot) + " onceParse gave " + std::to_string(r));
      if (r == 14607) slot.started = true;
    }
  }

  // The counterpart of packet(): here the file ports get started. A stream port gives the same
  // 14316 without being started, and only a reference file port may answer 14308 instead.
  void read(Slot& slot) {
    const std::uint32_t r = slot.as<CISourceFilter>()->readDataPacket(0);
    if (!slot.filePort || !m_config.reference) {
      STRESS_CHECK(r == 14316, tagOf(slot) + " readDataPacket gave " + std::to_string(r));
      if (slot.filePort) slot.started = true;
    } else {
      STRESS_CHECK(r == 14316 || r == 14308, tagOf(slot) + " readDataPacket " + std::to_string(r));
      if (r == 14316) slot.started = true;
    }
  }

  // The caller holds the slot's mutex, and the slot holds a role unless the operation is kDelete.
  void apply(Op op, Slot& slot, std::size_t index, std::mt19937& rng) {
    // Slot 5 might get p5/s2.jpg: no two ports share a directory, and four names per port make
    // later pictures reuse earlier paths. The number is drawn for every operation, even where no
    // picture is taken, so moving it changes what a given seed runs.
    const std::string picture = m_config.pictureDir + "/p" + std::to_string(index) + "/s" +
                                std::to_string(rng() % 4) + ".jpg";
    switch (op) {
      case kCreate:
        create(slot, index, static_cast<int>(rng() % 4));
        break;
      case kDelete:
        deleteOp(slot, static_cast<int>(rng() % 4));
        break;
      case kPacket:
        packet(slot, rng);
        break;
      case kRead:
        read(slot);
        break;
      case kPlayPos: {
        // A failing call must leave the caller's string alone; the preset text shows whether it
        // did.
        std::string out = "keep";
        const std::uint32_t r = slot.as<CIMediaOperate>()->getPlayPos(out);
        if (m_config.reference) {
          STRESS_CHECK(r == 0 || (r == 1 && out == "keep"), tagOf(slot) + " getPlayPos");
        } else {
          // The scripted library reports play time 250 of a total of 1000, which makes 25 on the
          // scale of 100 that getTotalPos gives. That answer is accepted only from a started port.
          STRESS_CHECK((r == 0 && out == "25" && slot.started) || (r == 1 && out == "keep"),
                       tagOf(slot) + " getPlayPos " + std::to_string(r) + " " + out);
        }
        break;
      }
      case kTotalPos: {
        std::string out;
        STRESS_CHECK(slot.as<CIMediaOperate>()->getTotalPos(out) == 0 && out == "100",
                     tagOf(slot) + " getTotalPos");
        break;
      }
      case kJump: {
        // Mixes positions within the range with values below and above it, text that is no number
        // and an empty string. Only the set of possible results is checked, not which value gives
        // which.
        static const char* const kValues[] = {"0", "50", "-5", "150", "abc", "", "99"};
        const std::uint32_t r = slot.as<CIMediaOperate>()->jumpByTime(kValues[rng() % 7]);
        STRESS_CHECK(r == 0 || r == 1 || (r == 14411 && (m_config.reference || !slot.started)),
                     tagOf(slot) + " jumpByTime " + std::to_string(r));
        break;
      }
      case kSpeed: {
        // The last three codes are unsupported neighbours of the supported ones and must always
        // give 1. A supported code may also give 1, but not on a started port of the scripted run,
        // as checked below.
        static const std::uint32_t kCodes[] = {0, 2, 10, 11, 12, 13, 14, 15, 16, 1, 9, 17};
        const std::uint32_t code = kCodes[rng() % 12];
        const std::uint32_t r = slot.as<CIMediaOperate>()->setReadSpeed(code);
        const bool supported = code == 0 || code == 2 || (code >= 10 && code <= 16);
        STRESS_CHECK(
            supported ? (r == 0 || r == 1) : r == 1,
            tagOf(slot) + " setReadSpeed(" + std::to_string(code) + ") " + std::to_string(r));
        if (!m_config.reference && slot.started && supported) {
          STRESS_CHECK(r == 0, tagOf(slot) + " setReadSpeed on a bound port");
        }
        break;
      }
      case kQuiet: {
        const std::uint32_t r = slot.as<CISetDecoderInfo>()->setQuiet(static_cast<int>(rng() % 2));
        STRESS_CHECK(r == 0 || r == 15059, tagOf(slot) + " setQuiet " + std::to_string(r));
        // Checks both directions: a started port must accept the call and an unstarted one must
        // refuse it.
        if (!m_config.reference) STRESS_CHECK((r == 0) == slot.started, tagOf(slot) + " setQuiet");
        break;
      }
      case kWindow:
        STRESS_CHECK(slot.as<CIRenderFilter>()->setPlayWnd(m_config.reference ? 0 : rng(), 0) == 0,
                     tagOf(slot) + " setPlayWnd");
        break;
      case kRecordStart: {
        // The preset must be replaced on success: with the flag at 1 by the tag as an extension,
        // such as ".scripted", and with 0 by an empty string. After a refusal the string is not
        // checked.
        std::string suffix = "x";
        const std::int32_t add = static_cast<std::int32_t>(rng() % 2);
        const std::uint32_t r = slot.as<CILocalRecord>()->startLocalRecord(
            0, m_config.pictureDir + "/rec" + std::to_string(index) + ".ts", 0, add, suffix);
        STRESS_CHECK(r == 0 || r == 14610, tagOf(slot) + " startLocalRecord " + std::to_string(r));
        if (r == 0) {
          STRESS_CHECK(suffix == (add ? "." + m_config.tag : ""), tagOf(slot) + " suffix");
        }
        break;
      }
      case kRecordStop:
        slot.as<CILocalRecord>()->stopLocalRecord();
        break;
      case kSplitterInfo: {
        CIGetSplitterInfo* info = slot.as<CIGetSplitterInfo>();
        // The starting values differ from the expected 2, 25, 0 and 0, so a call that returns 0
        // without writing is noticed.
        std::uint32_t a = 0, b = 0, c1 = 9, c2 = 9;
        STRESS_CHECK(info->getSplitterInfoA(&a) == 0 && a == 2, tagOf(slot) + " info A");
        STRESS_CHECK(info->getSplitterInfoB(&b) == 0 && b == 25, tagOf(slot) + " info B");
        STRESS_CHECK(info->getSplitterInfoC(&c1, &c2) == 0 && c1 == 0 && c2 == 0,
                     tagOf(slot) + " info C");
        STRESS_CHECK(info->getSplitterInfoD() == 0, tagOf(slot) + " info D");
        STRESS_CHECK(info->getSplitterInfoE(1, 2) == 15065, tagOf(slot) + " info E");
        break;
      }
      case kLostRate: {
        // An unstarted scripted port must write zeros; it may not leave the 77s in place.
        std::uint32_t lost = 77, total = 77;
        CIGetSplitterInfo* info = slot.as<CIGetSplitterInfo>();
        const std::uint32_t r = info->getLostPacketRate(&lost, &total);
        if (m_config.reference) {
          STRESS_CHECK(r == 0 || r == 15052, tagOf(slot) + " getLostPacketRate");
        } else {
          STRESS_CHECK(r == 0, tagOf(slot) + " getLostPacketRate " + std::to_string(r));
          STRESS_CHECK(
              slot.started ? (lost == kLost && total == kTotal) : (lost == 0 && total == 0),
              tagOf(slot) + " lost packet values");
        }
        // Does not change what is expected next: a later query on a started scripted port must
        // still report 3 of 100.
        const std::uint32_t reset = info->resetLostPacketRate();
        STRESS_CHECK(reset == 0 || (m_config.reference && reset == 15053),
                     tagOf(slot) + " resetLostPacketRate");
        break;
      }
      case kSeriesStart: {
        // A series may be started on a port that is not started yet. What matters is whether one
        // already exists: the second start must give 14814 until stopSnatchSeries is called or the
        // adapter is replaced.
        const std::uint32_t r = slot.as<CISnatchPicture>()->startSnatchSeries(
            picture, static_cast<tagPictureFormat>(rng() % 2), 1 + rng() % 20, rng() % 4);
        STRESS_CHECK(r == (slot.seriesPresent ? 14814u : 0u),
                     tagOf(slot) + " startSnatchSeries " + std::to_string(r));
        if (r == 0) slot.seriesPresent = true;
        break;
      }
      case kSeriesStop:
        slot.as<CISnatchPicture>()->stopSnatchSeries();
        slot.seriesPresent = false;
        break;
      case kSnatch: {
        // Unlike a series, a single picture needs a started port in the scripted run; otherwise
        // 14501 is the only accepted answer.
        const std::uint32_t r = slot.as<CISnatchPicture>()->snatchOnce(
            picture, static_cast<tagPictureFormat>(rng() % 2));
        if (m_config.reference) {
          STRESS_CHECK(r == 0 || r == 14501, tagOf(slot) + " snatchOnce " + std::to_string(r));
        } else {
          STRESS_CHECK(r == (slot.started ? 0u : 14501u),
                       tagOf(slot) + " snatchOnce " + std::to_string(r));
        }
        break;
      }
      case kOutputSet:
        STRESS_CHECK(slot.as<CISourceMediaOutput>()->setOutputSourceMedia(
                         &onOutput, 0, static_cast<std::int32_t>(index)) == 0,
                     tagOf(slot) + " setOutputSourceMedia");
        break;
      case kOutputClear:
        STRESS_CHECK(slot.as<CISourceMediaOutput>()->setOutputSourceMedia(nullptr, 0, 0) == 0,
                     tagOf(slot) + " clear output");
        break;
      case kInputEnable:
        // Enables the input three times out of four, so that most of the run has data flowing.
        slot.as<CISourceMediaOutput>()->setInputDataEnabled((rng() % 4) != 0 ? 1 : 0);
        break;
      case kRunInfo:
        STRESS_CHECK(slot.as<CISetSplitterInfo>()->setSplitterRunInfoCB(&onRunInfo) == 0,
                     tagOf(slot) + " setSplitterRunInfoCB");
        STRESS_CHECK(slot.as<CISetSplitterInfo>()->setSplitterRunInfoCB(nullptr) == 2,
                     tagOf(slot) + " null run info callback");
        break;
      case kDecodedSet:
        decodedSet(slot, index);
        break;
      case kDecodedClear: {
        const std::uint32_t r = slot.as<CIDecodeDataOutput>()->setOutputDecodeVideoData(nullptr, 0);
        STRESS_CHECK(r == 0 || r == 14718, tagOf(slot) + " clear decoded output");
        // Asks the library itself: -1 from deliverFrame means that no callback is registered on
        // that port any more. This is possible only when decodedSet() found the port earlier.
        if (!m_config.reference && r == 0 && slot.libPort >= 0) {
          STRESS_CHECK(m_scripted->deliverFrame(slot.libPort, frameWords()) == -1,
                       tagOf(slot) + " library still has a frame callback after clearing");
          slot.libPort = -1;
        }
        break;
      }
      case kStubs: {
        // These calls have fixed answers that must not depend on whether the port is started or
        // which roles it holds.
        STRESS_CHECK(slot.as<CIDecoderFilter>()->decoderOpD(1, 2) == 14711, tagOf(slot));
        STRESS_CHECK(slot.as<CIDecoderFilter>()->decoderOpE(1) == 1, tagOf(slot));
        STRESS_CHECK(slot.as<CIRenderFilter>()->renderOpC(1) == 14817, tagOf(slot));
        STRESS_CHECK(slot.as<CIRenderFilter>()->renderOpD(1, 2) == 14719, tagOf(slot));
        STRESS_CHECK(slot.as<CIMediaOperate>()->getMediaValue() == 0, tagOf(slot));
        STRESS_CHECK(slot.as<CISplitterFilter>()->getFilterName() == kFilterName, tagOf(slot));
        break;
      }
      // kWave is handled in run() before a slot is chosen, and kOpCount is only the number of
      // operations; both are listed so the switch names each enumerator.
      case kWave:
      case kOpCount:
        break;
    }
  }

  // Eleven different values, so onFrame() can tell from the value which word arrived in which
  // place.
  static const std::uintptr_t* frameWords() {
    static const std::uintptr_t kWords[11] = {100, 101, 102, 103, 104, 105,
                                              106, 107, 108, 109, 110};
    return kWords;
  }

  // Registers the frame callback with the slot's index as user value. In the scripted run it then
  // finds the library port and sends one frame through the whole chain, while the slot's mutex
  // keeps the adapter alive.
  void decodedSet(Slot& slot, std::size_t index) {
    const std::uint32_t r = slot.as<CIDecodeDataOutput>()->setOutputDecodeVideoData(
        m_config.reference ? &onReferenceFrame : &onFrame, index);
    STRESS_CHECK(r == 0 || r == 14718, tagOf(slot) + " setOutputDecodeVideoData");
    if (m_config.reference || r != 0) return;
    STRESS_CHECK(slot.started, tagOf(slot) + " decoded output registered on an unbound port");
    // The library calls back from its own thread; deliver one frame the
    // way it would, while the port is alive (the host holds it).
    slot.libPort = m_journal->registeredPort(reinterpret_cast<QvUserValue>(slot.object()));
    STRESS_CHECK(slot.libPort >= 0, tagOf(slot) + " registration not found in the journal");
    if (slot.libPort < 0) return;
    const std::uint64_t before = g_framesReceived.load();
    STRESS_CHECK(m_scripted->deliverFrame(slot.libPort, frameWords()) == 0,
                 tagOf(slot) + " no frame callback registered in the library");
    m_totals.framesDelivered.fetch_add(1);
    // Other ports may receive frames at the same moment, so only growth can be tested here; the
    // exact total is compared once the workers are done.
    STRESS_CHECK(g_framesReceived.load() > before, tagOf(slot) + " frame did not reach the host");
  }

  PluginModule& m_module;
  std::vector<Slot>& m_slots;
  const RunConfig& m_config;
  Totals& m_totals;
  const JournalTail* m_journal;
  Scripted* m_scripted;
};

// Worker i runs with this seed plus i. A repeated seed gives the workers the same random numbers,
// but the way the threads interleave still differs from run to run.
unsigned baseSeed() {
  const char* text = std::getenv("QV_STRESS_SEED");
  if (text != nullptr && *text != 0) return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
  return static_cast<unsigned>(std::random_device()());
}

// Port numbers: the two ends of the range and ordinary ones.
std::vector<Slot> makeSlots(int count) {
  // Sized at once because a slot holds a mutex and cannot be moved. Returning the vector hands
  // over its buffer, so the slots themselves stay where they are.
  std::vector<Slot> slots(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Slot& slot = slots[static_cast<std::size_t>(i)];
    // With 64 slots, slot 63 gets 4294967295, slot 62 gets 2147483648, the first value that does
    // not fit a signed 32-bit integer, and the others get their own index.
    slot.number = i == count - 1   ? 4294967295u
                  : i == count - 2 ? 2147483648u
                                   : static_cast<std::uint32_t>(i);
    // Every third slot is a file port: 22 of 64 in the scripted run and 3 of 8 in the reference
    // run.
    slot.filePort = (i % 3) == 0;
  }
  return slots;
}

// The end is fixed before the first thread starts, so all workers stop at the same moment. All are
// joined before returning, which lets the caller's driver and slots be local objects.
void runWorkers(int threads, double seconds, Driver& driver, unsigned seed) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back(
        [&driver, seed, i, end] { driver.run(seed + static_cast<unsigned>(i), end); });
  }
  for (std::thread& worker : workers) worker.join();
}

class StressTest : public ::testing::Test {
 protected:
  // The counters are global, so they are cleared here to keep one test's frames and failures out
  // of the next one's checks.
  void SetUp() override {
    g_framesReceived = 0;
    g_outputsReceived = 0;
    g_runInfos = 0;
    g_failures.clear();
    ORVA_setSleepHook(&noSleep);
  }
  void TearDown() override {
    ORVA_setSleepHook(nullptr);
    // The slots were local to the test body and are gone by now, so the pointer must not outlive
    // them.
    g_slots = nullptr;
  }
};

// The registry's and the loader's errors mean the test's view and the
// plug-in's disagree; a caught exception means a library call threw.
bool unexpectedLine(const QvLogRecord& r) {
  if (r.message.find("caught an execption") != std::string::npos) return true;
  if (r.file == "qv_orva_interface" && r.level >= 3) return true;
  // The "not exist the" line is left out because deleteOp() provokes it on purpose; the test
  // counts it separately.
  if (r.file == "common_filter_3rd_mgr" && r.level == 4 &&
      r.message.find("not exist the") == std::string::npos) {
    return true;
  }
  return false;
}

TEST_F(StressTest, SixteenThreadsOnSixtyFourPortsLeaveNothingBehind) {
  const double seconds = qvrel::stressSeconds(10);
  const unsigned seed = baseSeed();
  std::printf("stress: %.1f s, seed %u (QV_STRESS_SEED repeats it)\n", seconds, seed);
  // Leaves 90 s beyond the run, so 100 s by default. Being declared first it is destroyed last, so
  // a hang while the other objects are torn down is caught too.
  qvrel::Watchdog watchdog(std::chrono::seconds(static_cast<long long>(seconds) + 90),
                           "the scripted stress run");

  // Must come before the journal reader, which only finds a library that is already loaded. It
  // also keeps the library mapped after the module closes, so that the Cleanup call can still be
  // counted.
  Scripted scripted("scripted");
  scripted.setResult("GetTotalTime", 1000);
  scripted.setResult("GetPlayTime", 250);
  scripted.setLostPackets(kLost, kTotal);
  JournalTail journal(qvtest::libraryPath("scripted"));
  ASSERT_TRUE(journal.ok());
  qvrel::TempDir pictures("qvstress");
  // Installed, with its texts registered, before the module exists, so no line of the run is
  // missed by the counts compared below.
  qvrel::CountingLog log(&unexpectedLine);
  log.countText("not exist the");
  log.countText("filter object is deleted.");

  std::vector<Slot> slots = makeSlots(64);
  g_slots = &slots;
  RunConfig config;
  config.tag = "scripted";
  config.pictureDir = pictures.path();
  Totals totals;

  auto module = std::make_unique<PluginModule>();
  // Taken after the module is loaded, because the comparison below happens while it is still open.
  const int threadsBefore = qvrel::baselineThreadCount();
  {
    Driver driver(*module, slots, config, totals, &journal, &scripted);
    runWorkers(16, seconds, driver, seed);
    // The workers stop at the deadline with roles still held; without this the checks for leftover
    // adapters and ports would fail.
    driver.releaseAll();
  }
  for (const Slot& slot : slots) {
    EXPECT_EQ(nullptr, module->getMediaOperateInstance(slot.number))
        << "adapter left for port " << slot.number;
  }
  const int threadsAfter = qvrel::waitForThreadCount(threadsBefore);
  EXPECT_EQ(threadsBefore, threadsAfter) << "threads left: " << qvrel::threadNames();

  EXPECT_EQ(0u, g_failures.count()) << g_failures.text();
  std::string unexpected;
  for (const QvLogRecord& r : log.kept()) unexpected += r.file + ": " + r.message + "\n";
  EXPECT_TRUE(unexpected.empty()) << unexpected;
  // The plug-in's log must agree with the test's own counts: one line for each delete without an
  // adapter and one for each adapter destroyed.
  EXPECT_EQ(totals.expectedNotExist.load(), log.containing("not exist the"));
  EXPECT_EQ(totals.adaptersDestroyed.load(), log.containing("filter object is deleted."));
  EXPECT_EQ(totals.adaptersCreated.load(), totals.adaptersDestroyed.load());
  // Exact equality also shows that no frame arrived twice or without having been sent by
  // decodedSet().
  EXPECT_EQ(totals.framesDelivered.load(), g_framesReceived.load());

  // Every library port handed out was freed exactly once, every file and
  // stream opened was closed, and the library was initialised once.
  const std::vector<std::string> lines = scripted.journal();
  std::size_t getPorts = 0;
  std::map<std::string, std::size_t> counts;
  std::map<long, int> freed;
  for (const std::string& line : lines) {
    // The name is the text before the bracket: "FreePort(7)" counts under FreePort, and port 7 is
    // then read from behind the bracket.
    const std::string name = line.substr(0, line.find('('));
    ++counts[name];
    if (name == "GetPort") ++getPorts;
    if (name == "FreePort") ++freed[std::atol(line.c_str() + std::strlen("FreePort("))];
  }
  EXPECT_EQ(getPorts, counts["FreePort"]);
  // Relies on the scripted library numbering its ports from 0 upwards without reuse. A port that
  // was never freed is looked up as 0 and fails, and one freed twice shows as 2.
  for (std::size_t port = 0; port < getPorts; ++port) {
    EXPECT_EQ(1, freed[static_cast<long>(port)]) << "library port " << port;
  }
  EXPECT_EQ(counts["OpenFile"], counts["CloseFile"]);
  EXPECT_EQ(counts["OpenStream"], counts["CloseStream"]);
  EXPECT_EQ(1u, counts["Init"]);
  // Guards against an empty success: a run that never fed data or opened a file would satisfy the
  // equalities above.
  EXPECT_GT(counts["InputData"], 0u);
  EXPECT_GT(counts["OpenFile"], 0u);

  // The module must really be unmapped here, because the Cleanup count below is read only after it
  // has gone.
  EXPECT_TRUE(module->close()) << "the module stayed mapped";
  module.reset();
  EXPECT_EQ(1u, scripted.callCount("Cleanup"));
  std::printf(
      "stress: %llu operations, %llu adapters, %zu library ports, %zu journal lines, %llu frames, "
      "%llu outputs, %llu run infos, %zu log lines\n",
      static_cast<unsigned long long>(totals.ops.load()),
      static_cast<unsigned long long>(totals.adaptersCreated.load()), getPorts, lines.size(),
      static_cast<unsigned long long>(g_framesReceived.load()),
      static_cast<unsigned long long>(g_outputsReceived.load()),
      static_cast<unsigned long long>(g_runInfos.load()), log.total());
}

#if defined(QV_HAVE_REFERENCE)
TEST_F(StressTest, ReferenceLibraryUnderConcurrentPortsLeavesNothingBehind) {
  // A quarter of the set length but at least 1.5 s: the default 10 gives 2.5, while 4 would give 1
  // and is raised to 1.5.
  const double seconds = std::max(1.5, qvrel::stressSeconds(10) / 4);
  const unsigned seed = baseSeed();
  std::printf("reference stress: %.1f s, seed %u\n", seconds, seed);
  qvrel::Watchdog watchdog(std::chrono::seconds(static_cast<long long>(seconds) + 120),
                           "the reference stress run");
  // Selects SDL's dummy audio driver, so the run needs no sound device. It is set before the
  // library is loaded for the first time, in the next call.
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  qvrel::pinMediaLibraries();

  qvrel::TempDir pictures("qvstress_ref");
  RunConfig config;
  config.tag = "reference";
  config.reference = true;
  config.pictureDir = pictures.path();
  config.mediaMp4 = qvrel::mediaPath(qvrel::Media::kMp4);
  config.streamData = qvrel::readFile(qvrel::mediaPath(qvrel::Media::kTs));
  qvrel::CountingLog log(&unexpectedLine);
  std::vector<Slot> slots = makeSlots(8);
  g_slots = &slots;
  Totals totals;

  // Taken before the module is loaded, unlike in the scripted test, because here the comparison
  // comes after it is closed and its threads should be gone as well.
  const int threadsBefore = qvrel::baselineThreadCount();
  auto module = std::make_unique<PluginModule>();
  {
    // There is no journal to read and no scripted library to send frames through, so decodedSet()
    // stops after the registration.
    Driver driver(*module, slots, config, totals, nullptr, nullptr);
    runWorkers(4, seconds, driver, seed);
    driver.releaseAll();
  }
  for (const Slot& slot : slots) {
    EXPECT_EQ(nullptr, module->getMediaOperateInstance(slot.number));
  }
  EXPECT_EQ(0u, g_failures.count()) << g_failures.text();
  std::string unexpected;
  for (const QvLogRecord& r : log.kept()) unexpected += r.file + ": " + r.message + "\n";
  EXPECT_TRUE(unexpected.empty()) << unexpected;
  EXPECT_EQ(totals.adaptersCreated.load(), totals.adaptersDestroyed.load());
  EXPECT_TRUE(module->close()) << "the module stayed mapped";
  module.reset();
  // The library's port threads end with their ports, its sound thread with
  // its cleanup at unload.
  const int threadsAfter = qvrel::waitForThreadCount(threadsBefore);
  EXPECT_EQ(threadsBefore, threadsAfter) << "threads left: " << qvrel::threadNames();
  std::printf("reference stress: %llu operations, %llu adapters, %llu frames\n",
              static_cast<unsigned long long>(totals.ops.load()),
              static_cast<unsigned long long>(totals.adaptersCreated.load()),
              static_cast<unsigned long long>(g_framesReceived.load()));
}

#endif  // QV_HAVE_REFERENCE

}  // namespace
