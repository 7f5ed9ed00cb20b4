/*
 * Turns argv into an Options value, or into one line of text that says why the command line is
 * refused. A table of rules drives the work: each rule names an option and holds the handler that
 * checks its value and stores it. parseOptions() gives the arguments to CommandLine, where CLI11
 * splits them and the handlers run during that parse, so Options may be half filled when an error
 * comes back. Only then is the command read from the plain words, because the later checks on
 * option placement, URLs and mode conflicts depend on it.
 */
#include "options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "live_source.h"
#include "run_support.h"

namespace qvplay {

namespace {

// Reads a whole decimal number and leaves `out` alone on failure. The text must be used up, so
// "12a" is refused at the 'a'. An overflow shows in errno, which strtoll sets but does not clear,
// hence the reset before the call. Leading blanks and a plus sign pass, as strtoll accepts them.
bool parseLong(const std::string& text, long long low, long long high, long long& out) {
  // Without this test an empty text would pass as 0: strtoll stops at once on the terminating zero
  // and `*end` looks right.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  out = v;
  return true;
}

// Same scheme as parseLong() for a fraction, from 0 to 1e7. strtod also reads "nan", which
// compares false with both bounds and would slip through, so isfinite() has to stand beside the
// range test. Exponents are accepted: "1e2" is 100 seconds.
bool parseSeconds(const std::string& text, double& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0.0 || v > 1e7) return false;
  out = v;
  return true;
}

// Only `s` is folded, and only the letters A to Z, so `suffix` must be given in lower case; ".JPG"
// as a suffix would match nothing.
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

// Splits at the first 'x', so "640x480x2" fails on its second part, "480x2". Both numbers go to
// locals first: `w` and `h` change together or not at all.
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

// Splits from the right, so the path may hold commas: "a,b.jpg,500,10" gives the path "a,b.jpg",
// 500 ms and 10 pictures. `out.path` is already written when a later check fails, so callers
// should use the request only after a true result, as the --series handler does.
bool parseSeries(const std::string& text, SeriesRequest& out, std::string& why) {
  std::size_t c2 = text.rfind(',');
  // A comma at position 0 has nothing to its left to search. Without that case c2 - 1 would wrap
  // to npos and rfind() would find the same comma again.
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
  // The upper bound is what the 32-bit field can hold, so the cast below loses nothing.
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

// Where an option may be given.
enum class Scope {
  kAll,          // every command
  kPlayAndWall,  // play, stream and wall, not check
  kPlayers,      // play and stream only
  kWall,         // wall only
};

// One option: its name, whether it takes a value, where it may be given,
// and what it does with its value. The handler returns an empty string or
// why the value is bad.
struct OptionRule {
  // The full name with its leading dashes; findRule() and the CLI11 registration both use it as it
  // stands.
  const char* name;
  // Decides how the option is registered with CLI11, and whether prepare() refuses a "=value"
  // after the name.
  bool takesValue;
  // Tested by misplacedOption() after the parse, since the command is not known while the values
  // are being applied.
  Scope scope;
  std::function<std::string(Options&, const std::string&)> apply;
};

// The message is built from the limits that are tested, so the two cannot drift apart: for --seek
// it reads "expected a percentage from 0 to 100". On failure `out` keeps the caller's value. The
// handlers start it at 0 and store it either way; the returned text then makes the parse fail.
std::string number(const std::string& v, long long low, long long high, long long& out,
                   const char* what) {
  if (!parseLong(v, low, high, out)) {
    return std::string("expected ") + what + " from " + std::to_string(low) + " to " +
           std::to_string(high);
  }
  return "";
}

// Handler of an option that takes no value.
std::function<std::string(Options&, const std::string&)> sets(bool Options::*field) {
  // The pointer to member lets one function serve all the flags. The value is ignored, as
  // CommandLine passes an empty one.
  return [field](Options& o, const std::string&) {
    o.*field = true;
    return std::string();
  };
}

// Handler of a path or name that must not be empty.
std::function<std::string(Options&, const std::string&)> text(std::string Options::*field,
                                                              const char* emptyWhy) {
  // A null `emptyWhy` accepts an empty value, as for --tag, where an empty string stands for the
  // default. Where empty values are refused, an empty field after the parse means that the option
  // was not given; modeConflict() relies on this for --record and --raw-out.
  return [field, emptyWhy](Options& o, const std::string& v) {
    o.*field = v;
    return v.empty() && emptyWhy != nullptr ? std::string(emptyWhy) : std::string();
  };
}

// Built on the first call and not changed after it, so pointers to its elements stay valid;
// CommandLine's callbacks and misplacedOption() depend on that. The order of the table also
// decides which misplaced option is reported first. A new option needs a rule here and its line in
// usageText(), which is written by hand.
const std::vector<OptionRule>& optionRules() {
  static const std::vector<OptionRule> rules = {
      {"--module", true, Scope::kAll, text(&Options::modulePath, "the path is empty")},
      {"--base", true, Scope::kAll, text(&Options::basePath, "the directory is empty")},
      {"--tag", true, Scope::kAll, text(&Options::tag, nullptr)},
      {"--dll", true, Scope::kAll, text(&Options::dll, "the file name is empty")},
      {"--port", true, Scope::kAll,
       [](Options& o, const std::string& v) {
         // The limit leaves 256 numbers above the highest port accepted. A wall numbers its ports
         // upward from this one, and with the largest wall of 64 the last is 4294967039 + 63 =
         // 4294967102, which still fits in 32 bits.
         long long n = 0;
         std::string e =
             number(v, 0, std::numeric_limits<std::uint32_t>::max() - 256, n, "a port number");
         o.port = static_cast<std::uint32_t>(n);
         return e;
       }},
      {"--name", true, Scope::kAll, text(&Options::filterName, nullptr)},
      {"--headless", false, Scope::kAll, sets(&Options::headless)},
      {"--size", true, Scope::kPlayAndWall,
       [](Options& o, const std::string& v) {
         return parseSize(v, o.width, o.height) ? std::string()
                                                : std::string("expected WxH, 16 to 8192 each");
       }},
      {"--seek", true, Scope::kPlayers,
       [](Options& o, const std::string& v) {
         // The field is optional, so --seek 0 still counts as given and is refused for stream like
         // any other percentage.
         long long n = 0;
         std::string e = number(v, 0, 100, n, "a percentage");
         o.seekPercent = static_cast<int>(n);
         return e;
       }},
      {"--speed", true, Scope::kPlayers,
       [](Options& o, const std::string& v) {
         // The range test has to come first because the lookup takes 32 bits: 4294967308 would be
         // cut to 12 and pass as normal speed.
         long long n = 0;
         if (!parseLong(v, 0, std::numeric_limits<std::uint32_t>::max(), n) ||
             qvFindSpeedCode(static_cast<std::uint32_t>(n)) == nullptr) {
           return std::string(
               "expected a speed code: 0 step, 2 pause, 10/11 slower, 12 normal, 13-16 faster");
         }
         o.speedCode = static_cast<std::uint32_t>(n);
         return std::string();
       }},
      {"--pause-at", true, Scope::kPlayers,
       [](Options& o, const std::string& v) {
         // An explicit 0 is stored as a value, which parseOptions() tells apart from no --pause-at
         // at all.
         double s = 0;
         if (!parseSeconds(v, s)) return std::string("expected seconds");
         o.pauseAt = s;
         return std::string();
       }},
      {"--pause-for", true, Scope::kPlayers,
       [](Options& o, const std::string& v) {
         return parseSeconds(v, o.pauseFor) ? std::string() : std::string("expected seconds");
       }},
      {"--step", true, Scope::kPlayers,
       [](Options& o, const std::string& v) {
         // The range starts at 1, so after a successful parse a `steps` of 0 can only mean that no
         // --step was given.
         long long n = 0;
         std::string e = number(v, 1, 10000, n, "a number of frames");
         o.steps = static_cast<int>(n);
         return e;
       }},
      {"--live", true, Scope::kPlayers,
       [](Options& o, const std::string& v) {
         if (v != "smooth" && v != "lowest") return std::string("expected smooth or lowest");
         // Assigned both ways, so that in `--live lowest --live smooth` the later word undoes the
         // earlier one.
         o.liveLowest = v == "lowest";
         return std::string();
       }},
      {"--sound", true, Scope::kAll,
       [](Options& o, const std::string& v) {
         // The optional field keeps "off" apart from "not given"; a refused word leaves it as it
         // was.
         if (v == "on") {
           o.soundOn = true;
         } else if (v == "off") {
           o.soundOn = false;
         } else {
           return std::string("expected on or off");
         }
         return std::string();
       }},
      {"--volume", true, Scope::kAll,
       [](Options& o, const std::string& v) {
         // The limits are just those of the 32-bit field, negative numbers included, because the
         // useful range belongs to the playback library.
         long long n = 0;
         std::string e = number(v, std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max(), n, "a volume");
         o.volume = static_cast<std::int32_t>(n);
         return e;
       }},
      {"--snapshot", true, Scope::kPlayers,
       [](Options& o, const std::string& v) {
         // The ending picks the picture format, so a path without a known one is refused here and
         // not when the picture is taken.
         o.snapshotPath = v;
         return pictureFormatOf(v) < 0
                    ? std::string("the picture path must end in .jpg, .jpeg or .bmp")
                    : std::string();
       }},
      {"--snapshot-at", true, Scope::kPlayers,
       [](Options& o, const std::string& v) {
         return parseSeconds(v, o.snapshotAt) ? std::string() : std::string("expected seconds");
       }},
      {"--series", true, Scope::kPlayers,
       [](Options& o, const std::string& v) {
         // A fresh request for each value: a repeated --series replaces the whole of the earlier
         // one, and `series` is set only from a value that passed every check.
         SeriesRequest s;
         std::string why;
         if (!parseSeries(v, s, why)) return why;
         o.series = s;
         return std::string();
       }},
      {"--record", true, Scope::kPlayers, text(&Options::recordPath, "the path is empty")},
      {"--record-suffix", false, Scope::kPlayers, sets(&Options::recordSuffix)},
      {"--frames", false, Scope::kAll, sets(&Options::frames)},
      {"--raw-out", true, Scope::kPlayers, text(&Options::rawOutPath, "the path is empty")},
      {"--lost", false, Scope::kAll, sets(&Options::lost)},
      {"--duration", true, Scope::kAll,
       [](Options& o, const std::string& v) {
         // 0 is refused because a `duration` of 0 means that no limit was given; modeConflict()
         // tests for that.
         if (!parseSeconds(v, o.duration) || o.duration <= 0.0) {
           return std::string("expected seconds above 0");
         }
         return std::string();
       }},
      {"--log", true, Scope::kAll, text(&Options::logFile, "the path is empty")},
      {"--progress", false, Scope::kAll, sets(&Options::progress)},
      {"--no-progress", false, Scope::kAll, sets(&Options::noProgress)},
      {"--rate", true, Scope::kAll,
       [](Options& o, const std::string& v) {
         // parseSeconds() serves here as a plain reader of non-negative decimals; the factor's own
         // range is tested after it.
         if (!parseSeconds(v, o.rate) || o.rate < 0.01 || o.rate > 100.0) {
           return std::string("expected a factor from 0.01 to 100");
         }
         return std::string();
       }},
      {"--kbps", true, Scope::kAll,
       [](Options& o, const std::string& v) {
         long long n = 0;
         std::string e = number(v, 1, 10000000, n, "kilobits per second");
         o.kbps = static_cast<std::uint32_t>(n);
         return e;
       }},
      {"--fast", false, Scope::kAll, sets(&Options::fast)},
      {"--packet", true, Scope::kAll,
       [](Options& o, const std::string& v) {
         // The limit 1 << 20 appears in the message as 1048576.
         long long n = 0;
         std::string e = number(v, 1, 1 << 20, n, "bytes");
         o.packetBytes = static_cast<std::uint32_t>(n);
         return e;
       }},
      {"--stream", false, Scope::kAll, sets(&Options::wallStream)},
      {"--timeout", true, Scope::kPlayAndWall,
       [](Options& o, const std::string& v) {
         if (!parseSeconds(v, o.liveTimeout) || o.liveTimeout < 0.1) {
           return std::string("expected seconds from 0.1");
         }
         return std::string();
       }},
      {"--reconnect", false, Scope::kPlayAndWall, sets(&Options::reconnect)},
      {"--jitter", true, Scope::kPlayAndWall,
       [](Options& o, const std::string& v) {
         long long n = 0;
         std::string e = number(v, 0, 10000, n, "milliseconds");
         o.jitterMs = static_cast<std::uint32_t>(n);
         return e;
       }},
      {"--status", true, Scope::kWall,
       [](Options& o, const std::string& v) {
         // The lower bound keeps 0 free for the default, which means no status lines.
         if (!parseSeconds(v, o.statusSeconds) || o.statusSeconds < 0.1) {
           return std::string("expected seconds from 0.1");
         }
         return std::string();
       }},
  };
  return rules;
}

// Matches the exact name only: a shortened "--snap" yields null.
const OptionRule* findRule(const std::string& name) {
  for (const OptionRule& rule : optionRules()) {
    if (name == rule.name) return &rule;
  }
  return nullptr;
}

// CLI11 finds the options and their values; the rules check and apply the
// values of each option in the order given, so that the last of a repeated
// option wins. The first refused value is kept here with its reason,
// because CLI11's own message does not say it in qvplay's words.
class CommandLine {
 public:
  // Registers every rule with CLI11. The callbacks hold `this` and references to the rules, so the
  // object has to stay in place until parse() is done, and the rules must outlive it, which the
  // static table does.
  explicit CommandLine(Options& o) : m_options(o) {
    m_app.set_help_flag("-h,--help");
    // Unknown options are reported in qvplay's words after the parse.
    m_app.allow_extras(true);
    // The same options everywhere: a "/path" is a word, also on Windows.
    m_app.allow_windows_style_options(false);
    // option_defaults() affects only the options added after it, so this must stay above the
    // add_option() calls. CLI11's own policy would refuse a repeated option that takes one value.
    m_app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Positional arguments collect here in order; takeCommand() reads the first one as the
    // command.
    m_app.add_option("words", m_words);
    for (const OptionRule& rule : optionRules()) {
      if (rule.takesValue) {
        // The validator stores the value as well as checking it. CLI11 takes an empty return as
        // accepted; any other text makes it throw a ValidationError, which parse() turns into a
        // message.
        m_app.add_option(rule.name)->check(CLI::Validator(
            [this, &rule](std::string& value) { return applyValue(rule, value); }, "", ""));
      } else {
        // The result is dropped because the handlers made by sets() have nothing to refuse.
        m_app.add_flag_callback(rule.name, [this, &rule] { rule.apply(m_options, ""); });
      }
    }
  }

  // Fills the options and the command's words. False with `error` set.
  bool parse(int argc, char** argv, std::string& error) {
    std::vector<std::string> args;
    if (!prepare(argc, argv, args, error)) return false;
    // CLI11 takes the arguments last first.
    std::reverse(args.begin(), args.end());
    try {
      m_app.parse(args);
    } catch (const CLI::CallForHelp&) {
      // CallForHelp derives from ParseError, so its handler has to come first; otherwise -h would
      // be reported as an error.
      m_options.command = Command::kHelp;
      return true;
    } catch (const CLI::ParseError& e) {
      error = explain(e);
      return false;
    }
    // With extras allowed, CLI11 leaves unknown options here instead of throwing. The value is cut
    // from the message: "--foo=3" is reported as '--foo'. Without a '=', find() returns npos and
    // the whole text stays.
    for (const std::string& extra : m_app.remaining()) {
      if (extra == "--") continue;
      error = "unknown option '" + extra.substr(0, extra.find('=')) + "'";
      return false;
    }
    return true;
  }

  const std::vector<std::string>& words() const { return m_words; }
  // Counts what the parse saw, so the answer means something only after parse().
  bool given(const OptionRule& rule) const { return m_app.count(rule.name) > 0; }

 private:
  // Adds the option's name to the reason, since a handler does not know which option it serves.
  // Later refusals do not replace the first one.
  std::string applyValue(const OptionRule& rule, const std::string& value) {
    std::string why = rule.apply(m_options, value);
    if (!why.empty() && m_refused.empty()) {
      m_refused = "bad value '" + value + "' for " + rule.name + ": " + why;
    }
    return why;
  }

  // The arguments as CLI11 should see them. CLI11 lets a flag take
  // "=value", which qvplay's flags refuse, and reads "--name=" as "--name"
  // followed by its value, which here is the empty value given.
  static bool prepare(int argc, char** argv, std::vector<std::string>& args, std::string& error) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      // Set for good by the first "--". What follows is taken as words, so a later "--tag=" is
      // passed on untouched.
      optionsEnded |= arg == "--";
      std::size_t eq = arg.find('=');
      const OptionRule* rule =
          optionsEnded || arg.compare(0, 2, "--") != 0 || eq == std::string::npos
              ? nullptr
              : findRule(arg.substr(0, eq));
      // Catches "--headless=1" before CLI11 could read the 1 as the flag's value.
      if (rule != nullptr && !rule->takesValue) {
        error = "option " + std::string(rule->name) + " takes no value";
        return false;
      }
      // "--tag=" becomes two arguments, "--tag" and an empty one. A '=' with text after it goes to
      // CLI11 unchanged, and so does a name that is not in the table, which parse() reports later.
      if (rule != nullptr && eq + 1 == arg.size()) {
        args.push_back(rule->name);
        args.emplace_back();
      } else {
        args.push_back(arg);
      }
    }
    return true;
  }

