// The suites' host: a fresh module per test (its statics start over, and
// its unload is checked), a log capture, the playback library of one tag,
// and, when that library is the scripted one, its journal read as "calls
// since last asked". The host's pacing pause is counted instead of slept,
// unless a suite plays real media at real pace.
#ifndef QV_HOST_FIXTURE_H
#define QV_HOST_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orva_sys.h"
#include "qv_test_support.h"

namespace qvtest {

// How a suite's host is set up.
struct HostSetup {
  std::string tag = "scripted";  // the library its ports use
  bool scripted = true;          // a scripted library: held open and reset per test
  bool countSleeps = true;       // the pacing pause counted, not slept
  bool scriptLastError = false;  // GetLastErr answers 42 after each reset
};

class HostTest : public ::testing::Test {
 protected:
  HostTest() = default;
  explicit HostTest(HostSetup setup) : m_setup(std::move(setup)), m_tag(m_setup.tag) {}

  // The scripted library of `tag`, loaded once per process and kept: its
  // journal survives the module's unload.
  static Scripted& library(const std::string& tag) {
    static std::map<std::string, std::unique_ptr<Scripted>> libraries;
    std::unique_ptr<Scripted>& slot = libraries[tag];
    if (!slot) slot = std::make_unique<Scripted>(tag);
    return *slot;
  }
  // The scripted library the ports use now.
  Scripted& scripted() { return library(m_tag); }

  void SetUp() override {
    s_sleptMs = 0;
    if (m_setup.countSleeps) ORVA_setSleepHook(&HostTest::countSleep);
    load(m_tag);
  }
  void TearDown() override {
    closeModule();
    if (m_setup.countSleeps) ORVA_setSleepHook(nullptr);
  }

  // Unloads the module (checking that it really goes), resets the library
  // of `tag`, loads the module afresh and forgets the log lines so far.
  void restart(const std::string& tag) {
    load(tag);
    log.clear();
  }
  void restart() { restart(m_setup.tag); }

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

  static void countSleep(unsigned ms) { s_sleptMs += ms; }

  static inline std::atomic<unsigned> s_sleptMs{0};
  LogCapture log;
  std::unique_ptr<PluginModule> module;

 private:
  void load(const std::string& tag) {
    closeModule();
    m_tag = tag;
    if (m_setup.scripted) {
      scripted().reset();
      if (m_setup.scriptLastError) scripted().setResult("GetLastErr", 42);
    }
    m_seen = 0;
    module = std::make_unique<PluginModule>();
  }

  HostSetup m_setup;
  std::string m_tag = m_setup.tag;
  std::size_t m_seen = 0;
};

}  // namespace qvtest

#endif  // QV_HOST_FIXTURE_H
