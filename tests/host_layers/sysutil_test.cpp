// The system-utility library: text helpers, the sleep seam and the library
// loader that searches a library's own directory for its dependencies.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <elf.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hl_util.h"
#include "orva_sys.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- ORVA_atol

std::string bumpLastDigit(std::string s) {
  // Adds one without a carry, so the text must not end in 9. LONG_MAX ends in 7 and LONG_MIN in 8
  // for 32-bit and 64-bit long alike, which makes the results one above and one below the limits.
  s.back() = static_cast<char>(s.back() + 1);
  return s;
}

TEST(OrvaAtol, ParsesLikeAtolAndSaturates) {
  // Built from the limits of the platform's own long, which has 32 bits on Windows and 64 on
  // 64-bit Linux, so the boundary rows hold on both.
  const std::string maxText = std::to_string(LONG_MAX);
  const std::string minText = std::to_string(LONG_MIN);
  struct Case {
    const char* name;
    std::string text;
    // A separate flag, because a std::string cannot stand for a null pointer; text is ignored when
    // it is set.
    bool null;
    long expected;
  } cases[] = {
      {"null", "", true, 0},
      {"empty", "", false, 0},
      {"zero", "0", false, 0},
      {"plain", "42", false, 42},
      {"negative", "-42", false, -42},
      {"plus sign", "+7", false, 7},
      {"minus zero", "-0", false, 0},
      {"leading blanks", " \t\n 15", false, 15},
      {"stops at junk", "12abc", false, 12},
      {"stops at inner blank", "12 34", false, 12},
      {"junk only", "abc", false, 0},
      {"sign only", "-", false, 0},
      {"blank after sign", "- 5", false, 0},
      {"double sign", "--5", false, 0},
      {"leading zeros", "000123", false, 123},
      {"max", maxText, false, LONG_MAX},
      {"min", minText, false, LONG_MIN},
      {"max plus one", bumpLastDigit(maxText), false, LONG_MAX},
      {"min minus one", bumpLastDigit(minText), false, LONG_MIN},
      {"huge", "99999999999999999999999999", false, LONG_MAX},
      {"huge negative", "-99999999999999999999999999", false, LONG_MIN},
      {"huge then junk", maxText + "0x", false, LONG_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ORVA_atol(c.null ? nullptr : c.text.c_str()), c.expected) << c.name;
  }
}

// ------------------------------------------------------------ ORVA_snprintf

TEST(OrvaSnprintf, TruncatesAndAlwaysTerminatesWithinSize) {
  // The full text "abcdefghij12" has 12 characters. Size 12 therefore loses the last one to the
  // terminator, 13 is the first size that fits, and 1 leaves just the terminator.
  struct Case {
    std::size_t size;
    const char* expected;
  } cases[] = {
      {1, ""}, {5, "abcd"}, {12, "abcdefghij1"}, {13, "abcdefghij12"}, {16, "abcdefghij12"}};
  for (const Case& c : cases) {
    char buf[32];
    // The fill makes any byte written past the given size visible to the loop below.
    std::memset(buf, 'X', sizeof buf);
    int n = ORVA_snprintf(buf, c.size, "%s%d", "abcdefghij", 12);
    // The result is the length of the uncut text, as with the standard snprintf, so a caller
    // detects truncation by comparing it with the size.
    EXPECT_EQ(n, 12) << c.size;
    EXPECT_STREQ(buf, c.expected) << c.size;
    for (std::size_t i = c.size; i < sizeof buf; ++i) {
      ASSERT_EQ(buf[i], 'X') << "wrote past size " << c.size;
    }
  }
}

TEST(OrvaSnprintf, PortTagFitsItsBuffer) {
  char tag[32];
  // The largest 32-bit value gives the longest tag, 20 characters and a terminator, well inside
  // the 32 bytes.
  ORVA_snprintf(tag, sizeof tag, "[PortID: %lu]", static_cast<unsigned long>(4294967295UL));
  EXPECT_STREQ(tag, "[PortID: 4294967295]");
}

// ------------------------------------------------------ memzero and msleep

TEST(OrvaMemzero, ClearsExactlyTheRange) {
  unsigned char bytes[16];
  // A non-zero fill tells untouched bytes from cleared ones: indexes 4 to 11 must become 0, and
  // the bytes on either side must keep 0xAB.
  std::memset(bytes, 0xAB, sizeof bytes);
  ORVA_memzero(bytes + 4, 8);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], (i >= 4 && i < 12) ? 0 : 0xAB) << i;
  ORVA_memzero(nullptr, 8);  // must not crash
}

