// The sound output's timing on simulated time: a device that plays at its
// own rate with late, jittered callbacks, and a stream pushed ahead of its
// times as the player pushes it. Every content frame carries its own index,
// so each frame the device plays says which frame it was and when it was
// heard against when it should have been.
#include "ref_audio_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace orva_ref {
namespace {

using Seconds = std::chrono::duration<double>;
constexpr int kRate = 48000;
constexpr std::size_t kBuffer = 1024;  // device frames per callback
constexpr std::size_t kChunk = 1024;   // content frames per push (an AAC frame)

AudioClock::duration ToDuration(double s) {
  return std::chrono::duration_cast<AudioClock::duration>(Seconds(s));
}

// Frame index n (from 1) as a stereo frame; (0, 0) is silence.
void Encode(std::uint64_t n, std::int16_t* frame) {
  frame[0] = static_cast<std::int16_t>(n & 0x7fff);
  frame[1] = static_cast<std::int16_t>((n >> 15) & 0x7fff);
}
std::uint64_t Decode(const std::int32_t* frame) {
  return static_cast<std::uint64_t>(frame[0]) | static_cast<std::uint64_t>(frame[1]) << 15;
}

struct Result {
  double worst_offset_ms = 0;  // after settling
  double mean_offset_ms = 0;
  std::uint64_t repeats = 0, drops = 0, silent = 0;  // seen in the output, after the start
  std::uint64_t content_frames = 0;
  TimedSamples::Counts counts;
  int restarts = 0;
};

// Plays `seconds` of a stream through a device running `skew` fast (0.001
// = 0.1%) that fills its buffer in a burst at the start, its callbacks up to
// `jitter` late. A device with a `stall` plays its first buffer only that
// long after its first request, and asks for no more until then; the stream
// starts once it plays, as the player starts. Chunk times come rounded to
// the millisecond, as the player's are.
Result Simulate(double skew, double seconds, double jitter = 0.003, double settle = 5.0,
                double stall = 0.0) {
  const double latency = 0.02;
  const double lead = latency + kBuffer / double(kRate) + 0.01;
  const double device_rate = kRate * (1 + skew);
  const AudioClock::time_point t0 = AudioClock::time_point() + std::chrono::hours(1);
  const AudioClock::time_point stream_start = t0 + ToDuration(stall + 0.1);
  DeviceClock clock(kRate, ToDuration(latency));
  TimedSamples sink(kRate);
  std::mt19937 random(7);
  std::uniform_real_distribution<double> late(0, jitter);

  Result result;
  std::uint64_t pushed = 0;  // content frames
  std::vector<std::int16_t> chunk(kChunk * 2);
  std::vector<std::int32_t> mix(kBuffer * 2);
  std::uint64_t previous = 0;
  double offset_sum = 0;
  std::uint64_t offset_n = 0;
  const auto total_frames = static_cast<std::uint64_t>(seconds * kRate);
  // Until the last frame pushed has been heard.
  const double end = Seconds(stream_start - t0).count() + seconds + 0.5;
  for (std::uint64_t position = 0; double(position) / device_rate < end; position += kBuffer) {
    // The device starts empty and plays from t0 + stall on: it asks for
    // `position` once that frame is `latency` away, at once while it fills.
    const double plays = stall + double(position) / device_rate;
    const double asked = (position == 0 ? 0.0 : std::max(0.0, plays - latency)) + late(random);
    const AudioClock::time_point now = t0 + ToDuration(asked);
    for (;;) {
      const double media = double(pushed) / kRate;
      const auto hear_at =
          stream_start + std::chrono::milliseconds(std::llround(media * 1000));  // rounded
      if (hear_at - ToDuration(lead) > now || pushed >= total_frames) break;
      for (std::size_t i = 0; i < kChunk; ++i) Encode(pushed + i + 1, &chunk[2 * i]);
      sink.Push(chunk.data(), chunk.size(), hear_at);
      pushed += kChunk;
    }
    const AudioClock::time_point first = clock.Heard(now, position);
    std::fill(mix.begin(), mix.end(), 0);
    sink.MixInto(mix.data(), kBuffer, first, clock.frame_seconds(), 100, 100);
    for (std::size_t i = 0; i < kBuffer; ++i) {
      const std::uint64_t n = Decode(&mix[2 * i]);
      if (n == 0) {
        if (previous != 0 && previous < total_frames) ++result.silent;
        continue;
      }
      const double heard = stall + double(position + i) / device_rate;  // since t0
      const double due = Seconds(stream_start - t0).count() + double(n - 1) / kRate;
      const double offset = heard - due;
      if (heard > settle) {
        result.worst_offset_ms = std::max(result.worst_offset_ms, std::fabs(offset) * 1000);
        offset_sum += offset * 1000;
        ++offset_n;
      }
      if (previous != 0) {
        if (n == previous) ++result.repeats;
        if (n > previous + 1) result.drops += n - previous - 1;
        EXPECT_GE(n, previous) << "out of order at device frame " << position + i;
      }
      previous = n;
    }
  }
  result.content_frames = pushed;
  result.mean_offset_ms = offset_n == 0 ? 0 : offset_sum / double(offset_n);
  result.counts = sink.counts();
  result.restarts = clock.restarts();
  return result;
}

// Ten minutes on a device 0.1% fast, 0.1% slow and exact: the offset stays
// within a few milliseconds all along, and the frames dropped or repeated
// are the device's drift and no more, all counted.
TEST(AudioClockTest, SkewedDevicesStayInStepForTenMinutes) {
  struct Case {
    double skew;
  } const cases[] = {{0.001}, {-0.001}, {0.0}};
  constexpr double kSeconds = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE("skew " + std::to_string(c.skew));
    const Result r = Simulate(c.skew, kSeconds);
    std::printf("skew %+.4f: offset mean %+.2f ms, worst %.2f ms; repeated %llu, dropped %llu\n",
                c.skew, r.mean_offset_ms, r.worst_offset_ms,
                static_cast<unsigned long long>(r.repeats),
                static_cast<unsigned long long>(r.drops));
    EXPECT_LT(r.worst_offset_ms, 5.0);
    EXPECT_LT(std::fabs(r.mean_offset_ms), 2.0);
    EXPECT_EQ(r.silent, 0u);
    EXPECT_EQ(r.counts.skipped, 0u);
    EXPECT_EQ(r.counts.evicted, 0u);
    EXPECT_EQ(r.restarts, 0);
    // What the output shows is what the sink counted.
    EXPECT_EQ(r.repeats, r.counts.repeated);
    EXPECT_EQ(r.drops, r.counts.dropped);
    EXPECT_EQ(r.counts.played + r.counts.dropped, r.content_frames);
    // The drift: a fast device plays skew x its frames more than the
    // content has, made up by repeats; a slow one the same by drops.
    const double drift = c.skew * double(r.content_frames);
    const double net = double(r.repeats) - double(r.drops);
    EXPECT_NEAR(net, drift, 0.02 * std::fabs(drift) + 100);
    // Corrections against the drift only follow the jitter of the device's
    // clock: a few in a hundred thousand frames.
    const std::uint64_t against = c.skew > 0   ? r.drops
                                  : c.skew < 0 ? r.repeats
                                               : r.drops + r.repeats;
    EXPECT_LT(double(against), 1e-5 * double(r.content_frames));
  }
}

