// The system loader as a host framework uses it, one file per platform:
// no search of the module's own directory (the plug-in's loader does that
// for the playback libraries). Stateless; callable from any thread.
#ifndef QV_HOSTLIB_MODULE_LOADER_H
#define QV_HOSTLIB_MODULE_LOADER_H

#include <string>

namespace qvhost {

// The module at `path`, or null with the system's reason in `why`.
void* loadModule(const std::string& path, std::string& why);
void* findSymbol(void* module, const char* name);
void unloadModule(void* module);
// Whether the file at `path` is still mapped into the process.
bool stillLoaded(const std::string& path);

}  // namespace qvhost

#endif  // QV_HOSTLIB_MODULE_LOADER_H