// The hook is a plain function without a context argument, so it leaves its record in globals.
std::atomic<unsigned> g_hookCalls{0};
std::atomic<unsigned> g_hookMs{0};
void recordSleep(unsigned ms) {
  g_hookMs = ms;
  ++g_hookCalls;
}

TEST(OrvaMsleep, HookReplacesSleepingUntilCleared) {
  ORVA_setSleepHook(recordSleep);
  ORVA_msleep(600000);  // ten minutes if the hook were ignored
  ORVA_msleep(15);
  // Null puts the real sleep back. The timed call below depends on it, as does any later test in
  // this process that sleeps through the library.
  ORVA_setSleepHook(nullptr);
  EXPECT_EQ(g_hookCalls.load(), 2u);
  // The hook keeps just the latest value, so 15 comes from the second call.
  EXPECT_EQ(g_hookMs.load(), 15u);

  auto start = std::chrono::steady_clock::now();
  ORVA_msleep(20);
  // Checks a lower bound alone, since a sleep may overrun by any amount on a busy machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(g_hookCalls.load(), 2u);
}

// --------------------------------------------------------------- ORVA_dlopen

std::string withBackslashes(std::string s) {
  // Imitates a Windows style path. On other systems a backslash is an ordinary file name
  // character, so such a path opens only if the loader translates it.
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

#if defined(_WIN32)
// The code expected for a missing file differs by platform: Windows reports its own module error,
// the others an errno value.
const long kNoSuchLibrary = ERROR_MOD_NOT_FOUND;
#else
const long kNoSuchLibrary = ENOENT;
#endif

TEST(OrvaDlopen, MissingFileGivesTheSystemCodeAndLoaderText) {
  HlTempDir dir;
  // The second row lacks the directory as well as the file, and both must end in the same code.
  struct Case {
    std::string path;
    const char* fileName;
  } cases[] = {{dir / "absent.so", "absent.so"}, {dir / "no/such/dir/lib.so", "lib.so"}};
  for (const Case& c : cases) {
    EXPECT_EQ(ORVA_dlopen(c.path.c_str()), nullptr) << c.path;
    EXPECT_EQ(ORVA_getlasterr(), kNoSuchLibrary) << c.path;
    EXPECT_STRNE(ORVA_dlerror(), "");
#if !defined(_WIN32)
    // The text must name the file on systems with dlopen; on Windows the test asks only that it is
    // not empty.
    EXPECT_NE(std::string(ORVA_dlerror()).find(c.fileName), std::string::npos) << ORVA_dlerror();
#endif
  }
  // A null path is an ordinary failure with a code, not a crash.
  EXPECT_EQ(ORVA_dlopen(nullptr), nullptr);
  EXPECT_NE(ORVA_getlasterr(), 0);
}

TEST(OrvaDlopen, AcceptsEitherSeparator) {
  const std::string path = hlVariantPath("scripted");
  std::string mixed = path;
  // Changes just the last separator, as in "/a/b\\lib.so", the one that divides the directory from
  // the file name. The path from hlVariantPath must contain a forward slash for rfind to give a
  // usable index.
  mixed[mixed.rfind('/')] = '\\';
  for (const std::string& p : {path, withBackslashes(path), mixed}) {
    ORVA_MODULE m = ORVA_dlopen(p.c_str());
    ASSERT_NE(m, nullptr) << p << ": " << ORVA_dlerror();
    EXPECT_NE(ORVA_dlsym(m, "ORVA_FILTER_Init"), nullptr) << p;
    EXPECT_EQ(ORVA_dlclose(m), 0) << p;
  }
}

TEST(OrvaDlopen, FindsDependencyBesideTheLibraryWherePlainDlopenFails) {
  const std::string path = hlVariantPath("with_dep");
#if !defined(_WIN32)
  // The control experiment: if plain dlopen succeeded, the success below would prove nothing. It
  // has to come first, because once ORVA_dlopen has brought the dependency into memory a plain
  // dlopen could be satisfied by that copy.
  void* plain = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_EQ(plain, nullptr) << "the dependency must not be found without help";
  // Closes an unexpected success so that the rest of the test does not start with the library
  // already loaded.
  if (plain != nullptr) dlclose(plain);
#endif

  ORVA_MODULE m = ORVA_dlopen(path.c_str());
  ASSERT_NE(m, nullptr) << ORVA_dlerror();
  auto init = reinterpret_cast<unsigned char (*)()>(ORVA_dlsym(m, "ORVA_FILTER_Init"));
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init(), 1) << "Init calls into the dependency";
  EXPECT_EQ(ORVA_dlclose(m), 0);
}