// From the first frame on, while the device fills its buffer in a burst
// of callbacks: in step, nothing given up.
TEST(AudioClockTest, InStepFromTheFirstFrame) {
  for (const double skew : {0.001, -0.001}) {
    const Result r = Simulate(skew, 10, 0.003, 0.0);
    EXPECT_LT(r.worst_offset_ms, 4.0) << skew;
    EXPECT_EQ(r.counts.skipped + r.silent, 0u) << skew;
  }
}

// A device that begins to play a while after its first request (a sound
// server's sink asleep in a long block, shorter or longer than what counts
// as a stall later on): its clock starts from its next request, and a
// stream started once it plays is in step from its first frame.
TEST(AudioClockTest, ADeviceThatBeginsLateIsInStepFromItsBeginning) {
  for (const double stall : {0.03, 0.1, 0.19, 0.5}) {
    for (const double skew : {0.001, -0.001}) {
      SCOPED_TRACE("stall " + std::to_string(stall) + " skew " + std::to_string(skew));
      const Result r = Simulate(skew, 10, 0.003, 0.0, stall);
      std::printf("stall %.2f s, skew %+.4f: offset worst %.2f ms\n", stall, skew,
                  r.worst_offset_ms);
      EXPECT_LT(r.worst_offset_ms, 4.0);
      EXPECT_EQ(r.counts.skipped + r.silent, 0u);
      EXPECT_EQ(r.restarts, 1);
    }
  }
}

