// What qvplay asks of the operating system besides windows and sockets,
// one file per platform (system_posix.cpp, system_win32.cpp). Free
// functions; the stop flag may be set from a signal handler or the
// console's control thread and read from any thread.
#ifndef QVPLAY_SYSTEM_H
#define QVPLAY_SYSTEM_H

#include <string>

namespace qvplay {

// Set by an interrupt or termination request (SIGINT and SIGTERM, or the
// console's Ctrl+C, Ctrl+Break and close): the commands end their run and
// clean up.
bool stopRequested();
void installStopHandlers();

// Whether stdout is a terminal that can redraw a line in place; prepares
// it for that when it is.
bool stdoutIsTerminal();

// Sets a variable of the process's environment, read by the libraries it
// loads later.
void setEnvironment(const char* name, const std::string& value);

// The current directory (no trailing separator but at the root); empty when
// it cannot be told.
std::string currentDirectory();
// Whether `path` is absolute here ("/x"; on Windows also "C:\x" and "\\host\x").
bool isAbsolutePath(const std::string& path);

// Where the program itself lies (directory, no trailing separator).
std::string programDirectory();

// A new empty directory of this process's own under the system's
// temporary directory, named from `prefix`; empty when none could be made.
std::string makeTemporaryDirectory(const std::string& prefix);
void removeEmptyDirectory(const std::string& path);

// Called first on a thread of the program's own: gives back the stack pages
// the system made resident before the thread used them (under Wine about
// 1 MiB a thread; elsewhere a stack's pages come as it grows, and this does
// nothing).
void releaseUnusedStack();

}  // namespace qvplay

#endif  // QVPLAY_SYSTEM_H