#if !defined(_WIN32)
TEST(OrvaDlopen, LoadsAChainOfDependenciesDeepestFirst) {
  const std::string path = std::string(HL_CHAIN_DIR) + "/libhl_chain_top.so";
  void* plain = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_EQ(plain, nullptr);
  if (plain != nullptr) dlclose(plain);

  // The backslash path makes the loader work out the directory to search from a translated path,
  // not from the text as given.
  ORVA_MODULE m = ORVA_dlopen(withBackslashes(path).c_str());
  ASSERT_NE(m, nullptr) << ORVA_dlerror();
  auto top = reinterpret_cast<int (*)()>(ORVA_dlsym(m, "hl_chain_top"));
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top(), 111);
  EXPECT_EQ(ORVA_dlclose(m), 0);
}

#endif  // !_WIN32

TEST(OrvaDlopen, BrokenLibrariesFailCleanly) {
  // Each row pairs a variant with what the error text must mention: the file itself when it is no
  // library, the missing symbol when it cannot be resolved.
  struct Case {
    const char* tag;
    const char* textPart;
  } cases[] = {{"not_a_library", "libscripted_orva.so"},
               {"unresolved", "scripted_unresolved_symbol"}};
  for (const Case& c : cases) {
    const std::string path = hlVariantPath(c.tag);
    // Without this check a variant that was not built would also give null, and the test would
    // pass for the wrong reason.
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(ORVA_dlopen(path.c_str()), nullptr) << c.tag;
    EXPECT_NE(ORVA_getlasterr(), 0) << c.tag;
    EXPECT_STRNE(ORVA_dlerror(), "") << c.tag;
#if !defined(_WIN32)
    EXPECT_NE(std::string(ORVA_dlerror()).find(c.textPart), std::string::npos)
        << c.tag << ": " << ORVA_dlerror();
#else
    (void)c.textPart;
#endif
  }
}

TEST(OrvaDlsym, MissingSymbolIsNullWithText) {
  ORVA_MODULE m = ORVA_dlopen(hlVariantPath("no_snatch").c_str());
  ASSERT_NE(m, nullptr) << ORVA_dlerror();
  EXPECT_EQ(ORVA_dlsym(m, "ORVA_FILTER_Snatch"), nullptr);
  EXPECT_STRNE(ORVA_dlerror(), "");
#if !defined(_WIN32)
  EXPECT_NE(std::string(ORVA_dlerror()).find("ORVA_FILTER_Snatch"), std::string::npos)
      << ORVA_dlerror();
#endif
  EXPECT_NE(ORVA_getlasterr(), 0);
  // The failed lookup must leave the handle usable for other symbols.
  EXPECT_NE(ORVA_dlsym(m, "ORVA_FILTER_SetVolume"), nullptr);
  EXPECT_EQ(ORVA_dlclose(m), 0);
}

#if !defined(_WIN32)
// Both threads fail an open, this one first. After the join the other thread's failure is the more
// recent, so a text shared between threads would name theirs.so at the end.
TEST(OrvaDlerror, IsKeptPerThread) {
  HlTempDir dir;
  const std::string mine = dir / "mine.so";
  ASSERT_EQ(ORVA_dlopen(mine.c_str()), nullptr);
  std::string other;
  std::thread t([&] {
    const std::string theirs = dir / "theirs.so";
    ORVA_dlopen(theirs.c_str());
    // Copied to a string while the thread still runs, because the text belongs to that thread and
    // must not be read through its pointer later.
    other = ORVA_dlerror();
  });
  t.join();
  EXPECT_NE(other.find("theirs.so"), std::string::npos) << other;
  EXPECT_NE(std::string(ORVA_dlerror()).find("mine.so"), std::string::npos) << ORVA_dlerror();
}

// ------------------------------------------- dependency reading of crafted ELF
//
// The crafted files name a foreign machine, so the system loader refuses
// them after the dependency pass has run; a probe library copied beside
// them reports whether that pass found it.

