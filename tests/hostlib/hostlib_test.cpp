// The module loader and the table filler that qvplay and the suites share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostlib/orva_table.h"
#include "hostlib/plugin_module.h"
#include "qv_test_support.h"

namespace {

// Each of the ten exports, for checks over all of them.
struct ExportField {
  const char* name;
  void* (*get)(const qvhost::PluginExports&);
};

#define QV_EXPORT_FIELD(field, exported)                                                      \
  {                                                                                           \
    exported, [](const qvhost::PluginExports& e) { return reinterpret_cast<void*>(e.field); } \
  }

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
    EXPECT_EQ(f.get(module), module.symbol(f.name)) << f.name;
  }
  EXPECT_EQ(module.symbol("ORVA_FILTER_Init"), nullptr) << "the module is no playback library";
  EXPECT_TRUE(module.close()) << "the module stayed mapped after its last close";
  EXPECT_FALSE(module.isOpen());
  expectNoExports(module);
  EXPECT_EQ(module.symbol(QV_EXPORT_CREATE_SOURCE), nullptr);
}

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
    EXPECT_EQ(reinterpret_cast<void*>(table.ORVA_FILTER_Init),
              ORVA_dlsym(library, "ORVA_FILTER_Init"));
    EXPECT_EQ(table.ORVA_FILTER_PlaySound == nullptr, (c.missing & ORVA_FN_BIT(PlaySound)) != 0);
    EXPECT_TRUE(table.ORVA_FILTER_Init());
    EXPECT_TRUE(table.ORVA_FILTER_Cleanup());
    EXPECT_EQ(ORVA_dlclose(library), 0);
  }
}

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
  EXPECT_EQ(qvhost::orvaFunctionCount(~std::uint32_t{0}), ORVA_FUNCTION_COUNT);
}

// A function that the loader does not require and no operation needs would
// be one the plug-in never calls, and `qvplay check` could not say what its
// absence costs; each capability is served by operations of its own.
TEST(OperationRowsTest, EveryOptionalFunctionIsNeededBySomeOperation) {
  std::uint32_t needed = 0;
  for (const tagOrvaOperationNeeds& op : kOrvaOperations) needed |= op.needs;
  const std::uint32_t optional = qvhost::kOrvaAllFunctions & ~kOrvaRequiredFunctions;
  EXPECT_EQ(0u, optional & ~needed) << qvhost::orvaFunctionNames(optional & ~needed);
  for (const tagOrvaCapabilityNeeds& c : kOrvaCapabilities) {
    std::uint32_t served = 0;
    for (const tagOrvaOperationNeeds& op : kOrvaOperations) {
      if (op.capability == c.capability) served |= op.needs;
    }
    EXPECT_NE(0u, served) << c.name << " has no operation";
  }
}

}  // namespace
