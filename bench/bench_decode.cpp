// Decode speed of the reference playback library: its benchmark function
// decodes the clip's video as fast as it can, with the decoder set up as a
// port sets it up and nothing rendered. The command sets this against
// ffmpeg decoding the same clip with the same number of threads, and the
// Windows build of the library (run under Wine) against the Linux one.
//
//   bench_decode LIBRARY CLIP THREADS
// Output: RESULT decode threads=N fps=<frames per second>
#include <cstdio>
#include <cstdlib>

#include "orva_sys.h"

namespace {
typedef int (*DecodeBenchmarkFn)(const char* path, int threads, double* fps);
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_decode LIBRARY CLIP THREADS\n");
    return 2;
  }
  // The library's own directory comes first for its dependencies, as when
  // the plug-in loads it: on Windows its FFmpeg DLLs lie beside it.
  ORVA_MODULE library = ORVA_dlopen(argv[1]);
  if (library == nullptr) {
    std::fprintf(stderr, "bench_decode: cannot load %s: %s\n", argv[1], ORVA_dlerror());
    return 1;
  }
  auto decode =
      reinterpret_cast<DecodeBenchmarkFn>(ORVA_dlsym(library, "orva_reference_decode_benchmark"));
  if (decode == nullptr) {
    std::fprintf(stderr, "bench_decode: the library has no orva_reference_decode_benchmark\n");
    return 1;
  }
  const int threads = std::atoi(argv[3]);
  double fps = 0.0;
  const int error = decode(argv[2], threads, &fps);
  if (error != 0 || fps <= 0.0) {
    std::fprintf(stderr, "bench_decode: decoding %s failed (error %d)\n", argv[2], error);
    return 1;
  }
  std::printf("RESULT decode threads=%d fps=%.1f\n", threads, fps);
  std::fflush(stdout);
  ORVA_dlclose(library);
  return 0;
}