struct Elf64Types {
  using Ehdr = Elf64_Ehdr;
  using Phdr = Elf64_Phdr;
  using Dyn = Elf64_Dyn;
  // Written into the identification bytes by craftElf, so the class a file announces agrees with
  // the structures it is built from.
  static const unsigned char kClass = ELFCLASS64;
};
struct Elf32Types {
  using Ehdr = Elf32_Ehdr;
  using Phdr = Elf32_Phdr;
  using Dyn = Elf32_Dyn;
  static const unsigned char kClass = ELFCLASS32;
};

// Selects the one defect that craftElf builds into an otherwise well-formed image; kNone leaves it
// intact.
enum class Fault {
  kNone,
  kNeededBeyondStrsz,  // the name lies in the file, but past DT_STRSZ
  kStrtabUnmapped,     // DT_STRTAB in no PT_LOAD segment
  kPhoffBeyondEof,
  kPhnumHuge,
  kDynOffsetBeyondEof,
  kDynSizeHuge,
  kNameUnterminated,  // file ends inside the name, no DT_STRSZ
  kWrongPhentsize,
  kNoDynamic,
  kHeaderOnly,  // cut inside the ELF header
};

// Not zero, so that addresses and file offsets differ. DT_STRTAB holds an address, and a reader
// has to subtract this base through the PT_LOAD segment to find the strings in the file.
const std::uint64_t kBase = 0x400000;

// Builds the image as ELF header, two program headers, dynamic entries and string table, in that
// order. Offsets are worked out from the sizes first and the parts appended at the end, so both
// must follow the same layout.
template <typename T>
std::string craftElf(const std::vector<std::string>& needed, Fault fault) {
  using Ehdr = typename T::Ehdr;
  using Phdr = typename T::Phdr;
  using Dyn = typename T::Dyn;

  // An ELF string table starts with a null byte, so offset 0 is the empty name and the first real
  // name sits at 1.
  std::string strtab(1, '\0');
  std::vector<std::uint64_t> nameOffsets;
  for (const std::string& n : needed) {
    // Taken before the name is appended. For "libnot_here.so" and "libhl_probe.so" the offsets are
    // 1 and 1 + 14 + 1 = 16.
    nameOffsets.push_back(strtab.size());
    strtab += n;
    strtab += '\0';
  }
  // Fixed before the extra name is added, so that name starts exactly at DT_STRSZ. With "libx.so"
  // as the needed name both are 9, the first offset out of range.
  const std::uint64_t strsz = strtab.size();
  std::uint64_t extraName = 0;
  if (fault == Fault::kNeededBeyondStrsz) {
    extraName = strtab.size();
    strtab += "libhl_probe.so";
    strtab += '\0';
  }

  std::vector<Dyn> dyn;
  for (std::size_t i = 0; i < needed.size(); ++i) {
    Dyn d{};
    d.d_tag = DT_NEEDED;
    d.d_un.d_val = static_cast<decltype(d.d_un.d_val)>(
        fault == Fault::kNeededBeyondStrsz ? extraName : nameOffsets[i]);
    dyn.push_back(d);
  }
  const std::size_t phnum = 2;
  const std::uint64_t dynOff = sizeof(Ehdr) + phnum * sizeof(Phdr);
  // The 3 stands for the DT_STRTAB, DT_STRSZ and DT_NULL entries pushed below; another entry needs
  // a higher number here. With one name in a 64-bit file dynOff is 64 + 2 * 56 = 176 and strOff is
  // 176 + 4 * 16 = 240.
  const std::uint64_t strOff = dynOff + (needed.size() + 3) * sizeof(Dyn);
  Dyn d{};
  d.d_tag = DT_STRTAB;
  // Address 0x10 lies below kBase and so outside the single PT_LOAD segment.
  d.d_un.d_ptr =
      static_cast<decltype(d.d_un.d_ptr)>(fault == Fault::kStrtabUnmapped ? 0x10 : kBase + strOff);
  dyn.push_back(d);
  d.d_tag = DT_STRSZ;
  d.d_un.d_val = static_cast<decltype(d.d_un.d_val)>(fault == Fault::kNameUnterminated ? 0 : strsz);
  dyn.push_back(d);
  d.d_tag = DT_NULL;
  d.d_un.d_val = 0;
  dyn.push_back(d);

  // The size before any cut, so for the two shortened images the segment claims more bytes than
  // the file holds.
  const std::uint64_t fileSize = strOff + strtab.size();

  Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = T::kClass;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
  // This makes the system loader refuse even the kNone image, which openAndCountProbeLoads counts
  // on.
  eh.e_machine = EM_NONE;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = fault == Fault::kPhoffBeyondEof ? fileSize + 8 : sizeof(Ehdr);
  eh.e_ehsize = sizeof(Ehdr);
  eh.e_phentsize = fault == Fault::kWrongPhentsize ? sizeof(Phdr) + 4 : sizeof(Phdr);
  // A count of 0xfffe headers would take megabytes, while the file has a few hundred bytes.
  eh.e_phnum = fault == Fault::kPhnumHuge ? 0xfffe : phnum;

  Phdr ph[phnum] = {};
  ph[0].p_type = PT_LOAD;
  ph[0].p_offset = 0;
  ph[0].p_vaddr = kBase;
  ph[0].p_filesz = fileSize;
  ph[0].p_memsz = fileSize;
  // The fault changes just the type and keeps the header count and all offsets, so the dynamic
  // entries are still there with nothing pointing to them.
  ph[1].p_type = fault == Fault::kNoDynamic ? PT_NOTE : PT_DYNAMIC;
  // Eight below the top of the range: adding a size of 8 or more wraps round to a small number, so
  // a bounds check that merely adds offset and size would let it pass. The cast shortens it to the
  // same position for 32-bit files.
  ph[1].p_offset = fault == Fault::kDynOffsetBeyondEof
                       ? static_cast<decltype(ph[1].p_offset)>(~0ULL - 7)
                       : dynOff;
  ph[1].p_vaddr = kBase + dynOff;
  // The largest possible size wraps in the same way: added to offset 176 it gives 175, which looks
  // as if it were inside the file.
  ph[1].p_filesz = fault == Fault::kDynSizeHuge ? static_cast<decltype(ph[1].p_filesz)>(~0ULL)
                                                : dyn.size() * sizeof(Dyn);
  ph[1].p_memsz = ph[1].p_filesz;

  std::string bytes(reinterpret_cast<const char*>(&eh), sizeof eh);
  bytes.append(reinterpret_cast<const char*>(ph), sizeof ph);
  bytes.append(reinterpret_cast<const char*>(dyn.data()), dyn.size() * sizeof(Dyn));
  bytes += strtab;
  // Removes the terminator and the last five characters, so "libhl_probe.so" ends the file as
  // "libhl_pro".
  if (fault == Fault::kNameUnterminated) bytes.resize(bytes.size() - 6);
  // Twenty bytes hold the identification, type and machine but not the program header offset.
  if (fault == Fault::kHeaderOnly) bytes.resize(20);
  return bytes;
}

