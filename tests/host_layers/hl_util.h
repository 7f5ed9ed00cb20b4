// Paths, scratch directories and environment helpers of the host-layer
// tests, for Linux and Windows.
#ifndef HL_UTIL_H
#define HL_UTIL_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

// An empty QV_TEST_ROOT counts as unset: both fall back to the compiled-in HL_TEST_ROOT.
inline std::string hlTestRoot() {
  const char* root = std::getenv("QV_TEST_ROOT");
  return root != nullptr && *root != '\0' ? root : HL_TEST_ROOT;
}

inline std::string hlVariantDir(const std::string& tag) {
  return hlTestRoot() + "/ThirdPart/orva/" + tag;
}

inline std::string hlVariantPath(const std::string& tag) {
#if defined(_WIN32)
  return hlVariantDir(tag) + "/scripted_orva.dll";
#else
  return hlVariantDir(tag) + "/libscripted_orva.so";
#endif
}

inline void hlSetEnv(const char* name, const std::string& value) {
#if defined(_WIN32)
  _putenv_s(name, value.c_str());
#else
  // The 1 overwrites a value that is already set, as _putenv_s does on Windows.
  setenv(name, value.c_str(), 1);
#endif
}

inline void hlUnsetEnv(const char* name) {
#if defined(_WIN32)
  // An empty value removes the variable on Windows.
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

// A fresh directory in the system's temporary directory, removed with
// everything in it when the object goes. Paths use '/'.
class HlTempDir {
 public:
  HlTempDir() {
    namespace fs = std::filesystem;
    std::random_device seed;
    std::mt19937_64 rng(seed());
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path candidate = base / ("hl_" + std::to_string(rng() % 1000000000ULL));
      std::error_code ec;
      // create_directory returns false for a name that already exists, so a directory made by
      // another process is not shared; the loop draws another name, up to 100 times.
      if (fs::create_directory(candidate, ec)) {
        m_path = candidate.generic_string();
        return;
      }
    }
    throw std::runtime_error("no temporary directory");
  }
  ~HlTempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, as a destructor must not throw.
    std::filesystem::remove_all(m_path, ec);
  }
  // A copy would remove the same directory while the other object still uses it.
  HlTempDir(const HlTempDir&) = delete;
  HlTempDir& operator=(const HlTempDir&) = delete;

  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// A file that cannot be opened reads as an empty string. Binary mode keeps line ends as they are
// on Windows, so tests can compare exact bytes.
inline std::string hlReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void hlWriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

#endif  // HL_UTIL_H
