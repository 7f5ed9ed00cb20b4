// Live source URLs for qvplay: "scheme://host:port[/path][?query]" for the
// schemes qvplay receives (udp, rtp, srt, rtsp). Pure functions, callable
// from any thread.
#ifndef QVPLAY_LIVE_URL_H
#define QVPLAY_LIVE_URL_H

#include <cstdint>
#include <string>

namespace qvplay {

enum class LiveScheme { kUdp, kRtp, kSrt, kRtsp };

struct LiveUrl {
  LiveScheme scheme = LiveScheme::kUdp;
  std::string text;        // the URL as given
  std::string host;        // without brackets; empty: every local address
  std::uint32_t port = 0;  // 0: a free port (udp, rtp and an srt listener)
  std::string user;        // before '@' in the authority, without it (rtsp credentials)
  std::string path;        // from the '/' after the authority to the query ("/" or empty but rtsp)
  std::string query;       // after '?', without it
  bool listener = false;   // srt: mode=listener
};

// Whether `text` is meant as a URL ("scheme://..."), not a file path.
bool looksLikeUrl(const std::string& text);

// Parses a live source URL. False with `error` for an unknown scheme, a
// malformed URL or a port out of range (a bad command line).
bool parseLiveUrl(const std::string& text, LiveUrl& url, std::string& error);

// The URL of `url`'s parts (not its text): the scheme in lower case, an
// IPv6 host in brackets, the port always written. It parses back to the
// same parts.
std::string formatLiveUrl(const LiveUrl& url);

}  // namespace qvplay

#endif  // QVPLAY_LIVE_URL_H
