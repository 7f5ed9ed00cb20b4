// The 32-bit Windows build keeps the original target's layout: handles,
// user values and frame words of 4 bytes, library calls in __stdcall, and
// exports a host and the plug-in find by their plain names.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <type_traits>

#include "host/orva_interface.h"
#include "host/qv_host_types.h"
#include "host/qv_plugin_exports.h"
#include "hostlib/orva_table.h"
#include "orva_sys.h"

// Holds the binary contract at two stages: the static_asserts stop the build when a size or
// calling convention differs, and the tests load the built DLLs and look up their exports. The
// paths come from QV_MODULE_PATH and QV_TEST_ROOT, with slashes turned to backslashes. The plug-in
// is opened through Library, which owns one module handle, and the scripted library through the
// ORVA_ calls. The last test also creates and deletes a filter between loading and unloading.
static_assert(sizeof(void*) == 4, "the Windows build is 32-bit");
static_assert(sizeof(QvWindowHandle) == 4 && sizeof(QvWindowHandle) == sizeof(HWND),
              "a window handle is the system's 4-byte HWND");
static_assert(sizeof(QvUserValue) == 4, "callback user values are 4 bytes");
static_assert(sizeof(QvFrameWord) == 4, "frame-record words are 4 bytes");
static_assert(sizeof(tagDecodeVideoFrame) == 56, "the host's frame record is 56 bytes");
static_assert(sizeof(tagOrvaVideoFrame) == 44, "the library's frame record is 11 words");
static_assert(sizeof(ORVA_MODULE) == sizeof(HMODULE), "a module is the system's handle");
// 116 bytes in all; adding or dropping a function pointer changes the size and stops the build
// here.
static_assert(sizeof(tagOrvaInterface) == 29 * 4, "the table holds 29 4-byte pointers");
// Callee-cleanup convention: a cdecl pointer type is a different type.
static_assert(
    !std::is_same<PFN_ORVA_FILTER_SetVolume, ORVA_BOOL (*)(std::int32_t, std::int32_t)>::value,
    "library functions are __stdcall");
// The assertion above rules out the cdecl type; this one pins the whole signature, result and
// arguments included.
static_assert(std::is_same<PFN_ORVA_FILTER_SetVolume,
                           ORVA_BOOL(__stdcall*)(std::int32_t, std::int32_t)>::value,
              "library functions are __stdcall");
// The callee removes the arguments in this convention, so a callback built with another one would
// leave the library's stack unbalanced.
static_assert(
    std::is_same<ORVA_DecVideoCallBack, void(__stdcall*)(std::uint32_t, const tagOrvaVideoFrame*,
                                                         QvUserValue, std::uint32_t)>::value,
    "the decoded-video callback is __stdcall");

namespace {

// An unset variable gives an empty string, since a std::string must not be built from null; the
// tests assert that it is not empty.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string nativePath(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::string modulePath() { return nativePath(env("QV_MODULE_PATH")); }

std::string scriptedPath() {
  std::string root = env("QV_TEST_ROOT");
  return nativePath(root + "/ThirdPart/orva/scripted/scripted_orva.dll");
}

// Opened as a host opens it; closed at the end of the scope.
class Library {
 public:
  // The error code is read straight after the load, before another call can change it. It means
  // something only when get() is null.
  explicit Library(const std::string& path)
      : m_module(LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)),
        m_error(GetLastError()) {}
  ~Library() { close(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  HMODULE get() const { return m_module; }
  DWORD error() const { return m_error; }
  // Clearing the handle lets a test close early without the destructor freeing the module a second
  // time.
  void close() {
    if (m_module != nullptr) FreeLibrary(m_module);
    m_module = nullptr;
  }

 private:
  // Must stay declared before m_error: members are initialised in this order, and the load has to
  // come before GetLastError.
  HMODULE m_module;
  DWORD m_error;
};

// Gives null for a missing export. Nothing checks that Fn matches the real function, so the caller
// must name the right type.
template <class Fn>
Fn procedure(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

TEST(WindowsExports, PluginFunctionsResolveByPlainName) {
  ASSERT_FALSE(env("QV_MODULE_PATH").empty());
  Library plugin(modulePath());
  ASSERT_NE(nullptr, plugin.get()) << modulePath() << ": error " << plugin.error();
  const char* names[] = {
      QV_EXPORT_CREATE_SOURCE,      QV_EXPORT_CREATE_SPLITTER, QV_EXPORT_CREATE_DECODER,
      QV_EXPORT_CREATE_RENDER,      QV_EXPORT_DELETE_SOURCE,   QV_EXPORT_DELETE_SPLITTER,
      QV_EXPORT_DELETE_DECODER,     QV_EXPORT_DELETE_RENDER,   QV_EXPORT_GET_MEDIA_OPERATE,
      QV_EXPORT_SET_ALL_WAVE_AUDIO,
  };
  // EXPECT rather than ASSERT, so one run reports all the missing names. A __stdcall export left
  // with a decorated name, such as one ending in @8, would not be found.
  for (const char* name : names) {
    EXPECT_NE(nullptr, GetProcAddress(plugin.get(), name)) << name;
  }
}

TEST(WindowsExports, LibraryFunctionsResolveByPlainName) {
  ASSERT_FALSE(env("QV_TEST_ROOT").empty());
  ORVA_MODULE library = ORVA_dlopen(scriptedPath().c_str());
  ASSERT_NE(nullptr, library) << scriptedPath() << ": " << ORVA_dlerror();
  tagOrvaInterface table{};
  // orvaFillTable gives a bit for each function it found; what remains of the full mask is
  // missing. With a full mask of 111 and 101 found, 010 is left and gets named in the message.
  const std::uint32_t missing = qvhost::kOrvaAllFunctions & ~qvhost::orvaFillTable(library, table);
  EXPECT_EQ(0u, missing) << "missing: " << qvhost::orvaFunctionNames(missing);
  EXPECT_EQ(0, ORVA_dlclose(library));
}

// The module sets ACE up when it loads and tears it down when it unloads,
// so a host can unload it and load it again in the same process.
TEST(WindowsModule, UnloadsAndLoadsAgain) {
  const std::string path = modulePath();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Library plugin(path);
    ASSERT_NE(nullptr, plugin.get()) << path << ": error " << plugin.error();
    auto create = procedure<QvCreateSourceFilterFn>(plugin.get(), QV_EXPORT_CREATE_SOURCE);
    auto destroy = procedure<QvDeleteFilterFn>(plugin.get(), QV_EXPORT_DELETE_SOURCE);
    ASSERT_NE(nullptr, create);
    ASSERT_NE(nullptr, destroy);
    EXPECT_NE(nullptr, create(7, "orva"));
    // The filter is deleted while the module's code is still loaded.
    EXPECT_EQ(0, destroy(7));

    // Kept for the comparison below, because close() sets the stored handle to null.
    HMODULE handle = plugin.get();
    plugin.close();
    HMODULE still = nullptr;
    // The flag asks for the handle without taking a reference, so the check itself cannot keep the
    // module loaded.
    EXPECT_EQ(
        0, GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(), &still))
        << "the module stayed loaded";
    EXPECT_NE(handle, still);
  }
}

}  // namespace
