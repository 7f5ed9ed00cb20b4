#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

namespace qvplay {

namespace {

bool parseLong(const std::string& text, long long low, long long high, long long& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  out = v;
  return true;
}

bool parseSeconds(const std::string& text, double& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0.0 || v > 1e7) return false;
  out = v;
  return true;
}

bool endsWithNoCase(const std::string& s, const char* suffix) {
  std::size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char a = s[s.size() - n + i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != suffix[i]) return false;
  }
  return true;
}

bool parseSize(const std::string& text, int& w, int& h) {
  std::size_t x = text.find('x');
  if (x == std::string::npos) return false;
  long long a = 0, b = 0;
  if (!parseLong(text.substr(0, x), 16, 8192, a) || !parseLong(text.substr(x + 1), 16, 8192, b)) {
    return false;
  }
  w = static_cast<int>(a);
  h = static_cast<int>(b);
  return true;
}

bool parseSeries(const std::string& text, SeriesRequest& out, std::string& why) {
  std::size_t c2 = text.rfind(',');
  std::size_t c1 = c2 == std::string::npos || c2 == 0 ? std::string::npos : text.rfind(',', c2 - 1);
  if (c1 == std::string::npos) {
    why = "expected PATH,INTERVAL_MS,COUNT";
    return false;
  }
  out.path = text.substr(0, c1);
  long long interval = 0, count = 0;
  if (out.path.empty()) {
    why = "the path is empty";
    return false;
  }
  if (!parseLong(text.substr(c1 + 1, c2 - c1 - 1), 1, 2147483, interval)) {
    why = "INTERVAL_MS must be a whole number of milliseconds from 1 to 2147483";
    return false;
  }
  if (!parseLong(text.substr(c2 + 1), 0, std::numeric_limits<std::uint32_t>::max(), count)) {
    why = "COUNT must be a whole number (0 for no limit)";
    return false;
  }
  if (pictureFormatOf(out.path) < 0) {
    why = "the picture path must end in .jpg, .jpeg or .bmp";
    return false;
  }
  out.intervalMs = static_cast<std::uint32_t>(interval);
  out.count = static_cast<std::uint32_t>(count);
  return true;
}

// One option: its name, whether it takes a value, and what it does with it.
// The handler returns an empty string or why the value is bad.
struct OptionRule {
  const char* name;
  bool takesValue;
  std::function<std::string(Options&, const std::string&)> apply;
};

std::string number(const std::string& v, long long low, long long high, long long& out,
                   const char* what) {
  if (!parseLong(v, low, high, out)) {
    return std::string("expected ") + what + " from " + std::to_string(low) + " to " +
           std::to_string(high);
  }
  return "";
}

