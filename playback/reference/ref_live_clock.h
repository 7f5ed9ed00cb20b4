// The delay a live stream's pictures and sound are held back by, behind the
// stream's clock ("Live streams" in orva_reference.h): the larger of what
// smooth pictures need and what the sound needs while it is heard. It learns
// from when each packet's bytes arrived against its timestamp. Pure logic on
// the times it is given; the player keeps one per play under its lock.
//
// Lateness of a packet: its arrival minus where the clock (without the
// delay) places its timestamp, origin + ms. The clock follows the earliest
// arrivals, so lateness is about zero for a packet that came at its time.
#ifndef ORVA_REF_LIVE_CLOCK_H
#define ORVA_REF_LIVE_CLOCK_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

namespace orva_ref {

class LiveClock {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;
  using TimePoint = Clock::time_point;

  // `smooth`: pictures are held for smoothness (else only for sound).
  // `audio_lead`: how long before its time a sample must reach the device.
  LiveClock(bool smooth, Duration audio_lead);

  bool smooth() const { return smooth_; }
  // The delay in use now: what the clock adds to every due time.
  Duration delay() const { return delay_; }

  // A video packet of stream time `ms` whose bytes had come at `arrival`.
  // With the clock started (`origin` non-null), a smooth clock's delay rises
  // at once to the packet's lateness when that is more (up to the bound).
  void OnVideo(std::int64_t ms, TimePoint arrival, const TimePoint* origin);
  // An audio packet whose first sample is at `ms`. While the sound is on,
  // the delay rises at once to what this packet needs to be heard in full.
  void OnAudio(std::int64_t ms, TimePoint arrival, const TimePoint* origin, bool sound_on);
  // A picture was shown: the delay moves toward what the recent arrivals
  // need, up at once, down by a small share of `frame_interval` (with sound
  // on, one the sound sink's correction follows).
  void OnFrameShown(TimePoint origin, Duration frame_interval, bool sound_on);
  // The clock moved earlier by `by` while frames waited for it (the source
  // runs ahead): the delay grows by as much, so nothing is due sooner.
  // Returns the part it took (the rest exceeds the bound).
  Duration Absorb(Duration by);
  // The clock started again elsewhere (a jump, a stall, a pause): what was
  // learnt is forgotten; the delay stays and moves from there.
  void Forget();

  // The clock starts at `origin`: the delay rises at once to what the
  // arrivals so far need (sound's part with `sound_on`).
  void Start(TimePoint origin, bool sound_on);
  // Where the earliest recent video arrival places stream time 0 (`fallback`
  // before any came).
  TimePoint EarliestOrigin(TimePoint fallback) const;
  // How long after the earliest recent video arrival pictures are due: the
  // delay plus how far the clock's origin lies behind that arrival.
  Duration HeldBy(TimePoint origin) const;
  // What smooth pictures need: a high percentile of the recent videos'
  // lateness (zero for a clock that is not smooth).
  Duration SmoothNeed(TimePoint origin) const;
  // What the sound needs: the most the recent audio packets were late, plus
  // the audio lead.
  Duration SoundNeed(TimePoint origin) const;

 private:
  struct Sample {
    TimePoint transit;  // arrival - ms: the packet's lateness against origin 0
    TimePoint arrival;
  };
  static void Note(std::deque<Sample>* samples, Duration window, std::int64_t ms,
                   TimePoint arrival);
  void Raise(Duration need);
  // What the recent arrivals need, within the bound.
  Duration Target(TimePoint origin, bool sound_on) const;

  const bool smooth_;
  const Duration audio_lead_;
  Duration delay_{0};
  std::deque<Sample> video_;
  std::deque<Sample> audio_;
  mutable std::vector<Duration> scratch_;  // for the percentile
};

}  // namespace orva_ref

#endif  // ORVA_REF_LIVE_CLOCK_H