  // Picks the message for a failed parse: a handler's refusal first, then a missing value
  // recognised from CLI11's text, and that text itself for the rest.
  std::string explain(const CLI::ParseError& e) const {
    if (!m_refused.empty()) return m_refused;
    // CLI11's messages start with the option's name.
    const std::string what = e.what();
    for (const OptionRule& rule : optionRules()) {
      // The colon belongs to the test: without it a message about --snapshot-at would also match
      // --snapshot, which stands earlier in the table.
      if (what.rfind(std::string(rule.name) + ":", 0) == 0 && rule.takesValue) {
        return "option " + std::string(rule.name) + " needs a value";
      }
    }
    return what;
  }

  // Owned by the caller and written by the handlers while m_app parses.
  Options& m_options;
  CLI::App m_app{"qvplay"};
  std::vector<std::string> m_words;
  // Empty as long as no value has been refused.
  std::string m_refused;
};

// The option given that `command` does not take, or null.
const OptionRule* misplacedOption(const CommandLine& line, Command command) {
  // Returns the first misfit in table order, not in the order typed. With check, a wall-only
  // option already matches the second test; the third one adds the options meant for play, stream
  // and wall.
  for (const OptionRule& rule : optionRules()) {
    if (!line.given(rule)) continue;
    if (command == Command::kWall && rule.scope == Scope::kPlayers) return &rule;
    if (command != Command::kWall && rule.scope == Scope::kWall) return &rule;
    if (command == Command::kCheck && rule.scope != Scope::kAll) return &rule;
  }
  return nullptr;
}

