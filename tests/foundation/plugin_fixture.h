// A fresh module per test (its statics start over), the scripted library
// held open across tests (its journal survives the module's unload), and
// the pacing pause counted instead of slept.
#ifndef PLUGIN_FIXTURE_H
#define PLUGIN_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "orva_sys.h"
#include "qv_test_support.h"

namespace qvtest {

class PluginTest : public ::testing::Test {
 protected:
  static Scripted& scripted() {
    static Scripted library("scripted");
    return library;
  }
  static void countSleep(unsigned ms) { s_sleptMs += ms; }

  void SetUp() override {
    scripted().reset();
    s_sleptMs = 0;
    ORVA_setSleepHook(&PluginTest::countSleep);
    module = std::make_unique<PluginModule>();
  }
  void TearDown() override {
    if (module) {
      EXPECT_TRUE(module->close()) << "the module stayed mapped after dlclose";
    }
    module.reset();
    ORVA_setSleepHook(nullptr);
  }

  // Journal lines written since the last call.
  std::vector<std::string> newCalls() {
    std::vector<std::string> all = scripted().journal();
    std::vector<std::string> fresh(all.begin() + static_cast<long>(m_seen), all.end());
    m_seen = all.size();
    return fresh;
  }

  static inline std::atomic<unsigned> s_sleptMs{0};
  LogCapture log;
  std::unique_ptr<PluginModule> module;

 private:
  std::size_t m_seen = 0;
};

}  // namespace qvtest

#endif  // PLUGIN_FIXTURE_H
