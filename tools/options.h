// Command line of qvplay: the commands, their options and the checks of
// every value. Parsing never exits; it reports the first problem as text.
#ifndef QVPLAY_OPTIONS_H
#define QVPLAY_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/qv_result_codes.h"
#include "live_source.h"

namespace qvplay {

enum class Command { kNone, kPlay, kStream, kWall, kCheck, kHelp };

struct SeriesRequest {
  std::string path;
  std::uint32_t intervalMs = 0;
  std::uint32_t count = 0;  // 0: until stopped
};

struct Options {
  Command command = Command::kNone;
  std::vector<std::string> files;  // FILE, the wall's files, or check's LIBRARY [SAMPLE]
  std::uint32_t wallPorts = 0;     // N of `wall N FILE...`

  // Where the plug-in and the playback library come from.
  std::string modulePath;  // empty: the default beside the program or in its prefix
  std::string basePath;    // directory holding ThirdPart; empty: the default
  std::string tag;         // empty: defaultTag()
  std::string dll = QVPLAY_DEFAULT_DLL;
  std::uint32_t port = 1;  // the first host port number
  std::string filterName = "qvplay";

  // Window.
  bool headless = false;
  int width = 0;  // 0: sized to the video (single port) or 320x180 per wall cell
  int height = 0;

  // Play control.
  std::optional<int> seekPercent;
  std::optional<std::uint32_t> speedCode;
  std::optional<double> pauseAt;  // seconds of play
  double pauseFor = 1.0;
  int steps = 0;
  std::optional<bool> soundOn;
  bool liveLowest = false;  // stream: pictures as they come, not smoothed
  // The plug-in starts every port at this volume; without a call it would
  // pass 0, which a library may take as silence.
  std::int32_t volume = 100;

  // Pictures, record and outputs.
  std::string snapshotPath;
  double snapshotAt = 0.0;
  std::optional<SeriesRequest> series;
  std::string recordPath;
  bool recordSuffix = false;
  bool frames = false;
  std::string rawOutPath;
  bool lost = false;

  // Run.
  double duration = 0.0;  // 0: until the end of the media
  std::string logFile;
  bool progress = false;  // progress line; on when stdout is a terminal
  bool noProgress = false;

  // Stream pacing.
  double rate = 1.0;          // play-out speed factor against the stream's clock
  std::uint32_t kbps = 4000;  // pace of input that carries no clock
  bool fast = false;          // push as fast as the plug-in takes it
  std::uint32_t packetBytes = 188 * 7;
  bool wallStream = false;  // wall ports fed as streams

  // Live sources (URLs).
  double liveTimeout = 5.0;  // a source silent longer ends the run
  bool reconnect = false;    // wait for a silent source instead
  // rtp: how long a packet after a gap waits for the missing ones.
  std::uint32_t jitterMs = static_cast<std::uint32_t>(kDefaultJitter.count());

  // wall: every this many seconds a status line per port (0: none).
  double statusSeconds = 0.0;
};

// Parses argv[1..]. On failure returns false and sets `error` to a message
// that names the offending argument.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);

// Makes the output paths (--snapshot, --series, --record, --raw-out, --log)
// absolute against the current directory, before the plug-in sees them.
void resolveOutputPaths(Options& options);

// The text of `qvplay --help`.
std::string usageText();

// Whether a speed code stops play on one picture (step, pause).
bool holdsPicture(const tagQvSpeedCode& speed);

// Picture format of a snapshot path: 1 for .jpg/.jpeg, 0 for .bmp, -1 for
// anything else (case-insensitive).
int pictureFormatOf(const std::string& path);

}  // namespace qvplay

#endif  // QVPLAY_OPTIONS_H