// The plug-in's rules on which mode serves what, said before anything runs.
std::string modeConflict(Options& o) {
  // Expects `command` to be set, so it can run only after takeCommand().
  if (o.command == Command::kPlay) {
    if (!o.recordPath.empty()) {
      return "--record works in stream mode only: the plug-in records pushed streams";
    }
    if (!o.rawOutPath.empty()) {
      return "--raw-out works in stream mode only: file play hands no packets to the host";
    }
  }
  if (o.command == Command::kStream && o.seekPercent) {
    return "--seek works in file play only: a pushed stream has no length to seek in";
  }
  if (o.recordSuffix && o.recordPath.empty()) return "--record-suffix needs --record";
  // Null when no --speed was given; the handler has already refused codes that the lookup does not
  // know.
  const tagQvSpeedCode* speed = o.speedCode ? qvFindSpeedCode(*o.speedCode) : nullptr;
  // Such a code stops on one picture, so the media does not reach its end and the run would not
  // finish by itself. With the pause code, `--speed 2` alone is refused and `--speed 2 --duration
  // 5` passes.
  if (speed != nullptr && holdsPicture(*speed) && o.duration <= 0.0) {
    return "--speed " + std::to_string(*o.speedCode) +
           " holds the picture for good: give --duration (or use --pause-at)";
  }
  return "";
}

