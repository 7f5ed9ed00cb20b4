/*
 * Takes packets out of a stream held in memory to mimic loss, and rewrites table versions in
 * place. The removing functions share one path: they mark packets in a vector of flags, then Keep
 * copies the unmarked ones and counts the rest. Those that cut by time ask PacketTimes, which
 * spreads the PCR values over the packets between them. Packet i is read at i * 188, so the input
 * must start on a packet boundary.
 */
#include "ts_damage.h"

#include <map>
#include <random>

namespace reftest {

namespace {
int Pid(const std::uint8_t* p) { return ((p[1] & 0x1F) << 8) | p[2]; }

// Returns -1 when the packet has no PCR. The length must be at least 7, the flags byte and six PCR
// bytes. The base counts 90 kHz ticks and the extension 27 MHz ones, so a base of 90000 gives
// 27000000 / 27e6 = 1 second.
double PcrSeconds(const std::uint8_t* p) {
  if ((p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & 0x10) == 0) return -1;
  const std::int64_t base = (std::int64_t{p[6]} << 25) | (std::int64_t{p[7]} << 17) |
                            (std::int64_t{p[8]} << 9) | (std::int64_t{p[9]} << 1) | (p[10] >> 7);
  return static_cast<double>(base * 300 + (((p[10] & 1) << 8) | p[11])) / 27e6;
}

// Needs one flag for each whole packet of ts. Bytes after the last whole packet are left out of
// the result and not counted as removed.
Damaged Keep(const std::vector<std::uint8_t>& ts, const std::vector<bool>& remove) {
  Damaged out;
  for (std::size_t i = 0; i < remove.size(); ++i) {
    if (remove[i]) {
      ++out.removed;
    } else {
      out.data.insert(out.data.end(), ts.begin() + i * kTsPacketSize,
                      ts.begin() + (i + 1) * kTsPacketSize);
    }
  }
  return out;
}
}  // namespace

Damaged RemoveAtRandom(const std::vector<std::uint8_t>& ts, double rate, unsigned seed) {
  std::mt19937 random(seed);
  std::bernoulli_distribution drop(rate);
  std::vector<bool> remove(ts.size() / kTsPacketSize);
  // One draw for each packet in stream order, whatever its PID, keeps the cut repeatable. The
  // standard does not fix how the distribution uses the generator, so another standard library may
  // cut elsewhere.
  for (std::size_t i = 0; i < remove.size(); ++i) remove[i] = drop(random);
  return Keep(ts, remove);
}

std::vector<double> PacketTimes(const std::vector<std::uint8_t>& ts) {
  const std::size_t count = ts.size() / kTsPacketSize;
  // Stays -1 throughout when the stream has no PCR, so a window from 0 on then removes nothing.
  std::vector<double> times(count, -1);
  std::size_t last_index = 0;
  double last_time = -1;
  for (std::size_t i = 0; i < count; ++i) {
    const double pcr = PcrSeconds(&ts[i * kTsPacketSize]);
    if (pcr < 0) continue;
    if (last_time < 0) {
      for (std::size_t j = 0; j <= i; ++j) times[j] = pcr;
    } else {
      for (std::size_t j = last_index + 1; j <= i; ++j) {
        // With PCRs of 1.0 s at packet 10 and 2.0 s at packet 20, packet 15 gets 1.5 s. A PCR that
        // jumps back, as after a join, makes the times run backwards here.
        times[j] = last_time + (pcr - last_time) * static_cast<double>(j - last_index) /
                                   static_cast<double>(i - last_index);
      }
    }
    last_index = i;
    last_time = pcr;
  }
  // Nothing follows to interpolate towards, so the tail shares the last PCR's time, and a time
  // window takes or leaves it as a whole.
  for (std::size_t j = last_index + 1; j < count; ++j) times[j] = last_time;
  return times;
}

namespace {
// A negative pid matches all PIDs, which is how one loop serves both kinds of outage. The end of
// the window is excluded, so adjoining windows never take the same packet.
Damaged RemoveTimes(const std::vector<std::uint8_t>& ts, int pid, double from_s, double length_s) {
  const std::vector<double> times = PacketTimes(ts);
  std::vector<bool> remove(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    remove[i] = times[i] >= from_s && times[i] < from_s + length_s &&
                (pid < 0 || Pid(&ts[i * kTsPacketSize]) == pid);
  }
  return Keep(ts, remove);
}
}  // namespace

Damaged RemoveOutage(const std::vector<std::uint8_t>& ts, double from_s, double length_s) {
  return RemoveTimes(ts, -1, from_s, length_s);
}

Damaged RemovePidOutage(const std::vector<std::uint8_t>& ts, int pid, double from_s,
                        double length_s) {
  return RemoveTimes(ts, pid, from_s, length_s);
}

Damaged RemovePidPackets(const std::vector<std::uint8_t>& ts, int pid, double from_s,
                         std::size_t count) {
  const std::vector<double> times = PacketTimes(ts);
  std::vector<bool> remove(times.size());
  // Packets of other PIDs in between stay. Fewer than count go when the stream ends first.
  for (std::size_t i = 0; i < times.size() && count > 0; ++i) {
    if (times[i] >= from_s && Pid(&ts[i * kTsPacketSize]) == pid) {
      remove[i] = true;
      --count;
    }
  }
  return Keep(ts, remove);
}

Damaged RemoveOutageInStep(const std::vector<std::uint8_t>& ts, double from_s, double length_s) {
  const std::vector<double> times = PacketTimes(ts);
  std::vector<bool> remove(times.size());
  std::map<int, std::vector<std::size_t>> inside;  // per PID, its packets with payload in it
  for (std::size_t i = 0; i < times.size(); ++i) {
    const std::uint8_t* p = &ts[i * kTsPacketSize];
    if (times[i] < from_s || times[i] >= from_s + length_s) continue;
    remove[i] = true;
    // The continuity counter advances only on packets with payload. The others in the window are
    // removed without being counted.
    if ((p[3] & 0x10) != 0) inside[Pid(p)].push_back(i);
  }
  // The last few of each PID stay, so that a multiple of 16 went.
  for (const auto& [pid, packets] : inside) {
    // Of 35 packets, 35 % 16 = 3 stay, the ones at 32 to 34, and 32 go, two full turns of the
    // counter. A PID with fewer than 16 loses none of them.
    for (std::size_t k = packets.size() - packets.size() % 16; k < packets.size(); ++k) {
      remove[packets[k]] = false;
    }
  }
  return Keep(ts, remove);
}

Damaged DamageKeyFrames(const std::vector<std::uint8_t>& ts, int pid) {
  constexpr int kInto = 4;  // packets of the PID after the frame's first
  std::vector<bool> remove(ts.size() / kTsPacketSize);
  // -1 means that no key frame start is waiting for its cut.
  int countdown = -1;
  for (std::size_t i = 0; i < remove.size(); ++i) {
    const std::uint8_t* p = &ts[i * kTsPacketSize];
    if (Pid(p) != pid) continue;
    const bool random_access = (p[1] & 0x40) && (p[3] & 0x20) && p[4] > 0 && (p[5] & 0x40);
    if (random_access) {
      // The fourth packet of the PID after this one is removed. Another random access start before
      // then begins the count again.
      countdown = kInto;
    } else if (countdown > 0 && --countdown == 0) {
      remove[i] = true;
      countdown = -1;
    }
  }
  return Keep(ts, remove);
}

int BusiestPid(const std::vector<std::uint8_t>& ts) {
  std::map<int, std::size_t> counts;
  for (std::size_t at = 0; at + kTsPacketSize <= ts.size(); at += kTsPacketSize) {
    ++counts[Pid(&ts[at])];
  }
  int best = -1;
  std::size_t most = 0;
  for (const auto& [pid, n] : counts) {
    // The map runs from the lowest PID up and the comparison is strict, so the lowest PID wins a
    // tie. Without a whole packet the result is -1.
    if (n > most) {
      most = n;
      best = pid;
    }
  }
  return best;
}

void SetTableVersion(std::vector<std::uint8_t>* ts, int version) {
  // One flag for each 13-bit PID, set as PATs are read. A PMT ahead of the first PAT that names it
  // is therefore left unchanged.
  std::vector<bool> pmt(8192, false);
  for (std::size_t at = 0; at + kTsPacketSize <= ts->size(); at += kTsPacketSize) {
    std::uint8_t* p = &(*ts)[at];
    const int pid = Pid(p);
    if ((p[1] & 0x40) == 0 || (pid != 0 && !pmt[pid])) continue;
    std::size_t start = (p[3] & 0x20) ? 5 + p[4] : 4;
    if (start >= kTsPacketSize) continue;
    // The pointer field says how many bytes of an earlier section come before the one that starts
    // here.
    std::uint8_t* s = p + start + 1 + p[start];
    if (s + 12 > p + kTsPacketSize) continue;
    // The version sits in bits 1 to 5; the mask keeps the reserved bits and the current/next bit.
    // Version 3 turns 0xC1 into 0xC7.
    s[5] = static_cast<std::uint8_t>((s[5] & 0xC1) | ((version & 0x1F) << 1));
    if (pid == 0) {
      const std::size_t length = ((s[1] & 0x0F) << 8) | s[2];
      // Entries take 4 bytes and end where the CRC begins. With length 13 that is s + 12, which
      // leaves one entry.
      for (std::uint8_t* e = s + 8; e + 4 <= s + 3 + length - 4 && e + 4 <= p + kTsPacketSize;
           e += 4) {
        // Program number 0 gives the network PID, not a PMT.
        if (((e[0] << 8) | e[1]) != 0) pmt[((e[2] & 0x1F) << 8) | e[3]] = true;
      }
    }
  }
}

std::vector<std::uint8_t> Join(const std::vector<std::uint8_t>& a,
                               const std::vector<std::uint8_t>& b) {
  // Counters and PCRs keep their values, so both can jump where b begins.
  std::vector<std::uint8_t> out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace reftest
