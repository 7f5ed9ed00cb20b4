// The module loader and the table filler that qvplay and the suites share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostlib/log_watch.h"
#include "hostlib/orva_table.h"
#include "hostlib/plugin_module.h"
#include "hostlib/plugin_port.h"
#include "qv_test_support.h"

namespace {

// Each of the ten exports, for checks over all of them.
struct ExportField {
  const char* name;
  // Brings function pointers of different types to void*, so that one loop can compare them all
  // with null or with a looked-up symbol.
  void* (*get)(const qvhost::PluginExports&);
};

// The lambda captures nothing and so converts to the plain function pointer in ExportField. The
// field and its exported name stand side by side, which lets a test find a field filled from the
// wrong symbol.
#define QV_EXPORT_FIELD(field, exported)                                                      \
  {                                                                                           \
    exported, [](const qvhost::PluginExports& e) { return reinterpret_cast<void*>(e.field); } \
  }

// Built once, on first use. An export added to the module needs a line here too, or the checks
// over all exports pass it by.
const std::vector<ExportField>& exportFields() {
  static const std::vector<ExportField> fields = {
      QV_EXPORT_FIELD(createSourceFilter, QV_EXPORT_CREATE_SOURCE),
      QV_EXPORT_FIELD(createSplitterFilter, QV_EXPORT_CREATE_SPLITTER),
      QV_EXPORT_FIELD(createDecoderFilter, QV_EXPORT_CREATE_DECODER),
      QV_EXPORT_FIELD(createRenderFilter, QV_EXPORT_CREATE_RENDER),
      QV_EXPORT_FIELD(deleteSourceFilter, QV_EXPORT_DELETE_SOURCE),
      QV_EXPORT_FIELD(deleteSplitterFilter, QV_EXPORT_DELETE_SPLITTER),
      QV_EXPORT_FIELD(deleteDecoderFilter, QV_EXPORT_DELETE_DECODER),
      QV_EXPORT_FIELD(deleteRenderFilter, QV_EXPORT_DELETE_RENDER),
      QV_EXPORT_FIELD(getMediaOperateInstance, QV_EXPORT_GET_MEDIA_OPERATE),
      QV_EXPORT_FIELD(setAllWaveAudio, QV_EXPORT_SET_ALL_WAVE_AUDIO),
  };
  return fields;
}
#undef QV_EXPORT_FIELD

void expectNoExports(const qvhost::PluginExports& e) {
  for (const ExportField& f : exportFields()) EXPECT_EQ(f.get(e), nullptr) << f.name;
}

TEST(PluginModuleTest, ResolvesEachExportByItsNameAndReallyUnloads) {
  qvhost::PluginModule module;
  std::string error;
  ASSERT_TRUE(module.open(qvtest::modulePath(), error)) << error;
  EXPECT_TRUE(module.isOpen());
  for (const ExportField& f : exportFields()) {
    EXPECT_NE(f.get(module), nullptr) << f.name;
    // Being non-null is not enough: this finds two exports that were swapped while the table was
    // filled.
    EXPECT_EQ(f.get(module), module.symbol(f.name)) << f.name;
  }
  EXPECT_EQ(module.symbol("ORVA_FILTER_Init"), nullptr) << "the module is no playback library";
  // True has to mean that the module was really unmapped, not merely that the handle was given
  // back.
  EXPECT_TRUE(module.close()) << "the module stayed mapped after its last close";
  EXPECT_FALSE(module.isOpen());
  // A field left set would point into code that is no longer mapped, so closing has to clear them
  // all.
  expectNoExports(module);
  EXPECT_EQ(module.symbol(QV_EXPORT_CREATE_SOURCE), nullptr);
}

// Two kinds of refusal: a path that cannot be loaded, and a library that loads but has none of the
// plug-in's exports. The second has to name all the missing ones at once, not stop at the first.
TEST(PluginModuleTest, RefusesWhatIsNoPluginAndKeepsNothingOpen) {
  const std::string absent = qvtest::testRoot() + "no/such/module.so";
  const std::string library = qvtest::libraryPath("scripted");
  struct Case {
    std::string path;
    std::string errorStart;
  };
  const Case cases[] = {
      {absent, "cannot load the plug-in module " + absent + ": "},
      {library, "the plug-in module " + library +
                    " does not export createSourceFilter, createSplitterFilter, "
                    "createDecoderFilter, createRenderFilter, deleteSourceFilter, "
                    "deleteSplitterFilter, deleteDecoderFilter, deleteRenderFilter, "
                    "getMediaOperateInstance, setAllWaveAudio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A module held before is closed first, so a refused path leaves none.
    qvhost::PluginModule module;
    std::string error;
    ASSERT_TRUE(module.open(qvtest::modulePath(), error)) << error;
    EXPECT_FALSE(module.open(c.path, error));
    // Only the beginning is compared, because the loader's own text follows in the first case and
    // varies with the platform.
    EXPECT_EQ(error.compare(0, c.errorStart.size(), c.errorStart), 0) << error;
    EXPECT_FALSE(module.isOpen());
    expectNoExports(module);
    // The loader can be used again after a refusal.
    ASSERT_TRUE(module.open(qvtest::modulePath(), error)) << error;
    EXPECT_TRUE(module.close());
  }
}

TEST(OrvaTableTest, FillsWhatTheLibraryExportsAndLeavesTheRestNull) {
  struct Case {
    const char* tag;
    std::uint32_t missing;
  };
  // Each tag stands for a scripted library that lacks the functions in the mask; required_only
  // lacks all but the required ones.
  const Case cases[] = {
      {"scripted", 0},
      {"no_playsound", ORVA_FN_BIT(PlaySound)},
      {"no_decvideo", ORVA_FN_BIT(SetDecVideoCallBack)},
      {"required_only", qvhost::kOrvaAllFunctions & ~kOrvaRequiredFunctions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    ORVA_MODULE library = ORVA_dlopen(qvtest::libraryPath(c.tag).c_str());
    ASSERT_NE(library, nullptr) << ORVA_dlerror();
    tagOrvaInterface table{};
    const std::uint32_t present = qvhost::orvaFillTable(library, table);
    EXPECT_EQ(present, qvhost::kOrvaAllFunctions & ~c.missing)
        << "missing: " << qvhost::orvaFunctionNames(qvhost::kOrvaAllFunctions & ~present);
    // Checks one entry against a direct lookup, since the returned mask alone cannot show that a
    // pointer went into the right place.
    EXPECT_EQ(reinterpret_cast<void*>(table.ORVA_FILTER_Init),
              ORVA_dlsym(library, "ORVA_FILTER_Init"));
    // Holds in both directions: null exactly where the mask lists PlaySound, which is so for
    // no_playsound and also for required_only.
    EXPECT_EQ(table.ORVA_FILTER_PlaySound == nullptr, (c.missing & ORVA_FN_BIT(PlaySound)) != 0);
    // Init and Cleanup are among the required functions, so they can be called in each case. This
    // has to happen before the library is closed, as the table points into it.
    EXPECT_TRUE(table.ORVA_FILTER_Init());
    EXPECT_TRUE(table.ORVA_FILTER_Cleanup());
    EXPECT_EQ(ORVA_dlclose(library), 0);
  }
}

// Never called; it only gives the table an entry that is not null, which filling without a library
// has to remove.
ORVA_BOOL ORVA_CALL staleInit() { return 1; }

TEST(OrvaTableTest, WithoutALibraryEveryEntryIsNull) {
  tagOrvaInterface table{};
  table.ORVA_FILTER_Init = &staleInit;  // what a table held before is not kept
  EXPECT_EQ(qvhost::orvaFillTable(nullptr, table), 0u);
  EXPECT_EQ(orvaPresentFunctions(table), 0u);
}

TEST(OrvaTableTest, NamesAndCountsASetInTableOrder) {
  struct Case {
    std::uint32_t set;
    int count;
    const char* names;
  };
  // Names come in table order, whatever the order in the expression: SetDecVideoCallBack is
  // written first in the second case but listed last.
  const Case cases[] = {
      {0, 0, ""},
      {ORVA_FN_BIT(SetDecVideoCallBack) | ORVA_FN_BIT(GetLastErr), 2,
       "GetLastErr, SetDecVideoCallBack"},
      {kOrvaRequiredFunctions, 13,
       "GetLastErr, Init, Cleanup, GetPort, FreePort, Play, Stop, OpenStream, InputData, "
       "CloseStream, OpenFile, CloseFile, GetTotalTime"},
      // Bits past the 29 functions name nothing.
      {~std::uint32_t{0} & ~qvhost::kOrvaAllFunctions, 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvhost::orvaFunctionCount(c.set), c.count) << c.names;
    EXPECT_EQ(qvhost::orvaFunctionNames(c.set), c.names);
  }
  // With all 32 bits set only the 29 known functions count; the three bits above them are ignored.
  EXPECT_EQ(qvhost::orvaFunctionCount(~std::uint32_t{0}), ORVA_FUNCTION_COUNT);
}

// A function that the loader does not require and no operation needs would
// be one the plug-in never calls, and `qvplay check` could not say what its
// absence costs; each capability is served by operations of its own.
TEST(OperationRowsTest, EveryOptionalFunctionIsNeededBySomeOperation) {
  std::uint32_t needed = 0;
  for (const tagOrvaOperationNeeds& op : kOrvaOperations) needed |= op.needs;
  const std::uint32_t optional = qvhost::kOrvaAllFunctions & ~kOrvaRequiredFunctions;
  // What remains are optional functions that no operation lists. If PlaySound were in no row, its
  // bit would stay set here and its name would appear in the failure.
  EXPECT_EQ(0u, optional & ~needed) << qvhost::orvaFunctionNames(optional & ~needed);
  for (const tagOrvaCapabilityNeeds& c : kOrvaCapabilities) {
    // Collects the needs of this capability's operations. It stays 0 when there are none, but also
    // when those there are need no function, and both count as a failure.
    std::uint32_t served = 0;
    for (const tagOrvaOperationNeeds& op : kOrvaOperations) {
      if (op.capability == c.capability) served |= op.needs;
    }
    EXPECT_NE(0u, served) << c.name << " has no operation";
  }
}

TEST(PluginPortTest, HoldsTheFourRolesAndEveryInterfaceUntilReleased) {
  qvhost::PluginModule module;
  std::string error;
  ASSERT_TRUE(module.open(qvtest::modulePath(), error)) << error;
  {
    // The inner scope ends before module.close(), because the port still has roles to delete and
    // needs the module's exports for that.
    qvhost::PluginPort port;
    EXPECT_EQ(port.release(), 0) << "nothing held, nothing deleted";
    ASSERT_TRUE(port.create(module, 5, "orva", error)) << error;
    EXPECT_TRUE(port.created());
    EXPECT_EQ(port.number(), 5u);
    EXPECT_EQ(port.media, module.getMediaOperateInstance(5));
    EXPECT_NE(port.templet, nullptr);
    EXPECT_NE(port.snatch, nullptr);
    EXPECT_NE(port.decodeOutput, nullptr);
    EXPECT_NE(port.getSplitterInfo, nullptr);
    EXPECT_EQ(port.release(), 0);
    EXPECT_FALSE(port.created());
    EXPECT_EQ(port.source, nullptr);
    EXPECT_EQ(module.getMediaOperateInstance(5), nullptr) << "the last delete ends the port";
    EXPECT_EQ(port.release(), 0) << "a second release deletes nothing";

    // Abandoned roles stay with the module.
    ASSERT_TRUE(port.create(module, 6, "orva", error)) << error;
    // The port forgets its roles without deleting them. The release after it therefore has nothing
    // to do, and number 6 stays alive in the module.
    port.abandon();
    EXPECT_FALSE(port.created());
    EXPECT_EQ(port.release(), 0);
    EXPECT_NE(module.getMediaOperateInstance(6), nullptr);
    // Creating on a number that is still alive works and takes its roles over: when this port is
    // destroyed, number 6 is gone, although the roles abandoned before were never deleted.
    ASSERT_TRUE(port.create(module, 6, "orva", error)) << error;
  }  // the destructor releases
  EXPECT_EQ(module.getMediaOperateInstance(6), nullptr);
  EXPECT_TRUE(module.close());
}

// The 7 and the name "hostlib_test" are what the has() check below looks for, so they must change
// together.
void writeLine(tagQvLogLevel level, int n) {
  CQVWriteLog::writeLog(level, 7, 0x1, "hostlib_test", 1, "line %d", n);
}

TEST(LogWatchTest, KeepsTheLevelAskedForAndTheNewestWhenBounded) {
  struct Case {
    const char* what;
    int level;
    std::size_t keep;
    int errors;  // error lines written, each after a progress line
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"every level",
       qvhost::LogWatch::kEveryLevel,
       0,
       2,
       {"line 0", "line 0", "line 1", "line 1"}},
      {"errors only", QV_LOG_ERROR, 0, 3, {"line 0", "line 1", "line 2"}},
      // Full at four: the older half goes before the fifth.
      {"bounded", QV_LOG_ERROR, 4, 5, {"line 2", "line 3", "line 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvhost::LogWatch watch(c.level, c.keep);
    for (int i = 0; i < c.errors; ++i) {
      writeLine(QV_LOG_PROGRESS, i);
      writeLine(QV_LOG_ERROR, i);
    }
    EXPECT_EQ(watch.messages(), c.kept);
    EXPECT_TRUE(watch.has(QV_LOG_ERROR, 7, "hostlib_test", "line 0") == (c.kept[0] == "line 0"));
    watch.clear();
    EXPECT_TRUE(watch.records().empty());
  }
}

TEST(LogWatchTest, ExplainsWhatCameSinceTheMarkAlsoAfterTheOldestWent) {
  qvhost::LogWatch watch(QV_LOG_ERROR, 4);
  EXPECT_EQ(watch.explainSinceMark(), "");
  writeLine(QV_LOG_ERROR, 0);
  writeLine(QV_LOG_ERROR, 1);
  watch.mark();
  EXPECT_EQ(watch.explainSinceMark(), "") << "nothing since the mark";
  writeLine(QV_LOG_ERROR, 2);
  writeLine(QV_LOG_WARNING, 9);
  EXPECT_EQ(watch.explainSinceMark(), "\n  plug-in: line 2");
  // Two lines go at the fifth record; the mark moves with the rest.
  writeLine(QV_LOG_ERROR, 3);
  writeLine(QV_LOG_ERROR, 4);
  EXPECT_EQ(watch.messagesSinceMark(), (std::vector<std::string>{"line 2", "line 3", "line 4"}));
  // The argument limits the answer to the newest lines, here two of the three.
  EXPECT_EQ(watch.messagesSinceMark(2), (std::vector<std::string>{"line 3", "line 4"}));
  for (int i = 5; i < 12; ++i) writeLine(QV_LOG_ERROR, i);
  EXPECT_EQ(watch.messagesSinceMark(),
            (std::vector<std::string>{"line 8", "line 9", "line 10", "line 11"}));
}

}  // namespace