// A live source's URL must be well formed before anything is loaded.
std::string checkUrls(Options& o) {
  // Stops at the first bad input. Plain file names are skipped and not looked up on disk. The
  // parsed URL serves only for the check; openPacketSource() parses the text again.
  for (const std::string& input : o.files) {
    if (!looksLikeUrl(input)) continue;
    if (o.command == Command::kPlay) {
      return "play takes a file; watch a live source with stream " + input;
    }
    LiveUrl url;
    std::string error;
    if (!parseLiveUrl(input, url, error)) return error;
    if (!liveSchemeAvailable(url, error)) return error;
    // A wall with a live source feeds all its ports as streams.
    if (o.command == Command::kWall) o.wallStream = true;
  }
  return "";
}

// The command and its words.
std::string takeCommand(const std::vector<std::string>& words, Options& o) {
  if (words.empty()) return "no command given";
  const std::string& cmd = words[0];
  // With a lone command `rest` is empty, so each branch below tests its size before it reads from
  // it.
  std::vector<std::string> rest(words.begin() + 1, words.end());
  if (cmd == "play" || cmd == "stream") {
    o.command = cmd == "play" ? Command::kPlay : Command::kStream;
    if (rest.size() != 1) return cmd + " takes exactly one FILE";
    o.files = rest;
  } else if (cmd == "wall") {
    o.command = Command::kWall;
    long long n = 0;
    // In `wall 4 a b` the 4 goes to wallPorts and a and b to files. Fewer files than ports is
    // accepted, as the files are cycled.
    if (rest.empty() || !parseLong(rest[0], 1, 64, n)) {
      return "wall needs a number of ports from 1 to 64, then FILE...";
    }
    o.wallPorts = static_cast<std::uint32_t>(n);
    o.files.assign(rest.begin() + 1, rest.end());
    if (o.files.empty()) return "wall needs at least one FILE";
  } else if (cmd == "check") {
    o.command = Command::kCheck;
    if (rest.empty() || rest.size() > 2) return "check takes LIBRARY [SAMPLE]";
    o.files = rest;
  } else if (cmd == "help") {
    // Words after `help` are ignored.
    o.command = Command::kHelp;
  } else {
    return "unknown command '" + cmd + "'";
  }
  return "";
}

}  // namespace