// Lays out crafted files beside a copy of the probe, opens `open`, and
// returns how often the probe was loaded. The open itself must fail.
class CraftedDir {
 public:
  CraftedDir() {
    fs::copy_file(HL_PROBE_LIB, m_dir / "libhl_probe.so");
    m_log = m_dir / "probe.log";
    // Tells the probe where to log, so it must be set before an open. The variable belongs to the
    // whole process, so two of these objects must not be in use at once.
    hlSetEnv("HL_PROBE_FILE", m_log);
  }
  ~CraftedDir() { hlUnsetEnv("HL_PROBE_FILE"); }

  void add(const std::string& name, const std::string& bytes) { hlWriteFile(m_dir / name, bytes); }

  // The log is not cleared between calls, so the count covers all opens made through this object
  // so far.
  int openAndCountProbeLoads(const std::string& name) {
    const std::string path = m_dir / name;
    ORVA_MODULE m = ORVA_dlopen(path.c_str());
    EXPECT_EQ(m, nullptr) << name << " must be refused by the system loader";
    if (m != nullptr) ORVA_dlclose(m);
    EXPECT_NE(ORVA_getlasterr(), 0);
    EXPECT_STRNE(ORVA_dlerror(), "");
    const std::string log = hlReadFile(m_log);
    // The probe adds one line per load, so the newlines are the loads. When it was not loaded
    // there is no log, and the result rests on hlReadFile giving text without newlines.
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }

  const HlTempDir& dir() const { return m_dir; }

 private:
  HlTempDir m_dir;
  std::string m_log;
};

