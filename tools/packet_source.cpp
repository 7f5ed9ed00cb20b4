/*
 * Supplies the packets of a stream, from the network or from a file, behind one interface.
 * openPacketSource() picks the kind by the look of the input: a URL is opened as a LiveSource and
 * wrapped in LiveInput, anything else goes to a StreamFeeder with the pacing settings. A LiveInput
 * is polled through next(), which yields a packet, "not yet" or the end, with waitForPacket() to
 * wait between polls. What it remembers about data received and a silence being waited out carries
 * over from call to call and decides which messages are printed.
 */
#include "packet_source.h"

#include <cstdio>

#include "console.h"
#include "live_source.h"
#include "run_support.h"
#include "stream_feeder.h"

namespace qvplay {

namespace {

constexpr double kIdleAfterSeconds = 1.0;  // silence after which no frame is expected

// A live network source as a packet source: each unit goes out the moment
// it has arrived. A silence longer than the timeout ends the input with a
// failure, or with --reconnect is waited out and reported when it ends.
class LiveInput : public PacketSource {
 public:
  LiveInput(std::unique_ptr<LiveSource> source, const StreamPacing& pacing)
      : m_source(std::move(source)), m_timeout(pacing.liveTimeout), m_reconnect(pacing.reconnect) {}

  // A stored failure is final: each later call returns kEnd without touching the source, and
  // failure() tells the reason. A failure of the source itself ends the input even with
  // --reconnect; only silence is waited out.
  Next next(std::vector<unsigned char>& packet, double& due) override {
    if (!m_failure.empty()) return Next::kEnd;
    m_failure = m_source->failure();
    if (!m_failure.empty()) return Next::kEnd;
    const std::string notice = m_source->takeNotice();
    if (!notice.empty()) {
      // It says what the silence message would.
      m_waiting = true;
      Console::instance().line("source: %s", notice.c_str());
    }
    const LiveSource::Clock::time_point now = LiveSource::Clock::now();
    // Read before take(), so one value serves both the messages and the timeout test. A unit that
    // is ready goes out even if the silence before it was longer than the timeout.
    const double silent = m_source->secondsSilent(now);
    if (m_source->take(packet) == LiveSource::Take::kUnit) {
      // The first data of the run can end a wait too, but it is not a resumption and does not
      // count in m_resumes.
      if (m_waiting && !m_received) {
        m_waiting = false;
        Console::instance().line("source: %s sends after %.1f s", m_source->url().text.c_str(),
                                 silent);
      } else if (m_waiting) {
        m_waiting = false;
        ++m_resumes;
        Console::instance().line("source: %s sends again after %.1f s",
                                 m_source->url().text.c_str(), silent);
      }
      if (!m_received) {
        m_received = true;
        m_firstAt = now;
      }
      due = 0.0;
      return Next::kPacket;
    }
    // With the default timeout of 5 s, a silence of 4.9 s returns here and one of 5.0 s goes on.
    if (silent < m_timeout) return Next::kNotYet;
    std::string why = m_source->lastLoss();
    char text[64];
    std::snprintf(text, sizeof text, " for %.1f s", silent);
    std::string what = "no data from " + m_source->url().text + text +
                       (why.empty() ? std::string() : " (" + why + ")");
    if (!m_reconnect) {
      m_failure = what + "; --reconnect waits for it";
      return Next::kEnd;
    }
    // Limits the message to one per silence: polls repeat while nothing comes, and the flag stays
    // set until the next packet.
    if (!m_waiting) {
      m_waiting = true;
      Console::instance().line("source: %s, waiting for it (--reconnect)", what.c_str());
    }
    return Next::kNotYet;
  }

  bool isTransportStream() const override { return true; }
  void waitForPacket(int timeoutMs) override { waitForAny({m_source.get()}, timeoutMs); }
  std::string failure() const override { return m_failure; }
  bool waitsForever() const override { return m_reconnect; }
  // Goes by one fixed second and not by the timeout, so with the default of 5 s a source is idle 4
  // s before it counts as silent for too long.
  bool idle(std::chrono::steady_clock::time_point now) const override {
    return m_source->secondsSilent(now) >= kIdleAfterSeconds;
  }

  std::string progressText(std::chrono::steady_clock::time_point now) override {
    LiveStats s = m_source->stats();
    // sample() is given the running total of bytes, not the bytes since the last call.
    double rate = m_rate.sample(s.bytes, now);
    char text[160];
    int n = std::snprintf(text, sizeof text, "  rx %.2f Mbit/s %llu pkts", rate / 1e6,
                          static_cast<unsigned long long>(s.units));
    // n is the length already written and so the place where the RTP counters are appended.
    // snprintf returns a negative number on failure, and then nothing is added.
    if (m_source->url().scheme == LiveScheme::kRtp && n > 0) {
      std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n),
                    " gaps %llu late %llu dup %llu", static_cast<unsigned long long>(s.rtpGaps),
                    static_cast<unsigned long long>(s.rtpLate),
                    static_cast<unsigned long long>(s.rtpDuplicates));
    }
    return text;
  }