// Goes by the action and not by the code's number, so the numbers of the step and pause codes are
// not repeated here.
bool holdsPicture(const tagQvSpeedCode& speed) {
  return speed.action == tagQvSpeedAction::Step || speed.action == tagQvSpeedAction::Pause;
}

int pictureFormatOf(const std::string& path) {
  // 0 is a valid format, so callers have to test for a negative result and not for zero.
  if (endsWithNoCase(path, ".jpg") || endsWithNoCase(path, ".jpeg")) return 1;
  if (endsWithNoCase(path, ".bmp")) return 0;
  return -1;
}

// The steps build on each other: the parse fills the words, the words give the command, and the
// command decides which options, inputs and modes are allowed. On false, `error` is set and `o`
// may already hold some of the values.
bool parseOptions(int argc, char** argv, Options& o, std::string& error) {
  CommandLine line(o);
  if (!line.parse(argc, argv, error)) return false;
  // -h needs no command. The word `help` is caught further down, before the options are checked
  // for their place.
  if (o.command == Command::kHelp) return true;
  error = takeCommand(line.words(), o);
  if (!error.empty()) return false;
  if (o.command == Command::kHelp) return true;
  if (const OptionRule* rule = misplacedOption(line, o.command)) {
    // The default text fits the case left over, check with an option of play, stream or wall. The
    // wall-only scope is tested first because such an option can turn up with any other command.
    const char* why = " is not for check";
    if (rule->scope == Scope::kWall) {
      why = " is for wall only";
    } else if (o.command == Command::kWall) {
      why = " is for play and stream, not for wall";
    }
    error = "option " + std::string(rule->name) + why;
    return false;
  }
  // Placed before modeConflict(), so `play` with a URL is pointed to stream before anything is
  // said about --record or --raw-out.
  error = checkUrls(o);
  if (!error.empty()) return false;
  error = modeConflict(o);
  if (!error.empty()) return false;
  // Frames are stepped at a pause, so --step alone gets one at 1 second. A given --pause-at is
  // kept, 0 included.
  if (o.steps > 0 && !o.pauseAt) o.pauseAt = 1.0;
  return true;
}

