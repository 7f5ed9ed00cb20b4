// The live sources on their own: URLs, RTP framing and loss counting, and
// real sockets and SRT connections on 127.0.0.1.
#include "live_source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "rtp_packet.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace qvplay {
namespace {

using Bytes = std::vector<unsigned char>;

TEST(LiveUrl, AcceptsEachSchemeAndItsParts) {
  struct Case {
    const char* text;
    LiveScheme scheme;
    const char* host;
    std::uint32_t port;
    const char* query;
    bool listener;
    const char* user;
    const char* path;
    const char* printed;  // formatLiveUrl's
  } cases[] = {
      {"udp://127.0.0.1:5000", LiveScheme::kUdp, "127.0.0.1", 5000, "", false, "", "",
       "udp://127.0.0.1:5000"},
      {"udp://@239.1.1.1:1234", LiveScheme::kUdp, "239.1.1.1", 1234, "", false, "", "",
       "udp://239.1.1.1:1234"},
      {"udp://:0", LiveScheme::kUdp, "", 0, "", false, "", "", "udp://:0"},
      {"UDP://localhost:65535", LiveScheme::kUdp, "localhost", 65535, "", false, "", "",
       "udp://localhost:65535"},
      {"rtp://[::1]:6000", LiveScheme::kRtp, "::1", 6000, "", false, "", "", "rtp://[::1]:6000"},
      {"rtp://127.0.0.1:6000/", LiveScheme::kRtp, "127.0.0.1", 6000, "", false, "", "/",
       "rtp://127.0.0.1:6000/"},
      {"srt://127.0.0.1:7000", LiveScheme::kSrt, "127.0.0.1", 7000, "", false, "", "",
       "srt://127.0.0.1:7000"},
      {"srt://:7000?mode=listener", LiveScheme::kSrt, "", 7000, "mode=listener", true, "", "",
       "srt://:7000?mode=listener"},
      {"srt://h:1?latency=200&mode=listener", LiveScheme::kSrt, "h", 1, "latency=200&mode=listener",
       true, "", "", "srt://h:1?latency=200&mode=listener"},
      {"rtsp://cam.local/live/1", LiveScheme::kRtsp, "cam.local", 554, "", false, "", "/live/1",
       "rtsp://cam.local:554/live/1"},
      {"rtsp://u:p@10.0.0.9:8554/s?x=1", LiveScheme::kRtsp, "10.0.0.9", 8554, "x=1", false, "u:p",
       "/s", "rtsp://u:p@10.0.0.9:8554/s?x=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LiveUrl url;
    std::string error;
    // An ASSERT leaves the whole test, so a row that does not parse keeps the later rows from
    // running; the EXPECTs below let the loop go on.
    ASSERT_TRUE(parseLiveUrl(c.text, url, error)) << error;
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.query, c.query);
    EXPECT_EQ(url.listener, c.listener);
    // The text stays exactly as typed, capitals and '@' included; the normalised form comes from
    // formatLiveUrl alone.
    EXPECT_EQ(url.text, c.text);
    EXPECT_EQ(url.user, c.user);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(formatLiveUrl(url), c.printed);
  }
}

// Messages are compared whole, so a change of wording in the parser has to be made here too. A
// port that is no plain number ('12ab', '-1') is a bad port, while 65536 is a number and out of
// range. Port 0 is accepted for udp above but refused for srt and rtsp, and srt may leave out the
// host when it listens, as the accepting test shows.
TEST(LiveUrl, RefusesBadInputWithItsReason) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"http://127.0.0.1:80",
       "unknown scheme 'http' in 'http://127.0.0.1:80' (udp, rtp, srt or rtsp)"},
      {"udp:/127.0.0.1:5000", "malformed URL 'udp:/127.0.0.1:5000': expected SCHEME://HOST:PORT"},
      {"rtsp:cam/live", "malformed URL 'rtsp:cam/live': expected SCHEME://HOST:PORT"},
      {"udp://127.0.0.1", "malformed URL 'udp://127.0.0.1': no port"},
      {"udp://127.0.0.1:", "malformed URL 'udp://127.0.0.1:': no port"},
      {"udp://127.0.0.1:12ab", "malformed URL 'udp://127.0.0.1:12ab': bad port '12ab'"},
      {"udp://127.0.0.1:-1", "malformed URL 'udp://127.0.0.1:-1': bad port '-1'"},
      {"udp://127.0.0.1:5000/x", "malformed URL 'udp://127.0.0.1:5000/x': a udp URL has no path"},
      {"udp://bad host:5000", "malformed URL 'udp://bad host:5000': bad host 'bad host'"},
      {"rtp://[::1:6000", "malformed URL 'rtp://[::1:6000': unclosed '[' in the host"},
      {"rtsp:///stream", "malformed URL 'rtsp:///stream': no host"},
      {"srt://:7000", "malformed URL 'srt://:7000': no host"},
      {"udp://127.0.0.1:65536", "port 65536 out of range in 'udp://127.0.0.1:65536' (0-65535)"},
      {"rtp://127.0.0.1:99999999",
       "port 99999999 out of range in 'rtp://127.0.0.1:99999999' (0-65535)"},
      {"srt://127.0.0.1:0", "port 0 out of range in 'srt://127.0.0.1:0' (1-65535)"},
      {"rtsp://127.0.0.1:0/s", "port 0 out of range in 'rtsp://127.0.0.1:0/s' (1-65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LiveUrl url;
    std::string error;
    EXPECT_FALSE(parseLiveUrl(c.text, url, error));
    EXPECT_EQ(error, c.message);
  }
}