const std::vector<OptionRule>& optionRules() {
  static const std::vector<OptionRule> rules = {
      {"--module", true,
       [](Options& o, const std::string& v) {
         o.modulePath = v;
         return v.empty() ? std::string("the path is empty") : std::string();
       }},
      {"--base", true,
       [](Options& o, const std::string& v) {
         o.basePath = v;
         return v.empty() ? std::string("the directory is empty") : std::string();
       }},
      {"--tag", true,
       [](Options& o, const std::string& v) {
         o.tag = v;
         return std::string();
       }},
      {"--dll", true,
       [](Options& o, const std::string& v) {
         o.dll = v;
         return v.empty() ? std::string("the file name is empty") : std::string();
       }},
      {"--port", true,
       [](Options& o, const std::string& v) {
         long long n = 0;
         std::string e =
             number(v, 0, std::numeric_limits<std::uint32_t>::max() - 256, n, "a port number");
         o.port = static_cast<std::uint32_t>(n);
         return e;
       }},
      {"--name", true,
       [](Options& o, const std::string& v) {
         o.filterName = v;
         return std::string();
       }},
      {"--headless", false,
       [](Options& o, const std::string&) {
         o.headless = true;
         return std::string();
       }},
      {"--size", true,
       [](Options& o, const std::string& v) {
         return parseSize(v, o.width, o.height) ? std::string()
                                                : std::string("expected WxH, 16 to 8192 each");
       }},
      {"--seek", true,
       [](Options& o, const std::string& v) {
         long long n = 0;
         std::string e = number(v, 0, 100, n, "a percentage");
         o.seekPercent = static_cast<int>(n);
         return e;
       }},
      {"--speed", true,
       [](Options& o, const std::string& v) {
         long long n = 0;
         if (!parseLong(v, 0, 16, n) || n == 1 || (n >= 3 && n <= 9)) {
           return std::string(
               "expected a speed code: 0 step, 2 pause, 10/11 slower, 12 normal, 13-16 faster");
         }
         o.speedCode = static_cast<std::uint32_t>(n);
         return std::string();
       }},
      {"--pause-at", true,
       [](Options& o, const std::string& v) {
         double s = 0;
         if (!parseSeconds(v, s)) return std::string("expected seconds");
         o.pauseAt = s;
         return std::string();
       }},
      {"--pause-for", true,
       [](Options& o, const std::string& v) {
         return parseSeconds(v, o.pauseFor) ? std::string() : std::string("expected seconds");
       }},
      {"--step", true,
       [](Options& o, const std::string& v) {
         long long n = 0;
         std::string e = number(v, 1, 10000, n, "a number of frames");
         o.steps = static_cast<int>(n);
         return e;
       }},
      {"--sound", true,
       [](Options& o, const std::string& v) {
         if (v == "on") {
           o.soundOn = true;
         } else if (v == "off") {
           o.soundOn = false;
         } else {
           return std::string("expected on or off");
         }
         return std::string();
       }},
      {"--volume", true,
       [](Options& o, const std::string& v) {
         long long n = 0;
         std::string e = number(v, std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max(), n, "a volume");
         o.volume = static_cast<std::int32_t>(n);
         return e;
       }},
      {"--snapshot", true,
       [](Options& o, const std::string& v) {
         o.snapshotPath = v;
         return pictureFormatOf(v) < 0
                    ? std::string("the picture path must end in .jpg, .jpeg or .bmp")
                    : std::string();
       }},
      {"--snapshot-at", true,
       [](Options& o, const std::string& v) {
         return parseSeconds(v, o.snapshotAt) ? std::string() : std::string("expected seconds");
       }},
      {"--series", true,
       [](Options& o, const std::string& v) {
         SeriesRequest s;
         std::string why;
         if (!parseSeries(v, s, why)) return why;
         o.series = s;
         return std::string();
       }},
      {"--record", true,
       [](Options& o, const std::string& v) {
         o.recordPath = v;
         return v.empty() ? std::string("the path is empty") : std::string();
       }},
      {"--record-suffix", false,
       [](Options& o, const std::string&) {
         o.recordSuffix = true;
         return std::string();
       }},
      {"--frames", false,
       [](Options& o, const std::string&) {
         o.frames = true;
         return std::string();
       }},
      {"--raw-out", true,
       [](Options& o, const std::string& v) {
         o.rawOutPath = v;
         return v.empty() ? std::string("the path is empty") : std::string();
       }},
      {"--lost", false,
       [](Options& o, const std::string&) {
         o.lost = true;
         return std::string();
       }},
      {"--duration", true,
       [](Options& o, const std::string& v) {
         if (!parseSeconds(v, o.duration) || o.duration <= 0.0) {
           return std::string("expected seconds above 0");
         }
         return std::string();
       }},
      {"--log", true,
       [](Options& o, const std::string& v) {
         o.logFile = v;
         return v.empty() ? std::string("the path is empty") : std::string();
       }},
      {"--progress", false,
       [](Options& o, const std::string&) {
         o.progress = true;
         return std::string();
       }},
      {"--no-progress", false,
       [](Options& o, const std::string&) {
         o.noProgress = true;
         return std::string();
       }},
      {"--rate", true,
       [](Options& o, const std::string& v) {
         if (!parseSeconds(v, o.rate) || o.rate < 0.01 || o.rate > 100.0) {
           return std::string("expected a factor from 0.01 to 100");
         }
         return std::string();
       }},
      {"--kbps", true,
       [](Options& o, const std::string& v) {
         long long n = 0;
         std::string e = number(v, 1, 10000000, n, "kilobits per second");
         o.kbps = static_cast<std::uint32_t>(n);
         return e;
       }},
      {"--fast", false,
       [](Options& o, const std::string&) {
         o.fast = true;
         return std::string();
       }},
      {"--packet", true,
       [](Options& o, const std::string& v) {
         long long n = 0;
         std::string e = number(v, 1, 1 << 20, n, "bytes");
         o.packetBytes = static_cast<std::uint32_t>(n);
         return e;
       }},
      {"--stream", false,
       [](Options& o, const std::string&) {
         o.wallStream = true;
         return std::string();
       }},
  };
  return rules;
}