void resolveOutputPaths(Options& o) {
  // Covers outputs only: modulePath and basePath stay as given. The loop goes through pointers so
  // that the fields themselves are rewritten; a path that was not given goes through as an empty
  // string.
  for (std::string* path : {&o.snapshotPath, &o.recordPath, &o.rawOutPath, &o.logFile}) {
    *path = absolutePath(*path);
  }
  if (o.series) o.series->path = absolutePath(o.series->path);
}

std::string usageText() {
  // The raw literal is closed and reopened around QVPLAY_DEFAULT_DLL, which must be a string
  // literal for the pieces to join. A parenthesis followed directly by a double quote would end
  // the text early. The defaults named here are copies of the initial values in Options, such as
  // 1316 for 188 * 7, and have to be changed with them.
  return R"(usage: qvplay COMMAND [options]

Commands:
  play FILE            play a file through the plug-in (file play)
  stream FILE          push the file's bytes packet by packet (stream play)
  stream URL           watch a live source: udp://HOST:PORT (MPEG-TS datagrams;
                       a multicast HOST joins its group; PORT 0 picks one),
                       rtp://HOST:PORT (MPEG-TS over RTP), srt://HOST:PORT
                       (caller; ?mode=listener to listen), rtsp://HOST[:PORT]/PATH;
                       each packet goes to the plug-in as it arrives
  wall N FILE...       N ports at once in one window, files (or URLs) cycled
  check LIBRARY [SAMPLE]
                       tell which plug-in features a playback library serves;
                       with SAMPLE also open, play and snapshot it directly