// A device further off than the correction follows: the sink is placed anew
// each time its offset reaches the limit, so the offset stays bounded.
TEST(AudioClockTest, ADeviceBeyondTheCorrectionStaysBounded) {
  const Result r = Simulate(0.02, 60);
  EXPECT_LT(r.worst_offset_ms, 65.0);  // early: it waits in silence from 60 ms on
  EXPECT_GT(r.silent + r.counts.skipped, 0u);
}

struct Probe {
  TimedSamples sink{kRate};
  AudioClock::time_point t0 = AudioClock::time_point() + std::chrono::hours(1);
  std::uint64_t next = 1;  // index of the next frame pushed

  void Push(std::size_t frames, double at) {
    std::vector<std::int16_t> samples(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) Encode(next++, &samples[2 * i]);
    sink.Push(samples.data(), samples.size(), t0 + ToDuration(at));
  }
  // Frame indices of `frames` device frames, the first heard at `at`.
  std::vector<std::uint64_t> Mix(std::size_t frames, double at) {
    std::vector<std::int32_t> mix(frames * 2);
    sink.MixInto(mix.data(), frames, t0 + ToDuration(at), 1.0 / kRate, 100, 100);
    std::vector<std::uint64_t> out(frames);
    for (std::size_t i = 0; i < frames; ++i) out[i] = Decode(&mix[2 * i]);
    return out;
  }
};

std::size_t Frames(double s) { return static_cast<std::size_t>(std::llround(s * kRate)); }

// A run is placed on its time: silence before it, then every frame in turn;
// a later run after a gap in the stream waits for its own time.
TEST(AudioClockTest, RunsStartOnTheirTimeAndGapsStaySilent) {
  Probe p;
  p.Push(Frames(0.05), 0.010);  // frames 1..2400, from 10 ms
  p.Push(Frames(0.05), 0.100);  // a gap of 40 ms
  const std::vector<std::uint64_t> out = p.Mix(Frames(0.2), 0.0);
  const std::size_t start = Frames(0.010), gap = Frames(0.060), second = Frames(0.100);
  for (std::size_t i = 0; i < start; ++i) ASSERT_EQ(out[i], 0u) << i;
  for (std::size_t i = start; i < gap; ++i) ASSERT_EQ(out[i], i - start + 1) << i;
  for (std::size_t i = gap; i < second; ++i) ASSERT_EQ(out[i], 0u) << i;
  EXPECT_EQ(out[second], Frames(0.05) + 1);
  EXPECT_EQ(p.sink.counts().dropped + p.sink.counts().repeated, 0u);
}

// Chunks whose times are rounded to the millisecond continue each other
// without a correction; frames too late are given up, counted, and the rest
// play on time.
TEST(AudioClockTest, RoundedTimesJoinAndLateFramesAreSkipped) {
  {
    Probe p;
    p.Push(1024, 0.0);
    p.Push(1024, 0.021);  // 21.333 ms exactly
    p.Push(1024, 0.043);  // 42.667 ms
    const std::vector<std::uint64_t> out = p.Mix(3 * 1024, 0.0);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i + 1) << i;
  }
  {
    Probe p;
    p.Push(Frames(0.5), 0.0);
    const std::vector<std::uint64_t> out = p.Mix(Frames(0.05), 0.3);  // 300 ms late
    EXPECT_EQ(p.sink.counts().skipped, Frames(0.3));
    EXPECT_EQ(out[0], Frames(0.3) + 1);
    EXPECT_EQ(out.back(), Frames(0.35));
  }
  {
    // Late by less than the limit: all played, caught up over time.
    Probe p;
    p.Push(Frames(2.0), 0.0);
    std::vector<std::uint64_t> out = p.Mix(Frames(0.03), 0.15);
    EXPECT_EQ(out[0], 1u);
    out = p.Mix(Frames(1.0), 0.18);
    EXPECT_EQ(p.sink.counts().skipped, 0u);
    EXPECT_GT(p.sink.counts().dropped, 0u);
    EXPECT_LT(p.sink.last_offset_seconds(), 0.15);
  }
}

}  // namespace
}  // namespace orva_ref
