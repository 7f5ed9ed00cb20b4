// The commands of qvplay. Each returns the process exit status: 0 success,
// 1 a failure at run time (reported on stderr).
#ifndef QVPLAY_COMMANDS_H
#define QVPLAY_COMMANDS_H

#include <string>

#include "options.h"

namespace qvplay {

// Paths chosen from the options and the defaults.
struct Locations {
  std::string modulePath;
  std::string basePath;  // ends with a separator
};

int runPlayer(const Options& options, const Locations& where);
int runWall(const Options& options, const Locations& where);
int runCheck(const Options& options, const Locations& where);

}  // namespace qvplay

#endif  // QVPLAY_COMMANDS_H