TEST(LiveUrl, TellsUrlsFromFilePaths) {
  struct Case {
    const char* text;
    bool url;
  } cases[] = {
      {"udp://x:1", true},
      {"bogus://x", true},
      // One of qvplay's schemes with slashes missing: a mistyped URL.
      {"udp:/127.0.0.1:5000", true},
      {"RTP:127.0.0.1:5000", true},
      {"srt:", true},
      {"clip.ts", false},
      {"/tmp/a://b.ts", false},
      {"://x", false},
      {"c:/clips/a.ts", false},
      {"udpx:/a", false},
      {"dir/udp:1.ts", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looksLikeUrl(c.text), c.url) << c.text;
}

// An RTP packet: header, `csrcs` CSRC words, an extension of `extWords`
// words when `ext`, the payload, and `padding` bytes of padding.
Bytes rtpPacket(std::uint16_t seq, std::uint32_t ssrc, const Bytes& payload, int csrcs = 0,
                bool ext = false, int extWords = 0, int padding = 0) {
  Bytes p;
  // Version 2 sits in the top two bits, then the padding and extension flags, then four bits of
  // CSRC count, so csrcs must stay within 0 to 15. With padding, an extension and 15 CSRCs the
  // byte is 0x80 | 0x20 | 0x10 | 0x0f = 0xbf.
  p.push_back(static_cast<unsigned char>(0x80 | (padding ? 0x20 : 0) | (ext ? 0x10 : 0) | csrcs));
  // This byte holds the marker bit above a 7-bit payload type; 33 leaves the marker clear. Tests
  // overwrite it to make a packet look like RTCP.
  p.push_back(33);
  // Network byte order, high byte first: 0x1234 goes out as 0x12, 0x34.
  p.push_back(static_cast<unsigned char>(seq >> 8));
  p.push_back(static_cast<unsigned char>(seq));
  for (int i = 0; i < 4; ++i) p.push_back(0x11);  // timestamp
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<unsigned char>(ssrc >> (8 * i)));
  for (int i = 0; i < 4 * csrcs; ++i) p.push_back(0xcc);
  if (ext) {
    // The extension's own header takes four bytes, and its length field counts the words after
    // them, so extWords = 0 still adds four bytes. The length's high byte is fixed at 0, which
    // limits extWords to 255.
    p.insert(p.end(), {0xbe, 0xde, 0, static_cast<unsigned char>(extWords)});
    for (int i = 0; i < 4 * extWords; ++i) p.push_back(0xee);
  }
  p.insert(p.end(), payload.begin(), payload.end());
  // The last padding byte holds the count, itself included: padding = 4 gives 0 0 0 4, and padding
  // = 1 a single 1. With padding = 0 nothing is added and the flag in the first byte is clear.
  for (int i = 1; i <= padding; ++i)
    p.push_back(i == padding ? static_cast<unsigned char>(padding) : 0);
  return p;
}

