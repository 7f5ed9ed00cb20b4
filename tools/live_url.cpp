/*
 * Splits a live source URL into its parts with plain string searches, checks them, and joins them
 * back into text. Parsing works from the outside in: the scheme, then the authority against path
 * and query, then user, host and port, with the scheme deciding which parts may be missing. The
 * test for a URL and the parser share one scheme lookup, so both know the same names. A failed
 * parse can leave some parts filled in, so the result counts only when true comes back.
 */
#include "live_url.h"

#include <cctype>

namespace qvplay {

namespace {

bool hostCharsValid(const std::string& host) {
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') {
      return false;
    }
  }
  return true;
}

// The scheme named `name` (any case); false for one qvplay does not receive.
bool schemeNamed(std::string name, LiveScheme& scheme) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const struct {
    const char* name;
    LiveScheme scheme;
  } kSchemes[] = {{"udp", LiveScheme::kUdp},
                  {"rtp", LiveScheme::kRtp},
                  {"srt", LiveScheme::kSrt},
                  {"rtsp", LiveScheme::kRtsp}};
  for (const auto& s : kSchemes) {
    if (name == s.name) {
      scheme = s.scheme;
      return true;
    }
  }
  return false;
}

}  // namespace

bool looksLikeUrl(const std::string& text) {
  std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  if (text.compare(colon, 3, "://") == 0) return true;
  // A scheme of ours with a slash or two missing is a mistyped URL, not a file.
  LiveScheme scheme;
  // "udp:/host" gives true here and then an error from parseLiveUrl, while "C:\clip.ts" fails the
  // lookup of "c" and stays a file path.
  return schemeNamed(text.substr(0, colon), scheme);
}

bool parseLiveUrl(const std::string& text, LiveUrl& url, std::string& error) {
  url = LiveUrl{};
  url.text = text;
  std::size_t sep = text.find("://");
  if (!looksLikeUrl(text) || sep == std::string::npos) {
    error = "malformed URL '" + text + "': expected SCHEME://HOST:PORT";
    return false;
  }
  std::string scheme = text.substr(0, sep);
  if (!schemeNamed(scheme, url.scheme)) {
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    error = "unknown scheme '" + scheme + "' in '" + text + "' (udp, rtp, srt or rtsp)";
    return false;
  }
  auto malformed = [&](const std::string& why) {
    error = "malformed URL '" + text + "': " + why;
    return false;
  };
  std::string rest = text.substr(sep + 3);
  // "me@cam:8554/a?b=1" gives the authority "me@cam:8554" and the tail "/a?b=1", which splits into
  // path "/a" and query "b=1".
  std::size_t end = rest.find_first_of("/?");
  std::string authority = rest.substr(0, end);
  std::string tail = end == std::string::npos ? "" : rest.substr(end);
  std::size_t q = tail.find('?');
  if (q != std::string::npos) url.query = tail.substr(q + 1);
  url.path = tail.substr(0, q);
  if (url.scheme != LiveScheme::kRtsp && !url.path.empty() && url.path != "/") {
    return malformed("a " + scheme + " URL has no path");
  }
  // User information: rtsp's credentials, or udp's "@" before a group.
  std::size_t at = authority.rfind('@');
  // The last '@' divides, so a user part may itself contain one.
  if (at != std::string::npos) {
    url.user = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }

  std::string portText;
  bool hasPort = false;
  // Brackets are handled first because an IPv6 address has colons of its own. Without them
  // "::1:5000" splits at the last colon into "::1" and "5000", and the host check turns it down.
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return malformed("unclosed '[' in the host");
    url.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return malformed("unexpected text after the host");
      portText = after.substr(1);
      hasPort = true;
    }
    for (char c : url.host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return malformed("bad IPv6 address '" + url.host + "'");
      }
    }
  } else {
    std::size_t colon = authority.rfind(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      portText = authority.substr(colon + 1);
      hasPort = true;
    }
    if (!hostCharsValid(url.host)) return malformed("bad host '" + url.host + "'");
  }

  if (url.scheme == LiveScheme::kSrt) {
    // The '&' added at both ends makes the search match a whole parameter wherever it stands:
    // "mode=listener" is found, "xmode=listener" is not.
    url.listener = ("&" + url.query + "&").find("&mode=listener&") != std::string::npos;
  }
  const bool anyHostAllowed = url.scheme == LiveScheme::kUdp || url.scheme == LiveScheme::kRtp ||
                              (url.scheme == LiveScheme::kSrt && url.listener);
  if (url.host.empty() && !anyHostAllowed) return malformed("no host");

  // Only a missing colon gives rtsp its default port; "cam:" counts as having a port and fails
  // below as empty.
  if (!hasPort) {
    if (url.scheme != LiveScheme::kRtsp) return malformed("no port");
    url.port = 554;
    return true;
  }
  if (portText.empty()) return malformed("no port");
  // Digits only, and nine at most, keep std::stoul from throwing: 999999999 fits even a 32-bit
  // unsigned long.
  if (portText.size() > 9 || portText.find_first_not_of("0123456789") != std::string::npos) {
    return malformed("bad port '" + portText + "'");
  }
  unsigned long port = std::stoul(portText);
  // Port 0 lets the system choose where we receive; nobody can connect to it.
  const unsigned long low =
      url.scheme == LiveScheme::kUdp || url.scheme == LiveScheme::kRtp ? 0 : 1;
  if (port < low || port > 65535) {
    error =
        "port " + portText + " out of range in '" + text + "' (" + std::to_string(low) + "-65535)";
    return false;
  }
  url.port = static_cast<std::uint32_t>(port);
  return true;
}

std::string formatLiveUrl(const LiveUrl& url) {
  // Indexed by the enum's value, so the order has to follow LiveScheme.
  static const char* const kNames[] = {"udp", "rtp", "srt", "rtsp"};
  std::string text = kNames[static_cast<int>(url.scheme)];
  text += "://";
  // An empty user before '@' says nothing: left out, it parses the same.
  if (!url.user.empty()) text += url.user + "@";
  // A parsed host has a colon only if it came in brackets; without them the port could not be told
  // apart again.
  if (url.host.find(':') != std::string::npos) {
    text += "[" + url.host + "]";
  } else {
    text += url.host;
  }
  text += ":" + std::to_string(url.port) + url.path;
  if (!url.query.empty()) text += "?" + url.query;
  return text;
}

}  // namespace qvplay