// Options that only some commands accept.
bool onlyForPlayers(const std::string& name) {
  static const char* names[] = {"--seek",   "--speed",         "--pause-at",    "--pause-for",
                                "--step",   "--snapshot",      "--snapshot-at", "--series",
                                "--record", "--record-suffix", "--raw-out",     "--size"};
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

int pictureFormatOf(const std::string& path) {
  if (endsWithNoCase(path, ".jpg") || endsWithNoCase(path, ".jpeg")) return 1;
  if (endsWithNoCase(path, ".bmp")) return 0;
  return -1;
}

bool parseOptions(int argc, char** argv, Options& o, std::string& error) {
  std::vector<std::string> positional;
  std::vector<std::string> seen;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      o.command = Command::kHelp;
      return true;
    }
    std::string name = arg;
    std::optional<std::string> value;
    std::size_t eq = arg.find('=');
    if (eq != std::string::npos && arg.compare(0, 2, "--") == 0) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const OptionRule* rule = nullptr;
    for (const OptionRule& s : optionRules()) {
      if (name == s.name) rule = &s;
    }
    if (rule == nullptr) {
      error = "unknown option '" + name + "'";
      return false;
    }
    if (rule->takesValue && !value) {
      if (i + 1 >= argc) {
        error = "option " + name + " needs a value";
        return false;
      }
      value = argv[++i];
    } else if (!rule->takesValue && value) {
      error = "option " + name + " takes no value";
      return false;
    }
    std::string why = rule->apply(o, value ? *value : std::string());
    if (!why.empty()) {
      error = "bad value '" + *value + "' for " + name + ": " + why;
      return false;
    }
    seen.push_back(name);
  }

  if (positional.empty()) {
    error = "no command given";
    return false;
  }
  const std::string& cmd = positional[0];
  std::vector<std::string> rest(positional.begin() + 1, positional.end());
  if (cmd == "play" || cmd == "stream") {
    o.command = cmd == "play" ? Command::kPlay : Command::kStream;
    if (rest.size() != 1) {
      error = cmd + " takes exactly one FILE";
      return false;
    }
    o.files = rest;
  } else if (cmd == "wall") {
    o.command = Command::kWall;
    long long n = 0;
    if (rest.empty() || !parseLong(rest[0], 1, 64, n)) {
      error = "wall needs a number of ports from 1 to 64, then FILE...";
      return false;
    }
    o.wallPorts = static_cast<std::uint32_t>(n);
    o.files.assign(rest.begin() + 1, rest.end());
    if (o.files.empty()) {
      error = "wall needs at least one FILE";
      return false;
    }
    for (const std::string& name : seen) {
      if (onlyForPlayers(name) && name != "--size") {
        error = "option " + name + " is for play and stream, not for wall";
        return false;
      }
    }
  } else if (cmd == "check") {
    o.command = Command::kCheck;
    if (rest.empty() || rest.size() > 2) {
      error = "check takes LIBRARY [SAMPLE]";
      return false;
    }
    o.files = rest;
    for (const std::string& name : seen) {
      if (onlyForPlayers(name)) {
        error = "option " + name + " is not for check";
        return false;
      }
    }
  } else if (cmd == "help") {
    o.command = Command::kHelp;
    return true;
  } else {
    error = "unknown command '" + cmd + "'";
    return false;
  }

  // Mode rules of the plug-in, said before anything runs.
  if (o.command == Command::kPlay) {
    if (!o.recordPath.empty()) {
      error = "--record works in stream mode only: the plug-in records pushed streams";
      return false;
    }
    if (!o.rawOutPath.empty()) {
      error = "--raw-out works in stream mode only: file play hands no packets to the host";
      return false;
    }
  }
  if (o.command == Command::kStream && o.seekPercent) {
    error = "--seek works in file play only: a pushed stream has no length to seek in";
    return false;
  }
  if (o.recordSuffix && o.recordPath.empty()) {
    error = "--record-suffix needs --record";
    return false;
  }
  if (o.speedCode && (*o.speedCode == 0 || *o.speedCode == 2) && o.duration <= 0.0) {
    error = "--speed " + std::to_string(*o.speedCode) +
            " holds the picture for good: give --duration (or use --pause-at)";
    return false;
  }
  if (o.steps > 0 && !o.pauseAt) o.pauseAt = 1.0;
  return true;
}