Where things are:
  --module PATH        plug-in module (default: beside qvplay or in its prefix)
  --base DIR           directory holding ThirdPart/orva/<tag>/<dll>
  --tag TAG            decoder tag (default reference; ref in a Windows install)
  --dll NAME           library file name (default )" QVPLAY_DEFAULT_DLL R"()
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
  --live smooth|lowest a live stream's pictures: smooth (default, held by the
                       least delay the link needs) or the lowest latency (as
                       they come); the progress line shows the delay in use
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

Live sources (stream URL, wall):
  --timeout S          end with status 1 when the source sends nothing for S
                       seconds (default 5)
  --reconnect          wait for a silent or lost source instead; play resumes
                       when it sends again, and the run never ends for lack of
                       pictures
  --jitter MS          rtp, udp: how long a datagram that comes after a gap
                       waits for the missing ones before they count as lost
                       (default 100: a link of 30 +/- 20 ms reorders by up to
                       40 ms; twice that, with room for this machine's
                       scheduling; it delays the picture only while a datagram
                       is missing). udp finds the order of MPEG-TS datagrams by
                       their continuity counters; 0 takes them as they come

Output:
  --progress / --no-progress   progress line (default: on a terminal)
  --status S           wall: every S seconds a line per port (frames, the
                       longest time without a new frame, lost packets, input)

Keys in the window: space pause/resume, s step, Left/Right seek -/+10%,
+/- speed, p snapshot, r record on/off (stream), q quit.
Exit status: 0 success, 1 a failure at run time, 2 a bad command line.
)";
}

}  // namespace qvplay
