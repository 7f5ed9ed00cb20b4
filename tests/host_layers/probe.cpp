// A library that reports each time it is loaded: its constructor appends a
// line to the file named by HL_PROBE_FILE. Tells a test whether the loader
// found it among another file's dependencies.
#include <cstdio>
#include <cstdlib>

__attribute__((constructor)) static void hlProbeLoaded() {
  const char* file = std::getenv("HL_PROBE_FILE");
  if (file == nullptr) return;
  if (std::FILE* f = std::fopen(file, "a")) {
    std::fputs("loaded\n", f);
    std::fclose(f);
  }
}

extern "C" __attribute__((visibility("default"))) int hl_probe() { return 7; }