std::string usageText() {
  return R"(usage: qvplay COMMAND [options]

Commands:
  play FILE            play a file through the plug-in (file play)
  stream FILE          push the file's bytes packet by packet (stream play)
  wall N FILE...       N ports at once in one window, files cycled
  check LIBRARY [SAMPLE]
                       tell which plug-in features a playback library serves;
                       with SAMPLE also open, play and snapshot it directly

Where things are:
  --module PATH        plug-in module (default: beside qvplay or in its prefix)
  --base DIR           directory holding ThirdPart/orva/<tag>/<dll>
  --tag TAG            decoder tag (default reference)
  --dll NAME           library file name (default liborva_reference.so)
  --port N             host port number (wall: first of N; default 1)
  --name NAME          filter name given to the plug-in (default qvplay)
  --log FILE           the plug-in's log lines go to FILE (QV_LOG_FILE)

Window:
  --headless           no window, even with a display
  --size WxH           window size (default: the video's; wall: per cell 320x180)

Play control (play, stream):
  --seek PERCENT       seek once the position is known (play only)
  --speed CODE         0 step, 2 pause, 10/11 slower, 12 normal, 13-16 faster
  --pause-at S         pause after S seconds of play, for --pause-for S (default 1)
  --step N             N single frames at the pause (pause at 1 s if not given)
  --sound on|off       switch the port's sound
  --volume V           one volume for all ports, in the library's range
                       (default 100, full volume of the reference library)
  --duration S         stop after S seconds (default: at the end of the media)

Pictures and outputs (play, stream):
  --snapshot PATH      one picture (.jpg or .bmp) at --snapshot-at S (default 0:
                       as soon as there is a frame)
  --series PATH,INTERVAL_MS,COUNT
                       a timed series of pictures (COUNT 0: until the end)
  --record PATH        record the stream (stream only); --record-suffix appends
                       "." and the decoder tag
  --raw-out PATH       write the packets the plug-in hands out (stream only)
  --frames             count decoded frames
  --lost               print the lost-packet statistics

Stream pacing (stream; wall --stream):
  --rate X             speed against the stream's clock (TS PCR; default 1)
  --kbps N             pace of input without a clock (default 4000)
  --fast               push as fast as the plug-in takes it
  --packet BYTES       bytes per packet (default 1316 = 7 TS packets)

Output:
  --progress / --no-progress   progress line (default: on a terminal)

Keys in the window: space pause/resume, s step, Left/Right seek -/+10%,
+/- speed, p snapshot, r record on/off (stream), q quit.
Exit status: 0 success, 1 a failure at run time, 2 a bad command line.
)";
}

}  // namespace qvplay
