// What both fuzz targets share: the module loaded once as a host loads it,
// with the test tree's paths compiled in (a fuzzer is run by hand, outside
// ctest).
#ifndef FUZZ_HOST_H
#define FUZZ_HOST_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "qv_test_support.h"

namespace qvfuzz {

inline qvtest::PluginModule& module() {
  // Never unloaded: the fuzzer runs until the process ends.
  static qvtest::PluginModule* loaded = [] {
    setenv("QV_TEST_ROOT", QV_FUZZ_TEST_ROOT, 0);
    setenv("QV_MODULE_PATH", QV_FUZZ_MODULE_PATH, 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    return new qvtest::PluginModule();
  }();
  return *loaded;
}

// Unloads the module when the fuzzer exits. Register it once the playback
// library is loaded: exit handlers run in reverse order of registration, so
// the module's teardown (which calls the library's Cleanup) then runs before
// the library's own static objects are destroyed.
inline void unloadAtExit() {
  std::atexit([] { module().close(); });
}

// A text that stays inside the directory it is appended to: every ".."
// loses its second dot.
inline std::string confined(std::string text) {
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '.' && text[i - 1] == '.') text[i] = '_';
  }
  return text;
}

}  // namespace qvfuzz

#endif  // FUZZ_HOST_H
