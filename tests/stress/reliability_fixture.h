// A fixture for the reliability suites that drive the module with the
// scripted library: a fresh module per test (and per table row through
// restart()), the library held open across tests, the pacing pause counted
// instead of slept, and the journal read as "calls since last asked".
#ifndef RELIABILITY_FIXTURE_H
#define RELIABILITY_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orva_sys.h"
#include "qv_test_support.h"

namespace qvrel {

class ModuleTest : public ::testing::Test {
 protected:
  static qvtest::Scripted& scripted() {
    static qvtest::Scripted library("scripted");
    return library;
  }
  static void noSleep(unsigned) {}

  void SetUp() override {
    ORVA_setSleepHook(&ModuleTest::noSleep);
    restart();
  }
  void TearDown() override {
    closeModule();
    ORVA_setSleepHook(nullptr);
  }

  // Unloads the module (checking that it really goes), resets the library
  // and loads the module afresh.
  void restart() {
    closeModule();
    scripted().reset();
    scripted().setResult("GetLastErr", 42);
    m_seen = 0;
    module = std::make_unique<qvtest::PluginModule>();
    log.clear();
  }
  void closeModule() {
    if (module) {
      EXPECT_TRUE(module->close()) << "the module stayed mapped after dlclose";
    }
    module.reset();
  }

  // Journal lines written since the last call.
  std::vector<std::string> newCalls() {
    std::vector<std::string> all = scripted().journal();
    if (m_seen > all.size()) m_seen = 0;
    std::vector<std::string> fresh(all.begin() + static_cast<long>(m_seen), all.end());
    m_seen = all.size();
    return fresh;
  }

  qvtest::LogCapture log;
  std::unique_ptr<qvtest::PluginModule> module;

 private:
  std::size_t m_seen = 0;
};

}  // namespace qvrel

#endif  // RELIABILITY_FIXTURE_H