// The same six payload bytes sit behind headers of different lengths. In "all together" the packet
// is 12 + 60 + 12 + 6 + 1 = 91 bytes: fixed header, 15 CSRCs, an extension of header and two
// words, payload, padding.
TEST(RtpPacket, StripsHeaderCsrcsExtensionAndPadding) {
  const Bytes payload = {0x47, 1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"plain", rtpPacket(1, 7, payload)},
      {"two csrcs", rtpPacket(1, 7, payload, 2)},
      {"empty extension", rtpPacket(1, 7, payload, 0, true, 0)},
      {"extension of three words after a csrc", rtpPacket(1, 7, payload, 1, true, 3)},
      {"padding of four", rtpPacket(1, 7, payload, 0, false, 0, 4)},
      {"all together", rtpPacket(1, 7, payload, 15, true, 2, 1)},
      {"payload type 74 without the marker (no RTCP)",
       [&] {
         Bytes p = rtpPacket(1, 7, payload);
         // With the marker set, 74 would read 202, which is an RTCP packet type. The byte has to
         // be judged whole: a parser that masked off the marker first would refuse this packet or
         // let real RTCP through.
         p[1] = 74;
         return p;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtpPacket packet;
    ASSERT_TRUE(parseRtpPacket(c.packet.data(), c.packet.size(), packet));
    // Comparing whole vectors checks start and length together, so a leftover extension or padding
    // byte shows as well as a missing payload byte.
    EXPECT_EQ(Bytes(packet.payload, packet.payload + packet.size), payload);
    EXPECT_EQ(packet.seq, 1);
    EXPECT_EQ(packet.ssrc, 7u);
  }
}

// Apart from the short one, each packet is built valid and then has one byte changed, so a single
// check in the parser has to catch it.
TEST(RtpPacket, RefusesWhatIsNoRtpPacket) {
  // One byte less than the fixed 12-byte header, with the version bits right, so that the length
  // is what refuses it.
  Bytes shortOne(11, 0x80);
  Bytes version1 = rtpPacket(1, 7, {1, 2});
  // The top two bits become 01, version 1.
  version1[0] = 0x40;
  Bytes csrcsPastEnd = rtpPacket(1, 7, {}, 0);
  // Three CSRC words are announced, 12 bytes, but the packet ends with its fixed header.
  csrcsPastEnd[0] |= 0x03;
  Bytes extensionPastEnd = rtpPacket(1, 7, {1, 2, 3, 4}, 0, true, 0);
  // Offset 15 is the low byte of the extension's length: 12 bytes of header, two of profile, then
  // the two length bytes. The four payload bytes make up the one word that is there.
  extensionPastEnd[15] = 9;  // nine words announced, one there
  Bytes zeroPadding = rtpPacket(1, 7, {1, 2}, 0, false, 0, 1);
  // The count includes its own byte, so 0 is impossible once the padding flag is set.
  zeroPadding.back() = 0;
  Bytes paddingPastPayload = rtpPacket(1, 7, {1, 2}, 0, false, 0, 1);
  // Only three bytes follow the header, two of payload and one of padding, so a count of 200 would
  // reach back past the start of the packet.
  paddingPastPayload.back() = 200;
  Bytes noExtensionHeader = rtpPacket(1, 7, {});
  // The flag promises an extension, but not even its four-byte header follows.
  noExtensionHeader[0] |= 0x10;
  // RTCP reports, which a sender sends to the port after its RTP port.
  Bytes senderReport = rtpPacket(1, 7, Bytes(16, 0));
  // Read as RTP, this byte would be the marker with payload type 72; likewise 203 gives 75 and 204
  // gives 76. The rest of the packet is well formed, so the refusal has to come from this byte.
  senderReport[1] = 200;
  Bytes goodbye = rtpPacket(1, 7, {});
  goodbye[1] = 203;
  Bytes appDefined = rtpPacket(1, 7, {1, 2, 3, 4});
  appDefined[1] = 204;
  for (const Bytes* p :
       {&shortOne, &version1, &csrcsPastEnd, &extensionPastEnd, &zeroPadding, &paddingPastPayload,
        &noExtensionHeader, &senderReport, &goodbye, &appDefined}) {
    RtpPacket packet;
    EXPECT_FALSE(parseRtpPacket(p->data(), p->size(), packet))
        << "packet of " << p->size() << " bytes";
  }
}

TEST(RtpPacket, ReadsSequenceNumberAndSsrc) {
  struct Case {
    std::uint16_t seq;
    // The values include both ends of each range, and ones that show swapped bytes: 256 read in
    // the wrong order gives 1, and so does 0x01000000.
    std::uint32_t ssrc;
  } cases[] = {{0, 0}, {1, 1}, {0x1234, 0xdeadbeef}, {65535, 0xffffffff}, {256, 0x01000000}};
  for (const Case& c : cases) {
    Bytes p = rtpPacket(c.seq, c.ssrc, {0x47});
    RtpPacket packet;
    ASSERT_TRUE(parseRtpPacket(p.data(), p.size(), packet));
    EXPECT_EQ(packet.seq, c.seq);
    EXPECT_EQ(packet.ssrc, c.ssrc);
  }
}

// A UDP socket that sends to 127.0.0.1:port.
class Sender {
 public:
  // The socket is not bound, so the system gives it a source port at the first send. The object
  // owns the descriptor until its destructor closes it.
  explicit Sender(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    m_to.sin_family = AF_INET;
    m_to.sin_port = htons(port);
    m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Sender() { ::close(m_fd); }
  void send(const Bytes& b) {
    // An ASSERT needs a function returning void and leaves just that function, so after a failed
    // send the calling test carries on with the failure recorded. Success means the system took
    // the datagram, not that the receiver had room for it.
    ASSERT_EQ(
        ::sendto(m_fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&m_to), sizeof m_to),
        static_cast<ssize_t>(b.size()));
  }

 private:
  int m_fd;
  sockaddr_in m_to{};
};

// Tests bind to port 0 and learn here which port the system chose. The last colon is the one that
// counts, so the colons inside an IPv6 address would do no harm.
std::uint16_t portOf(const LiveSource& s) {
  std::string w = s.where();
  return static_cast<std::uint16_t>(std::stoul(w.substr(w.rfind(':') + 1)));
}

// Checks with EXPECT, since ASSERT cannot be used in a function that returns a value; a source
// that failed to open is therefore still returned. Tests that need a particular wait for missing
// datagrams call LiveSource::create themselves with a third argument.
std::unique_ptr<LiveSource> opened(const std::string& text, bool reconnect = false) {
  LiveUrl url;
  std::string error;
  EXPECT_TRUE(parseLiveUrl(text, url, error)) << error;
  auto source = LiveSource::create(url, reconnect);
  EXPECT_TRUE(source->open(error)) << error;
  return source;
}

// Waits up to `seconds` for a unit.
bool receiveWithin(LiveSource& s, Bytes& unit, double seconds) {
  // The time is split into waits of 50 ms, so the call may overrun by about one of them. Anything
  // but a unit just means another try, and `unit` is worth reading only after a true result.
  auto until = LiveSource::Clock::now() + std::chrono::duration<double>(seconds);
  while (LiveSource::Clock::now() < until) {
    if (s.receive(unit, 50) == LiveSource::Take::kUnit) return true;
  }
  return false;
}

TEST(DatagramSource, HandsOutEachUdpDatagramAsItCame) {
  auto source = opened("udp://127.0.0.1:0");
  std::uint16_t port = portOf(*source);
  ASSERT_NE(port, 0);
  EXPECT_EQ(source->where(), "127.0.0.1:" + std::to_string(port));
  Bytes unit;
  // Nothing sent: the wait ends empty-handed after its time.
  auto t0 = LiveSource::Clock::now();
  EXPECT_EQ(source->receive(unit, 100), LiveSource::Take::kNone);
  // The bounds lie 10 ms under the wait asked for, so a timer that ends slightly early does not
  // fail the test.
  EXPECT_GE(std::chrono::duration<double>(LiveSource::Clock::now() - t0).count(), 0.09);
  // Silence is counted although no datagram has come yet.
  EXPECT_GE(source->secondsSilent(LiveSource::Clock::now()), 0.09);

  Sender sender(port);
  std::vector<Bytes> sent;
  // Each datagram has its own length, 1316 down to 1297, and its own fill, so a merged, cut or
  // swapped one cannot pass. None begins with the TS sync byte 0x47: data that is no TS has to
  // come through unchanged too.
  for (int i = 0; i < 20; ++i) sent.push_back(Bytes(1316 - i, static_cast<unsigned char>(i)));
  for (const Bytes& b : sent) sender.send(b);
  for (const Bytes& b : sent) {
    ASSERT_TRUE(receiveWithin(*source, unit, 5.0));
    EXPECT_EQ(unit, b);
  }
  EXPECT_EQ(source->take(unit), LiveSource::Take::kNone);
  LiveStats s = source->stats();
  EXPECT_EQ(s.units, 20u);
  // The lengths fall short of 1316 by 0, 1, ... 19, which adds up to 190.
  EXPECT_EQ(s.bytes, 20u * 1316 - 190);
  EXPECT_LT(source->secondsSilent(LiveSource::Clock::now()), 5.0);
}

// Datagram `n` of a TS stream: seven packets of one PID, its counters
// going on from datagram n - 1's, each packet's payload `n`.
Bytes tsDatagram(int n) {
  Bytes d;
  for (int i = 0; i < 7; ++i) {
    Bytes p(188, static_cast<unsigned char>(n));
    p[0] = 0x47;
    // Bytes 1 and 2 give PID 0x100 with the unit-start flag clear.
    p[1] = 0x01;
    p[2] = 0x00;
    // The high nibble says payload and no adaptation field; the low one is the continuity counter,
    // which wraps at 16. Datagram 2 starts at 14 and runs 14, 15, 0, 1, 2, 3, 4, and datagram 3
    // goes on with 5.
    p[3] = static_cast<unsigned char>(0x10 | ((7 * n + i) & 0x0F));
    d.insert(d.end(), p.begin(), p.end());
  }
  return d;
}

TEST(DatagramSource, PutsUdpTsInCounterOrderOnceTheLinkShowsItReorders) {
  LiveUrl url;
  std::string error;
  ASSERT_TRUE(parseLiveUrl("udp://127.0.0.1:0", url, error)) << error;
  // The third argument is how long a datagram may be held back for a missing one before it.
  auto source = LiveSource::create(url, false, std::chrono::milliseconds(300));
  ASSERT_TRUE(source->open(error)) << error;
  Sender sender(portOf(*source));
  Bytes unit;
  // The ASSERT leaves only this lambda, so a missing datagram ends the current list and the test
  // goes on to its counts.
  auto expect = [&](std::initializer_list<int> names) {
    for (int n : names) {
      ASSERT_TRUE(receiveWithin(*source, unit, 5.0)) << "datagram " << n;
      EXPECT_EQ(unit, tsDatagram(n)) << "datagram " << n;
    }
  };
  // Nothing waits at first: 2 goes out at once, and 1 comes late into the
  // gap, which shows that the link reorders: from then on 4 waits for 3,
  // and 1 goes out after its wait.
  for (int n : {0, 2, 1, 4, 3}) sender.send(tsDatagram(n));
  expect({0, 2, 3, 4, 1});
  // A repeat is dropped.
  for (int n : {5, 5, 6}) sender.send(tsDatagram(n));
  // Both copies of 5 are the same byte for byte; 6 follows to show that the second copy neither
  // came out nor held up the stream.
  expect({5, 6});
  LiveStats st = source->stats();
  EXPECT_EQ(st.tsLate, 1u);
  EXPECT_EQ(st.tsReordered, 2u);
  EXPECT_EQ(st.tsDuplicates, 1u);
  // Eight datagrams were read, 0 2 1 4 3 5 5 6, and seven handed out: the late 1 still counts as a
  // unit, the repeated 5 does not.
  EXPECT_EQ(st.datagrams, 8u);
  EXPECT_EQ(st.units, 7u);
}

TEST(DatagramSource, CountsWhatTheSystemDroppedWhileNobodyRead) {
  auto source = opened("udp://127.0.0.1:0");
  Sender sender(portOf(*source));
  // More than the largest socket buffer the system grants (4 MB asked).
  constexpr int kSent = 6000;
  // About 7.9 MB of payload is sent before the first read, so the socket buffer has to overflow.
  for (int i = 0; i < kSent; ++i) sender.send(Bytes(1316, 0x47));
  Bytes unit;
  // Empties the socket buffer until 200 ms pass without a unit, which makes room for the next
  // datagram; sent into a full buffer it would be dropped as well and bring no count.
  while (source->receive(unit, 200) == LiveSource::Take::kUnit) {
  }
  // The system tells its count with the next datagram it queues.
  sender.send(Bytes(188, 0x47));
  ASSERT_TRUE(receiveWithin(*source, unit, 5.0));
  // The size tells this datagram from the 1316-byte ones, so it is the last one sent and not a
  // leftover.
  EXPECT_EQ(unit.size(), 188u);
  LiveStats s = source->stats();
  EXPECT_GT(s.systemDrops, 0u);
  EXPECT_GT(s.units, 1u);
  // Every datagram sent is either handed out or counted as dropped: 3000 units would need 3001
  // drops. All the large ones are identical, so treating equal datagrams as repeats would break
  // this sum.
  EXPECT_EQ(s.units + s.systemDrops, static_cast<std::uint64_t>(kSent) + 1);
}

TEST(DatagramSource, StripsRtpAndCountsTheDatagramsThatNeverCame) {
  auto source = opened("rtp://127.0.0.1:0");
  Sender sender(portOf(*source));
  // 100..119 with 103, 110 and 111 left out; one repeat and one non-RTP datagram.
  std::vector<std::uint16_t> seqs;
  for (std::uint16_t s = 100; s < 120; ++s) {
    if (s != 103 && s != 110 && s != 111) seqs.push_back(s);
  }
  for (std::uint16_t s : seqs)
    sender.send(rtpPacket(s, 42, Bytes(188, static_cast<unsigned char>(s)), 1, true, 1));
  // The repeat of 119 carries zeros instead of its number, so the payload check below would notice
  // if it were handed out.
  sender.send(rtpPacket(119, 42, Bytes(188, 0)));
  // Five bytes cannot hold an RTP header: this is the one counted as malformed.
  sender.send(Bytes(5, 0));
  sender.send(rtpPacket(120, 42, Bytes(188, 120)));
  seqs.push_back(120);
  Bytes unit;
  for (std::uint16_t s : seqs) {
    ASSERT_TRUE(receiveWithin(*source, unit, 5.0)) << "seq " << s;
    EXPECT_EQ(unit, Bytes(188, static_cast<unsigned char>(s)));
  }
  LiveStats st = source->stats();
  // The count is of missing numbers, not of holes: 110 and 111 make one hole but count as two.
  EXPECT_EQ(st.rtpGaps, 3u);
  EXPECT_EQ(st.rtpLate, 0u);
  EXPECT_EQ(st.rtpDuplicates, 1u);
  EXPECT_EQ(st.malformed, 1u);
  // 17 of the first 20 numbers were sent and 120 was added, so seqs holds 18; the repeat and the
  // malformed one bring the datagrams to 20.
  EXPECT_EQ(st.datagrams, seqs.size() + 2);
  EXPECT_EQ(st.units, seqs.size());
}

TEST(DatagramSource, PutsRtpInOrderAndWaitsItsJitterForAGap) {
  LiveUrl url;
  std::string error;
  ASSERT_TRUE(parseLiveUrl("rtp://127.0.0.1:0", url, error)) << error;
  constexpr auto kJitter = std::chrono::milliseconds(300);
  auto source = LiveSource::create(url, false, kJitter);
  ASSERT_TRUE(source->open(error)) << error;
  Sender sender(portOf(*source));
  auto packet = [](std::uint16_t seq) {
    return rtpPacket(seq, 42, Bytes(188, static_cast<unsigned char>(seq)));
  };
  // 1 2 4 3 5: put back in order without a wait; then 7 with 6 missing.
  for (std::uint16_t seq : {1, 2, 4, 3, 5}) sender.send(packet(seq));
  Bytes unit;
  for (std::uint16_t seq = 1; seq <= 5; ++seq) {
    ASSERT_TRUE(receiveWithin(*source, unit, 5.0)) << "seq " << seq;
    EXPECT_EQ(unit, Bytes(188, static_cast<unsigned char>(seq)));
  }
  // Taken before the send, so the time measured cannot come out shorter than the source's own
  // wait.
  const auto sentAt = LiveSource::Clock::now();
  sender.send(packet(7));
  ASSERT_TRUE(receiveWithin(*source, unit, 5.0));
  EXPECT_EQ(unit, Bytes(188, 7));
  // Not before the jitter wait (it began once 7 was read, after it was sent).
  EXPECT_GE(LiveSource::Clock::now() - sentAt, kJitter);
  // 6 comes after all: late, and no longer lost.
  sender.send(packet(6));
  sender.send(packet(8));
  ASSERT_TRUE(receiveWithin(*source, unit, 5.0));
  EXPECT_EQ(unit, Bytes(188, 8));
  LiveStats st = source->stats();
  EXPECT_EQ(st.rtpReordered, 1u);
  EXPECT_EQ(st.rtpGaps, 0u);
  EXPECT_EQ(st.rtpLate, 1u);
  // These are 1 to 5, 7 and 8. The late 6 is counted but not handed out, because 7 has already
  // gone.
  EXPECT_EQ(st.units, 7u);
}

// The window counts from when each datagram reached the system, not from
// when the source got round to reading it: a reader that was held up gives
// up exactly what one that kept up would have.
TEST(DatagramSource, JudgesRtpByWhenItCameNotWhenItWasRead) {
  using std::chrono::milliseconds;
  // In the first case 1 comes about 25 ms after 2, inside a window of 300 ms, though reading
  // resumes some 600 ms later. In the second it comes 250 ms after 2 with a window of 100 ms, and
  // 2 and 1 are both still unread then. Judged by reading time, both cases would turn out wrong.
  struct Case {
    const char* name;
    milliseconds jitter;
    bool readBetween;   // 2 read at once, before the reader is held up
    milliseconds fill;  // after 2, 1 is sent
    std::vector<int> order;
    std::uint64_t late;
  } cases[] = {
      // 1 came within the window while nobody read: it goes out in place.
      {"filled_while_held_up", milliseconds(300), true, milliseconds(20), {0, 1, 2}, 0},
      // 1 came beyond the window, though all three are read together.
      {"late_though_read_together", milliseconds(100), false, milliseconds(250), {0, 2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveUrl url;
    std::string error;
    ASSERT_TRUE(parseLiveUrl("rtp://127.0.0.1:0", url, error)) << error;
    auto source = LiveSource::create(url, false, c.jitter);
    ASSERT_TRUE(source->open(error)) << error;
    Sender sender(portOf(*source));
    auto packet = [](std::uint16_t seq) {
      return rtpPacket(seq, 42, Bytes(188, static_cast<unsigned char>(seq)));
    };
    Bytes unit;
    // Packet 0 has to be received first: it fixes where the sequence starts, so that 2 then leaves
    // a gap the source can see.
    sender.send(packet(0));
    ASSERT_TRUE(receiveWithin(*source, unit, 5.0));
    EXPECT_EQ(unit, Bytes(188, 0));
    sender.send(packet(2));
    if (c.readBetween) {
      // 2 is read and waits for 1.
      std::this_thread::sleep_for(milliseconds(5));
      // take does not wait. It has to come back empty because 1 is missing, and the call itself is
      // what makes the source read 2 and hold it.
      EXPECT_EQ(source->take(unit), LiveSource::Take::kNone);
    }
    std::this_thread::sleep_for(c.fill);
    sender.send(packet(1));
    // Held up well past the window.
    std::this_thread::sleep_for(c.jitter + milliseconds(300));
    // Packet 0 was received above, so the list starts with it.
    std::vector<int> got{0};
    while (source->receive(unit, 100) == LiveSource::Take::kUnit) got.push_back(unit.at(0));
    EXPECT_EQ(got, c.order);
    LiveStats st = source->stats();
    EXPECT_EQ(st.rtpLate, c.late);
    EXPECT_EQ(st.rtpGaps, 0u);  // a late one is no longer lost
  }
}

// A name the resolver refuses without asking a name server (a label of 64
// characters): the tests send nothing beyond 127.0.0.1.
const std::string kUnresolvable = std::string(64, 'x') + ".invalid";

TEST(LiveSourceOpen, ReportsWhyItCannotReceive) {
  // Kept open to the end of the test, since the first case relies on its port being taken.
  auto first = opened("udp://127.0.0.1:0");
  std::string busy = "udp://127.0.0.1:" + std::to_string(portOf(*first));
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {busy, "cannot receive on 127.0.0.1:" + std::to_string(portOf(*first)) + " (" + busy +
                 "): Address already in use"},
      {"rtp://" + kUnresolvable + ":5004",
       "cannot resolve host '" + kUnresolvable + "' of rtp://" + kUnresolvable + ":5004: "},
      {"rtsp://" + kUnresolvable + "/s",
       "cannot resolve host '" + kUnresolvable + "' of rtsp://" + kUnresolvable + "/s: "},
      {"udp://192.0.2.1:5004",
       "cannot receive on 192.0.2.1:5004 (udp://192.0.2.1:5004): Cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LiveUrl url;
    std::string error;
    ASSERT_TRUE(parseLiveUrl(c.text, url, error)) << error;
    auto source = LiveSource::create(url, false);
    EXPECT_FALSE(source->open(error));
    // Only the beginning is compared: after "cannot resolve host" comes the resolver's own text,
    // which differs between systems.
    EXPECT_EQ(error.substr(0, c.message.size()), c.message) << error;
    EXPECT_GT(error.size(), c.message.size() - 1);
  }
}

// Waits up to `seconds` for the source's failure text.
std::string failureWithin(LiveSource& s, double seconds) {
  auto until = LiveSource::Clock::now() + std::chrono::duration<double>(seconds);
  // Nothing here calls receive, so the source has to find its failure by itself. An empty result
  // means that none came in time.
  while (s.failure().empty() && LiveSource::Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return s.failure();
}

// A port that nothing listens on at the moment.
std::uint16_t freePort(int type) {
  // Binding to port 0 makes the system pick a number, getsockname reads it back, and closing the
  // socket frees it again. The type must match the protocol under test: SOCK_STREAM for RTSP,
  // SOCK_DGRAM for SRT, which runs over UDP.
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Waits up to `seconds` for the source's one-time notice.
std::string noticeWithin(LiveSource& s, double seconds) {
  auto until = LiveSource::Clock::now() + std::chrono::duration<double>(seconds);
  std::string notice;
  // takeNotice gives its text out once, so the loop condition has to keep what it got; asking
  // again for the return value would yield an empty string.
  while ((notice = s.takeNotice()).empty() && LiveSource::Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return notice;
}

TEST(RtspSource, ARefusedConnectionIsItsFailureOrOneNoticeWhenReconnecting) {
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(freePort(SOCK_STREAM)) + "/live";
  {
    auto source = opened(url, false);
    std::string failure = failureWithin(*source, 10.0);
    EXPECT_NE(failure.find("cannot play " + url + ": Connection refused"), std::string::npos)
        << failure;
    EXPECT_EQ(source->stats().connects, 0u);
  }
  auto source = opened(url, true);
  EXPECT_EQ(noticeWithin(*source, 10.0), "waiting for " + url + " (connection refused)");
  // Said once; retried quietly, and never a failure that ends the run.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(source->takeNotice(), "");
  EXPECT_EQ(source->failure(), "");
  // Retries do not count as connects; a connection has to be established first.
  EXPECT_EQ(source->stats().connects, 0u);
}

// An SRT caller in this process, sending `count` messages of 1316 bytes.
void srtSend(std::uint16_t port, int count, unsigned char fill) {
  AVIOContext* io = nullptr;
  std::string url = "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller";
  ASSERT_GE(avio_open2(&io, url.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
  Bytes message(1316, fill);
  for (int i = 0; i < count; ++i) {
    // The first byte numbers the message modulo 256, so expectMessages can check the order; the
    // other bytes carry the caller's fill.
    message[0] = static_cast<unsigned char>(i);
    avio_write(io, message.data(), static_cast<int>(message.size()));
    // Flushing after each write sends the message on its own; left in the buffer, several could go
    // out joined and the 1316-byte check would fail.
    avio_flush(io);
  }
  // Let the receiver have everything before the connection closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  avio_closep(&io);
}

void expectMessages(LiveSource& source, int count, unsigned char fill) {
  Bytes unit;
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(receiveWithin(source, unit, 10.0)) << "message " << i;
    ASSERT_EQ(unit.size(), 1316u);
    EXPECT_EQ(unit[0], static_cast<unsigned char>(i));
    EXPECT_EQ(unit[1], fill);
  }
}

// Waits up to `seconds` for the source to notice the end of a connection.
std::string lossWithin(LiveSource& s, double seconds) {
  auto until = LiveSource::Clock::now() + std::chrono::duration<double>(seconds);
  // Reading lastLoss does not use it up as takeNotice does, so it can be asked again for the
  // return value.
  while (s.lastLoss().empty() && LiveSource::Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return s.lastLoss();
}

// A caller sends `count` messages to the listening `source`, which takes
// them all and then sees the connection end.
void takeOneCaller(LiveSource& source, std::uint16_t port, int count, unsigned char fill) {
  // Connecting and sending need a receiver at work meanwhile, hence the thread. It borrows the
  // arguments by reference, which the join below makes valid. A failed ASSERT in expectMessages
  // leaves only that function, so the join is still reached; destroying an unjoined thread would
  // end the process.
  std::thread caller([&] { srtSend(port, count, fill); });
  expectMessages(source, count, fill);
  caller.join();
  EXPECT_NE(lossWithin(source, 10.0), "");
}

TEST(SrtSource, ListenerTakesACallerAndAnotherAfterItWhenReconnecting) {
  // An srt URL cannot have port 0, so a free UDP port is looked up first.
  std::uint16_t port = freePort(SOCK_DGRAM);
  auto source = opened("srt://127.0.0.1:" + std::to_string(port) + "?mode=listener", true);
  takeOneCaller(*source, port, 30, 0xa1);
  EXPECT_EQ(source->failure(), "");
  // Another count and another fill, so messages left over from the first caller could not pass for
  // the second's.
  takeOneCaller(*source, port, 10, 0xb2);
  LiveStats s = source->stats();
  EXPECT_EQ(s.connects, 2u);
  EXPECT_EQ(s.units, 40u);
  EXPECT_EQ(s.bytes, 40u * 1316);
  EXPECT_EQ(s.overflow, 0u);
}

TEST(SrtSource, WithoutReconnectingOneConnectionIsAll) {
  std::uint16_t port = freePort(SOCK_DGRAM);
  auto source = opened("srt://127.0.0.1:" + std::to_string(port) + "?mode=listener", false);
  takeOneCaller(*source, port, 5, 0xc3);
  // No listener any more: a second caller cannot connect.
  AVIOContext* io = nullptr;
  // connect_timeout is in milliseconds and keeps an attempt that is bound to fail short.
  std::string url = "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&connect_timeout=500";
  int r = avio_open2(&io, url.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
  if (r >= 0) avio_closep(&io);
  EXPECT_LT(r, 0);
  EXPECT_EQ(source->stats().connects, 1u);
}

TEST(SrtSource, ACallerWithoutListenerSaysItCannotConnect) {
  std::uint16_t port = freePort(SOCK_DGRAM);
  // Without a mode in the query the source is the caller.
  const std::string url = "srt://127.0.0.1:" + std::to_string(port) + "?connect_timeout=500";
  const std::string told = "cannot connect to " + url + " (no listener answered)";
  {
    auto source = opened(url, false);
    EXPECT_EQ(failureWithin(*source, 10.0), told);
  }
  auto source = opened(url, true);
  // When reconnecting, the same text comes as a notice with a suffix, and the failure stays empty.
  EXPECT_EQ(noticeWithin(*source, 10.0), told + "; trying again (--reconnect)");
  EXPECT_EQ(source->failure(), "");
}

TEST(RtspSource, RemuxesTheServedStreamIntoWholeTsUnits) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/live-source-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d = dir;
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                         "sine -t 2 -c:v libx264 -preset ultrafast -tune zerolatency -g 25 "
                         "-pix_fmt yuv420p -c:a aac " +
                         d + "/clip.mp4")
                            .c_str()),
            0);
  // The shell puts the server in the background and returns at once, so success here does not mean
  // that it is up. Its output goes to the port file, and its process id to a file for the kill
  // below.
  ASSERT_EQ(std::system((std::string(QVNET_RTSP_SERVER) + " " + d + "/clip.mp4 /clip 30 >" + d +
                         "/port & echo $! >" + d + "/pid")
                            .c_str()),
            0);
  std::string port;
  // Up to 200 tries 25 ms apart, about 5 s. The file may exist before the server has written to
  // it; fgets then yields nothing and the loop goes on.
  for (int i = 0; i < 200 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    FILE* f = std::fopen((d + "/port").c_str(), "r");
    char line[64] = "";
    if (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) port = line;
    if (f != nullptr) std::fclose(f);
  }
  ASSERT_EQ(port.rfind("port ", 0), 0u) << port;
  // From "port 8554\n" this takes 9 - 5 = 4 characters after the prefix, "8554".
  port = port.substr(5, port.find('\n') - 5);
  auto source = opened("rtsp://127.0.0.1:" + port + "/clip");

  FILE* out = std::fopen((d + "/got.ts").c_str(), "wb");
  ASSERT_NE(out, nullptr);
  Bytes unit;
  std::size_t units = 0;
  bool wholeUnits = true;
  // Starts at the full size so that the first unit passes the check on its predecessor.
  std::size_t lastSize = 1316;
  const auto until = LiveSource::Clock::now() + std::chrono::seconds(20);
  // The server ends the stream after the clip.
  while (LiveSource::Clock::now() < until) {
    // Asked before receive, and the order matters: an empty receive after a loss already seen
    // means the queue is drained. Asked afterwards, a unit that arrived between the two calls
    // could be left behind.
    const bool ended = !source->lastLoss().empty();
    if (source->receive(unit, 50) != LiveSource::Take::kUnit) {
      if (ended) break;
      continue;
    }
    // Each unit whole TS packets, all of 1316 bytes but the stream's last.
    wholeUnits = wholeUnits && unit.size() % 188 == 0 && lastSize == 1316;
    for (std::size_t i = 0; i < unit.size(); i += 188) wholeUnits = wholeUnits && unit[i] == 0x47;
    lastSize = unit.size();
    std::fwrite(unit.data(), 1, unit.size(), out);
    ++units;
  }
  std::fclose(out);
  std::system(("kill $(cat " + d + "/pid)").c_str());
  EXPECT_TRUE(wholeUnits);
  EXPECT_EQ(source->stats().connects, 1u);
  EXPECT_EQ(source->stats().units, units);
  EXPECT_EQ(source->lastLoss(), "the server ended the stream");
  // A connection that ends is no failure to connect.
  EXPECT_EQ(source->failure(), "");
  source.reset();

  // Both streams remuxed, and nothing cut short: it decodes without an error.
  EXPECT_EQ(std::system(("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + d +
                         "/got.ts | grep -qx aac")
                            .c_str()),
            0);
  // ffmpeg decodes the whole file, discards the result and prints errors alone; test -z succeeds
  // when nothing was printed.
  EXPECT_EQ(
      std::system(("test -z \"$(ffmpeg -v error -i " + d + "/got.ts -f null - 2>&1)\"").c_str()),
      0);
  // Decodes the video and prints width and frame count, such as "160,50": two seconds at 25 frames
  // a second make 50.
  FILE* probe = ::popen(("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                         "stream=nb_read_frames,width -of csv=p=0 " +
                         d + "/got.ts")
                            .c_str(),
                        "r");
  char line[64] = "";
  if (std::fgets(line, sizeof line, probe) == nullptr) line[0] = 0;
  ::pclose(probe);
  // Every frame, the first (key) frame included; the last may wait in the
  // muxer for a next one that never came.
  EXPECT_TRUE(std::string(line) == "160,50\n" || std::string(line) == "160,49\n") << line;
  std::system(("rm -rf " + d).c_str());
}

TEST(BitRate, MeasuresOverAtLeastASecond) {
  BitRate rate;
  auto t0 = LiveSource::Clock::now();
  // The first sample only sets the starting point; a rate needs two.
  EXPECT_EQ(rate.sample(1000, t0), 0.0);
  EXPECT_EQ(rate.sample(50000, t0 + std::chrono::milliseconds(500)), 0.0);
  // (251000 - 1000) bytes * 8 / 2 s = 1000000 bit/s. The sample at 500 ms must not have moved the
  // starting point: counted from there the result would be 1072000.
  EXPECT_DOUBLE_EQ(rate.sample(251000, t0 + std::chrono::seconds(2)), 1000000.0);
  EXPECT_DOUBLE_EQ(rate.value(), 1000000.0);
}

}  // namespace
}  // namespace qvplay
