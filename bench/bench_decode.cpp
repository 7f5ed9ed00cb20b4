// Decode speed of the reference playback library: its benchmark function
// decodes the clip's video as fast as it can, with the decoder set up as a
// port sets it up and nothing rendered. The command sets this against
// ffmpeg decoding the same clip with the same number of threads.
//
//   bench_decode LIBRARY CLIP THREADS
// Output: RESULT decode threads=N fps=<frames per second>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {
typedef int (*DecodeBenchmarkFn)(const char* path, int threads, double* fps);
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_decode LIBRARY CLIP THREADS\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "bench_decode: %s\n", dlerror());
    return 1;
  }
  auto decode =
      reinterpret_cast<DecodeBenchmarkFn>(dlsym(library, "orva_reference_decode_benchmark"));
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
  dlclose(library);
  return 0;
}
