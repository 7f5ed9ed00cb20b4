// Binding a port to its playback library: load, resolve, initialise once,
// share by decoder tag, and clean up at module unload.
#if defined(_WIN32)
#include "../windows/win_dlfcn.h"
#else
#include <dlfcn.h>
#endif
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "plugin_fixture.h"

namespace qvtest {
namespace {

// What the system reports for a library file that is not there.
#if defined(_WIN32)
const long kNotFound = 126;  // ERROR_MOD_NOT_FOUND
#else
const long kNotFound = ENOENT;
#endif

const char kLoaderFile[] = "qv_orva_interface";
const char kFilterFile[] = "qv_orva_filter";

// The path the adapter builds for a tag (backslashes as stored).
std::string storedPath(const std::string& tag, const std::string& dll = scriptedDllName()) {
  // Nothing puts a separator after testRoot(), so that string has to end with one. The tag
  // "missing" gives testRoot() + "ThirdPart\orva\missing\" + the library name, with backslashes on
  // Linux too, because the result is compared with logged text and not opened.
  return testRoot() + "ThirdPart\\orva\\" + tag + "\\" + dll;
}

// The tests tell outcomes apart by the code of readDataPacket: 14308 when play could not start,
// 14316 when the library was bound and the file opened.
class LoaderTest : public PluginTest {
 protected:
  // Starts file play on a new port of `tag`; returns readDataPacket's code.
  std::uint32_t startFilePlay(Port& port) {
    // The address has to be set first, because the read does the work: it finds or loads the tag's
    // library, takes a port and opens the file. After a failure, the next call runs the sequence
    // again.
    port.source->setLocalAddr("/media/clip.mp4", 0);
    return port.source->readDataPacket(0);
  }
};

TEST_F(LoaderTest, TempletBuildsTheLibraryPathAsPlainConcatenation) {
  struct Case {
    const char* base;
    const char* tag;
    const char* dll;
    const char* message;
  };
  // The parts are joined as they come. A base without its trailing backslash gives
  // "D:\PlayerThirdPart", and an empty tag leaves two backslashes in a row.
  const Case cases[] = {
      {"D:\\Player\\", "tagA", "lib.dll",
       "[COrvaFilter::setTempletFilterInfo] [PortID: 5] third part dll name "
       "D:\\Player\\ThirdPart\\orva\\tagA\\lib.dll, decodertag tagA."},
      {"D:\\Player", "tagA", "lib.dll",
       "[COrvaFilter::setTempletFilterInfo] [PortID: 5] third part dll name "
       "D:\\PlayerThirdPart\\orva\\tagA\\lib.dll, decodertag tagA."},
      {"D:\\Player\\", "", "lib.dll",
       "[COrvaFilter::setTempletFilterInfo] [PortID: 5] third part dll name "
       "D:\\Player\\ThirdPart\\orva\\\\lib.dll, decodertag ."},
  };
  Port port(*module, 5);
  for (const Case& c : cases) {
    log.clear();
    CTempletFilterInfo info;
    info.basePath = c.base;
    info.decoderTag = c.tag;
    info.dllName = c.dll;
    port.as<CISetTempletFilterInfo>()->setTempletFilterInfo(info);
    EXPECT_TRUE(log.has(2, 0, kFilterFile, c.message)) << join(log.messages());
  }
}

TEST_F(LoaderTest, MissingLibraryFileIsReportedWithTheSystemErrorAndRetried) {
  Port port(*module, 1, "missing");
  const std::string loadLine =
      "[COrvaInterfaceMgr::getOrvaInterface] Error during load third "
      "dll file [" +
      storedPath("missing") + "], system error is " + std::to_string(kNotFound);
  // The log is emptied for each attempt, so the second pass succeeds only if the load is tried and
  // reported again; a remembered failure would leave the load line out.
  for (int attempt = 0; attempt < 2; ++attempt) {
    log.clear();
    EXPECT_EQ(14308u, startFilePlay(port));
    EXPECT_TRUE(log.has(4, 1, kLoaderFile, loadLine)) << join(log.messages());
    EXPECT_TRUE(log.has(4, 1, kFilterFile,
                        "[COrvaFilter::readDataPacket] [PortID: 1] failed to get interface for "
                        "missing."));
  }
  EXPECT_EQ(0u, s_sleptMs.load()) << "failures return without the pause";
}

TEST_F(LoaderTest, MissingRequiredFunctionStopsResolutionAndUnloads) {
  Port port(*module, 1, "no_openfile");
  EXPECT_EQ(14308u, startFilePlay(port));
  std::vector<QvLogRecord> loaderLines;
  for (const QvLogRecord& r : log.records()) {
    // Only the loader's own lines count here. Exactly one of them means that resolution ended at
    // the first missing required function.
    if (r.file == kLoaderFile) loaderLines.push_back(r);
  }
  ASSERT_EQ(1u, loaderLines.size()) << join(log.messages());
  EXPECT_EQ(4, loaderLines[0].level);
  EXPECT_EQ(1u, loaderLines[0].code);
  // Position 0 makes this a prefix match. The error code that follows depends on the system, so it
  // is left open.
  EXPECT_EQ(0u, loaderLines[0].message.find("[COrvaInterfaceMgr::getInterface] Failed to get "
                                            "interface: ORVA_FILTER_OpenFile, error code is "))
      << loaderLines[0].message;
  const std::string path = libraryPath("no_openfile");
  // RTLD_NOLOAD loads nothing and returns a handle only for a library already in the process, so
  // null proves that the failed resolution gave its handle back.
  EXPECT_EQ(nullptr, dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) << "the library stayed loaded";
}

TEST_F(LoaderTest, MissingOptionalFunctionIsAWarningAndStaysNull) {
  Port port(*module, 1, "no_snatch");
  EXPECT_EQ(14316u, startFilePlay(port));
  int warnings = 0;
  for (const QvLogRecord& r : log.records()) {
    if (r.file != kLoaderFile) continue;
    EXPECT_EQ(3, r.level);
    EXPECT_EQ(0u, r.message.find("[COrvaInterfaceMgr::getInterface] Failed to get interface: "
                                 "ORVA_FILTER_Snatch, error code is "))
        << r.message;
    ++warnings;
  }
  // The checks inside the loop would also pass with no loader line at all, so the count proves
  // that the warning was written, and once.
  EXPECT_EQ(1, warnings);
}

TEST_F(LoaderTest, InitFailureUnloadsAndTheNextRequestInitialisesAgain) {
  // A queued result serves one call while a set result stays, so the first Init returns 0 and the
  // second one succeeds.
  scripted().queueResult("Init", 0);
  scripted().setResult("GetLastErr", 77);
  Port port(*module, 1);
  EXPECT_EQ(14308u, startFilePlay(port));
  EXPECT_TRUE(log.has(4, 1, kLoaderFile,
                      "[COrvaInterfaceMgr::globalInitialLib] Failed to initial " +
                          storedPath("scripted") + ". error code 77"))
      << join(log.messages());
  // The exact list also shows that a library whose Init failed gets neither GetPort nor Cleanup.
  EXPECT_EQ(std::vector<std::string>({"Init()", "GetLastErr()"}), newCalls());

  EXPECT_EQ(14316u, startFilePlay(port));
  const std::vector<std::string> calls = newCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ("Init()", calls[0]);
  // The count covers both requests, so 1 means that the failed one never got as far as taking a
  // port.
  EXPECT_EQ(1u, scripted().callCount("GetPort"));
}

TEST_F(LoaderTest, ATagIsLoadedOnceWhateverPathLaterRequestsGive) {
  Port first(*module, 1);
  EXPECT_EQ(14316u, startFilePlay(first));
  Port second(*module, 2);
  // Same tag, other file name: the lookup goes by tag, so this path is not used. One Init but two
  // GetPort calls show a shared library with a port for each adapter.
  CTempletFilterInfo other = templet("scripted", "elsewhere.so");
  second.as<CISetTempletFilterInfo>()->setTempletFilterInfo(other);
  EXPECT_EQ(14316u, startFilePlay(second)) << "the first library's table serves the tag";
  EXPECT_EQ(1u, scripted().callCount("Init"));
  EXPECT_EQ(2u, scripted().callCount("GetPort"));
}

TEST_F(LoaderTest, TwoTagsForOneFileAreTwoEntriesEachCleanedUp) {
  namespace fs = std::filesystem;
  const fs::path alias = fs::path(testRoot()) / "ThirdPart/orva/alias";
  std::error_code ignored;
#if defined(_WIN32)
  // Wine makes no directory symlinks; a hard link is the same file too. A
  // loaded file's links cannot be removed, so one left by an earlier run
  // stays while it is still the same file.
  const fs::path target = libraryPath("scripted");
  const fs::path link = alias / scriptedDllName();
  // With an error code argument, a link that does not exist yet counts as not equivalent instead
  // of throwing, so a first run goes on to create it.
  if (!fs::equivalent(link, target, ignored)) {
    fs::remove_all(alias, ignored);
    fs::create_directory(alias);
    fs::create_hard_link(target, link);
  }
#else
  // This removes the link itself, not the directory it points to, and a missing alias is no error.
  // A link left by an earlier run would make the creation below throw.
  fs::remove(alias, ignored);
  fs::create_directory_symlink(fs::path(testRoot()) / "ThirdPart/orva/scripted", alias);
#endif
  {
    Port a(*module, 1, "scripted");
    Port b(*module, 2, "alias");
    EXPECT_EQ(14316u, startFilePlay(a));
    EXPECT_EQ(14316u, startFilePlay(b));
    // Both tags reach the same file and share one journal. The loader keeps an entry per tag, so
    // Init runs twice, and Cleanup must match it at unload.
    EXPECT_EQ(2u, scripted().callCount("Init"));
  }
  EXPECT_EQ(0u, scripted().callCount("Cleanup")) << "released ports leave the libraries loaded";
  EXPECT_TRUE(module->close());
  EXPECT_EQ(2u, scripted().callCount("Cleanup"));
  fs::remove_all(alias, ignored);
}

TEST_F(LoaderTest, ModuleUnloadCleansUpAndUnloadsTheLibrary) {
  {
    // The inner block releases the port before the module closes, so the Cleanup seen below comes
    // from the unload and not from a port.
    Port port(*module, 1);
    EXPECT_EQ(14316u, startFilePlay(port));
  }
  EXPECT_TRUE(module->close()) << "the module must really unload";
  const std::vector<std::string> calls = scripted().journal();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ("Cleanup()", calls.back());
}

TEST_F(LoaderTest, UnheldLibraryIsUnmappedWithTheModule) {
  // This tag's library is held by nobody but the plug-in.
  {
    Port port(*module, 1, "no_snatch");
    EXPECT_EQ(14316u, startFilePlay(port));
  }
  const std::string path = libraryPath("no_snatch");
  void* probe = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, probe) << "loaded while the module lives";
  // A successful probe adds a reference of its own. Without this dlclose the library would stay
  // mapped and the last check would fail.
  dlclose(probe);
  EXPECT_TRUE(module->close());
  EXPECT_EQ(nullptr, dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD));
}

TEST_F(LoaderTest, LibraryWhoseDependencyLiesBesideItLoads) {
  const std::string path = libraryPath("with_dep");
  ASSERT_EQ(nullptr, dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
      << "plain dlopen must not find the dependency, or this test proves nothing";
  Port port(*module, 1, "with_dep");
  EXPECT_EQ(14316u, startFilePlay(port)) << join(log.messages());
}

TEST_F(LoaderTest, ReleasingANameNeverLoadedIsLogged) {
  // A port bound to "scripted" whose tag is changed afterwards releases the
  // new tag, which the loader does not know.
  {
    Port port(*module, 1);
    EXPECT_EQ(14316u, startFilePlay(port));
    // The release goes by the tag the port has at that moment, not the one it was bound with. The
    // log is cleared next, so only lines from the port's destruction at the end of the block
    // remain.
    port.as<CISetTempletFilterInfo>()->setTempletFilterInfo(templet("renamed"));
    log.clear();
  }
  EXPECT_TRUE(log.has(4, 1, kLoaderFile,
                      "[COrvaInterfaceMgr::releaseOrvaInterface] Failed to release interface of "
                      "renamed!"))
      << join(log.messages());
}

}  // namespace
}  // namespace qvtest