template <typename T>
void runCraftedCases() {
  // The field loads is the expected probe count. A name that is not found must not end the search,
  // so the probe listed after one still loads; a name with a directory part is passed over.
  struct Case {
    const char* name;
    std::vector<std::string> needed;
    Fault fault;
    int loads;
  } cases[] = {
      {"well formed", {"libhl_probe.so"}, Fault::kNone, 1},
      {"probe after a missing name", {"libnot_here.so", "libhl_probe.so"}, Fault::kNone, 1},
      {"name with a directory part", {"sub/libhl_probe.so"}, Fault::kNone, 0},
      {"name past DT_STRSZ", {"libx.so"}, Fault::kNeededBeyondStrsz, 0},
      {"unmapped string table", {"libhl_probe.so"}, Fault::kStrtabUnmapped, 0},
      {"program headers past the end", {"libhl_probe.so"}, Fault::kPhoffBeyondEof, 0},
      {"huge program header count", {"libhl_probe.so"}, Fault::kPhnumHuge, 0},
      {"dynamic section past the end", {"libhl_probe.so"}, Fault::kDynOffsetBeyondEof, 0},
      {"huge dynamic section", {"libhl_probe.so"}, Fault::kDynSizeHuge, 0},
      {"unterminated name", {"libhl_probe.so"}, Fault::kNameUnterminated, 0},
      {"wrong program header size", {"libhl_probe.so"}, Fault::kWrongPhentsize, 0},
      {"no dynamic section", {"libhl_probe.so"}, Fault::kNoDynamic, 0},
      {"cut inside the header", {"libhl_probe.so"}, Fault::kHeaderOnly, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case gives each an empty log, so a load in one row cannot be counted in
    // the next.
    CraftedDir dir;
    fs::create_directory(dir.dir() / "sub");
    // Puts a real probe where "sub/libhl_probe.so" points, so a count of 0 for that row means that
    // the name was refused and not that the file was absent.
    fs::copy_file(HL_PROBE_LIB, dir.dir() / "sub/libhl_probe.so");
    dir.add("lib.so", craftElf<T>(c.needed, c.fault));
    EXPECT_EQ(dir.openAndCountProbeLoads("lib.so"), c.loads);
  }
}

TEST(OrvaDlopenElf, ReadsDependenciesOf64BitFilesAndRejectsMalformedOnes) {
  runCraftedCases<Elf64Types>();
}

TEST(OrvaDlopenElf, ReadsDependenciesOf32BitFilesAndRejectsMalformedOnes) {
  // The files are parsed as data and not run, so 32-bit images can be checked from a 64-bit
  // process.
  runCraftedCases<Elf32Types>();
}

TEST(OrvaDlopenElf, DependencyCyclesEnd) {
  CraftedDir dir;
  // A library that names itself is the shortest cycle; a search that forgot which files it had
  // visited would not return.
  dir.add("self.so", craftElf<Elf64Types>({"self.so"}, Fault::kNone));
  EXPECT_EQ(dir.openAndCountProbeLoads("self.so"), 0);

  dir.add("a.so", craftElf<Elf64Types>({"b.so"}, Fault::kNone));
  // b.so leads back to a.so before it names the probe. A count of 1 shows that the repeated name
  // is skipped and that the rest of the list is still read.
  dir.add("b.so", craftElf<Elf64Types>({"a.so", "libhl_probe.so"}, Fault::kNone));
  EXPECT_EQ(dir.openAndCountProbeLoads("a.so"), 1);
}

TEST(OrvaDlopenElf, GarbageFilesAreRefused) {
  CraftedDir dir;
  struct Case {
    const char* name;
    // The literals are split after \x7f because a hex escape takes in all hex digits that follow,
    // and the E of ELF is one. Explicit lengths and appended runs keep the zero bytes in the
    // string.
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"magic only", std::string("\x7f"
                                 "ELF",
                                 4)},
      {"text", "just some text\n"},
      {"ident then zeros", std::string("\x7f"
                                       "ELF\x02\x01\x01",
                                       7) +
                               std::string(200, '\0')},
      {"ident then ones", std::string("\x7f"
                                      "ELF\x02\x01\x01",
                                      7) +
                              std::string(200, '\xff')},
  };
  for (const Case& c : cases) {
    // Each round writes the same name again, so the one log adds up over the rows and must stay
    // empty through the last.
    dir.add("g.so", c.bytes);
    EXPECT_EQ(dir.openAndCountProbeLoads("g.so"), 0) << c.name;
  }
}

#endif  // !_WIN32

}  // namespace
