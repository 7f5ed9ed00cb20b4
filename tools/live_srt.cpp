#include <cerrno>

#include "live_common.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace qvplay {

namespace {

// srt: libavformat's SRT protocol (caller, listener, rendezvous as its
// "mode" option says); each message it reads is one unit.
class SrtSource : public ThreadedSource {
 public:
  SrtSource(LiveUrl url, bool reconnect) : ThreadedSource(std::move(url), reconnect) {}
  ~SrtSource() override { stopThread(); }

 protected:
  bool connect(std::string& error, std::string& reason) override {
    AVIOInterruptCB cb = interruptCallback();
    int r = avio_open2(&m_io, m_url.text.c_str(), AVIO_FLAG_READ, &cb, nullptr);
    if (r >= 0) return true;
    if (calls()) {
      // libsrt tells a caller whose handshake nobody answered as an I/O error.
      reason = r == AVERROR(EIO) ? std::string("no listener answered") : avReason(r);
      error = "cannot connect to " + m_url.text + " (" + reason + ")";
    } else {
      reason = avReason(r);
      error = "cannot open " + m_url.text + ": " + avText(r);
    }
    return false;
  }

  std::string waitingNotice(const std::string& error, const std::string& reason) const override {
    if (!calls()) return ThreadedSource::waitingNotice(error, reason);
    return error + "; trying again (--reconnect)";
  }

  bool readSome(std::string& why) override {
    int n = avio_read_partial(m_io, m_buffer, sizeof m_buffer);
    if (n > 0) {
      deliver(m_buffer, static_cast<std::size_t>(n));
      return true;
    }
    why = n == 0 || n == AVERROR_EOF ? std::string("the sender closed the connection")
                                     : "the connection was lost: " + avText(n);
    return false;
  }

  void disconnect() override { avio_closep(&m_io); }

 private:
  // Whether this end calls a listener (SRT's default mode).
  bool calls() const {
    const std::string query = "&" + m_url.query + "&";
    return !m_url.listener && query.find("&mode=rendezvous&") == std::string::npos;
  }

  AVIOContext* m_io = nullptr;
  unsigned char m_buffer[2048];
};

}  // namespace

std::unique_ptr<LiveSource> makeSrtSource(const LiveUrl& url, bool reconnect) {
  return std::make_unique<SrtSource>(url, reconnect);
}

}  // namespace qvplay
