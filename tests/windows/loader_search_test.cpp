// ORVA_dlopen on Windows: a playback library's own directory is searched
// first for the DLLs it imports, whichever separator the path uses.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "orva_sys.h"

namespace {

const std::string kBesideDir = QV_BESIDE_DIR;

std::string withSeparator(const std::string& path, char separator) {
  std::string out = path;
  for (char& c : out) {
    if (c == '/' || c == '\\') c = separator;
  }
  return out;
}

// The system's text for `code`, without the line break it ends with.
std::string systemText(long code) {
  char text[512] = {0};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) {
    text[--n] = '\0';
  }
  return text;
}

bool isLoaded(const char* moduleName) { return GetModuleHandleA(moduleName) != nullptr; }

typedef int (*ValueFn)();

// A library importing another one that only lies beside it.
class LoaderSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(isLoaded("beside_top.dll"));
    ASSERT_FALSE(isLoaded("beside_leaf.dll"));
  }
  void TearDown() override {
    EXPECT_FALSE(isLoaded("beside_top.dll")) << "a test left the fixture loaded";
    EXPECT_FALSE(isLoaded("beside_leaf.dll")) << "a test left the dependency loaded";
  }
  std::string topPath(char separator) const {
    return withSeparator(kBesideDir + "/beside_top.dll", separator);
  }
};

// Without the altered search path the dependency is not found: the fixture
// really depends on the library's own directory being searched.
TEST_F(LoaderSearchTest, PlainLoadLibraryMissesTheDependency) {
  const std::string path = topPath('\\');
  SetLastError(0);
  HMODULE module = LoadLibraryA(path.c_str());
  const DWORD error = GetLastError();
  if (module != nullptr) FreeLibrary(module);
  ASSERT_EQ(nullptr, module);
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), error);
}

TEST_F(LoaderSearchTest, DependencyBesideTheLibraryIsFoundWithEitherSeparator) {
  for (char separator : {'/', '\\'}) {
    SCOPED_TRACE(std::string("separator ") + separator);
    const std::string path = topPath(separator);
    ORVA_MODULE module = ORVA_dlopen(path.c_str());
    ASSERT_NE(nullptr, module) << path << ": " << ORVA_dlerror();
    EXPECT_TRUE(isLoaded("beside_leaf.dll"));

    auto top = reinterpret_cast<ValueFn>(ORVA_dlsym(module, "beside_top_value"));
    ASSERT_NE(nullptr, top);
    EXPECT_EQ(4243, top()) << "beside_top did not reach its dependency";

    EXPECT_EQ(0, ORVA_dlclose(module));
    // Closing the library releases the dependency it pulled in as well.
    EXPECT_FALSE(isLoaded("beside_top.dll"));
    EXPECT_FALSE(isLoaded("beside_leaf.dll"));
  }
}

TEST_F(LoaderSearchTest, FailuresGiveTheSystemCodeAndText) {
  struct Case {
    const char* what;
    std::string path;    // library to open
    const char* symbol;  // looked up when the library opened
    long code;           // ORVA_getlasterr() after the failure
  };
  const Case cases[] = {
      {"missing file", withSeparator(kBesideDir + "/no_such_library.dll", '\\'), nullptr,
       ERROR_MOD_NOT_FOUND},
      {"missing directory", withSeparator(kBesideDir + "/none/beside_top.dll", '/'), nullptr,
       ERROR_MOD_NOT_FOUND},
      {"missing export", topPath('\\'), "beside_top_value@0", ERROR_PROC_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    ORVA_MODULE module = ORVA_dlopen(c.path.c_str());
    void* address = nullptr;
    if (module != nullptr && c.symbol != nullptr) address = ORVA_dlsym(module, c.symbol);
    // Read before anything else can touch the thread's last error.
    const long code = ORVA_getlasterr();
    const std::string text = ORVA_dlerror();
    if (module != nullptr) {
      EXPECT_EQ(0, ORVA_dlclose(module));
    }

    if (c.symbol == nullptr) {
      EXPECT_EQ(nullptr, module);
    } else {
      EXPECT_NE(nullptr, module) << text;
      EXPECT_EQ(nullptr, address);
    }
    EXPECT_EQ(c.code, code);
    EXPECT_FALSE(systemText(c.code).empty());
    EXPECT_EQ(systemText(c.code), text);
  }
}

}  // namespace
