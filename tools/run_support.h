// What every command of qvplay uses besides the plug-in: the stop signal
// (from system.h), and the few file checks and path edits done before a
// run or around it.
#ifndef QVPLAY_RUN_SUPPORT_H
#define QVPLAY_RUN_SUPPORT_H

#include <string>

#include "system.h"

namespace qvplay {

// Checks that `path` is a readable regular file; otherwise fills `error`.
bool checkReadableFile(const std::string& path, std::string& error);
bool isFile(const std::string& path);
bool isDirectory(const std::string& path);
// The size of a regular file; false when `path` is none.
bool fileSize(const std::string& path, long long& size);

// `path` against the current directory when it is relative: what the
// plug-in and its host library are given, since they take a path as a
// place of their own choosing would (a bare file name is refused there).
std::string absolutePath(const std::string& path);

// "dir/name.ext" -> "dir/name<insert>.ext"
std::string withBeforeExtension(const std::string& path, const std::string& insert);

// Makes the directory that `path` lies in, as a host does before it asks
// for a file there. Empty when it exists, else why not.
std::string makeParentDirectory(const std::string& path);

}  // namespace qvplay

#endif  // QVPLAY_RUN_SUPPORT_H
