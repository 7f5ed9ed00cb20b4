// Any text through qvplay's live URL parser: it parses or is refused with
// a reason; a parsed URL prints as one that parses to the same parts, and
// printing that again gives the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "live_url.h"

namespace {

bool sameParts(const qvplay::LiveUrl& a, const qvplay::LiveUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.user == b.user &&
         a.path == b.path && a.query == b.query && a.listener == b.listener;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  qvplay::LiveUrl url;
  std::string error;
  if (!qvplay::parseLiveUrl(text, url, error)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(error.empty());
  FUZZ_CHECK(url.text == text);
  FUZZ_CHECK(url.port <= 65535);
  FUZZ_CHECK(qvplay::looksLikeUrl(text));
  const std::string printed = qvplay::formatLiveUrl(url);
  qvplay::LiveUrl again;
  std::string againError;
  if (!qvplay::parseLiveUrl(printed, again, againError)) {
    std::fprintf(stderr, "'%s' printed as '%s', which is refused: %s\n", text.c_str(),
                 printed.c_str(), againError.c_str());
    std::abort();
  }
  FUZZ_CHECK(sameParts(url, again));
  FUZZ_CHECK(qvplay::formatLiveUrl(again) == printed);
  return 0;
}