  std::vector<std::string> summaryLines() const override {
    LiveStats s = m_source->stats();
    // The mean rate while the source sent: from its first packet on.
    const double seconds =
        m_received ? std::chrono::duration<double>(LiveSource::Clock::now() - m_firstAt).count()
                   : 0.0;
    std::vector<std::string> lines;
    char text[256];
    std::snprintf(text, sizeof text, "received: %llu bytes in %llu packets (%.2f Mbit/s)",
                  static_cast<unsigned long long>(s.bytes),
                  static_cast<unsigned long long>(s.units),
                  seconds > 0 ? static_cast<double>(s.bytes) * 8.0 / seconds / 1e6 : 0.0);
    lines.push_back(text);
    if (m_source->url().scheme == LiveScheme::kRtp) {
      std::snprintf(
          text, sizeof text,
          "rtp: %llu datagrams, %llu gaps (lost datagrams), %llu late, %llu malformed, "
          "%llu duplicates, %llu reordered, %llu restarts",
          static_cast<unsigned long long>(s.datagrams), static_cast<unsigned long long>(s.rtpGaps),
          static_cast<unsigned long long>(s.rtpLate), static_cast<unsigned long long>(s.malformed),
          static_cast<unsigned long long>(s.rtpDuplicates),
          static_cast<unsigned long long>(s.rtpReordered),
          static_cast<unsigned long long>(s.rtpRestarts));
      lines.push_back(text);
    }
    if (m_source->url().scheme == LiveScheme::kUdp) {
      std::snprintf(text, sizeof text,
                    "udp: %llu datagrams, %llu reordered, %llu gaps (waits that ended with "
                    "datagrams missing), %llu late, %llu duplicates",
                    static_cast<unsigned long long>(s.datagrams),
                    static_cast<unsigned long long>(s.tsReordered),
                    static_cast<unsigned long long>(s.tsGaps),
                    static_cast<unsigned long long>(s.tsLate),
                    static_cast<unsigned long long>(s.tsDuplicates));
      lines.push_back(text);
    }
    if (s.connects > 0) {
      std::snprintf(text, sizeof text, "connections: %u", s.connects);
      lines.push_back(text);
    }
    if (s.overflow + s.systemDrops > 0) {
      std::snprintf(text, sizeof text, "dropped: %llu packets here (qvplay fell behind)",
                    static_cast<unsigned long long>(s.overflow + s.systemDrops));
      lines.push_back(text);
    }
    // Printed with a count of 0 too, so that a run with --reconnect shows that it had no silence
    // to resume from.
    if (m_reconnect) {
      std::snprintf(text, sizeof text, "resumed: %d times after a silence", m_resumes);
      lines.push_back(text);
    }
    return lines;
  }

 private:
  std::unique_ptr<LiveSource> m_source;
  const double m_timeout;
  const bool m_reconnect;
  bool m_received = false;
  LiveSource::Clock::time_point m_firstAt{};
  // Empty while the input is alive; only next() sets it.
  std::string m_failure;
  // True from the first message about a silence until the next packet.
  bool m_waiting = false;
  int m_resumes = 0;
  BitRate m_rate;
};

}  // namespace

// A plain copy, except that the jitter's milliseconds get their chrono type here.
StreamPacing streamPacingOf(const Options& o) {
  StreamPacing pacing;
  pacing.packetBytes = o.packetBytes;
  pacing.rate = o.rate;
  pacing.kbps = o.kbps;
  pacing.fast = o.fast;
  pacing.liveTimeout = o.liveTimeout;
  pacing.reconnect = o.reconnect;
  pacing.jitter = std::chrono::milliseconds(o.jitterMs);
  return pacing;
}

// For a URL `error` is left untouched, and true does not mean that the source can be reached.
bool checkStreamInput(const std::string& input, std::string& error) {
  // A URL was checked with the command line.
  return looksLikeUrl(input) || checkReadableFile(input, error);
}

// Returns null with the reason in `error`. A source that did not open is released on the way out.
std::unique_ptr<PacketSource> openPacketSource(const std::string& input, const StreamPacing& pacing,
                                               std::string& error) {
  if (looksLikeUrl(input)) {
    LiveUrl url;
    if (!parseLiveUrl(input, url, error)) return nullptr;
    // A live source uses only the reconnect, jitter and timeout settings; rate, kbps, fast and the
    // packet size act on files alone.
    std::unique_ptr<LiveSource> source = LiveSource::create(url, pacing.reconnect, pacing.jitter);
    if (!source->open(error)) return nullptr;
    if (!source->where().empty()) {
      Console::instance().line("source: %s on %s", input.c_str(), source->where().c_str());
    } else {
      Console::instance().line("source: %s (%s)", input.c_str(),
                               url.listener ? "listening" : "connecting");
    }
    return std::make_unique<LiveInput>(std::move(source), pacing);
  }
  auto feeder = std::make_unique<StreamFeeder>();
  if (!feeder->open(input, pacing.packetBytes, error)) return nullptr;
  feeder->setPacing(pacing.rate, pacing.kbps, pacing.fast);
  return feeder;
}

}  // namespace qvplay
