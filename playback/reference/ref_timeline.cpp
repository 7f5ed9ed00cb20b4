/*
 * Keeps timestamps continuous by adding a per-stream offset, corrected when a packet lands too far
 * from the one before. Map creates a track at a stream's first timestamp and measures later ones
 * against its last mapped time; MarkDiscontinuity narrows the accepted range for the next one.
 * Tracks share the latest mapped time, which places streams that join late.
 */
#include "ref_timeline.h"

#include <algorithm>

#include "orva_reference.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace orva_ref {

namespace {
constexpr std::int64_t kUsPerMs = 1000;
constexpr std::int64_t kDefaultStepUs = 40 * kUsPerMs;
constexpr std::int64_t kMaxStepUs = 10 * 1000 * kUsPerMs;
constexpr std::int64_t kMarkedSlackUs = 100 * kUsPerMs;

std::int64_t ToUs(std::int64_t ts, AVRational tb) { return av_rescale_q(ts, tb, AV_TIME_BASE_Q); }
std::int64_t FromUs(std::int64_t us, AVRational tb) { return av_rescale_q(us, AV_TIME_BASE_Q, tb); }
}  // namespace

void StreamTimeline::Map(int id, AVRational time_base, AVPacket* packet) {
  // Decode time comes first because pts can step backwards when frames are reordered.
  const std::int64_t raw = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
  if (raw == AV_NOPTS_VALUE) return;
  auto found = tracks_.find(id);
  if (found == tracks_.end() || av_cmp_q(found->second.time_base, time_base) != 0) {
    Track track;
    track.time_base = time_base;
    track.step = FromUs(kDefaultStepUs, time_base);
    const std::int64_t us = ToUs(raw, time_base);
    // The very first track keeps offset 0, so mapped times start at its raw value, not at zero.
    if (!has_origin_) {
      has_origin_ = true;
      origin_ = us;
      latest_us_ = us;
    } else if (found != tracks_.end() ||
               std::abs(us - latest_us_) > ORVA_REF_JUMP_FORWARD_MS * kUsPerMs) {
      // A stream that starts far from the others (or comes back in another
      // time base) joins them where they are.
      track.offset = FromUs(latest_us_ - us, time_base);
    }
    track.last = raw + track.offset;
    found = tracks_.insert_or_assign(id, track).first;
  } else {
    Track& track = found->second;
    std::int64_t mapped = raw + track.offset;
    const std::int64_t delta_us = ToUs(mapped - track.last, time_base);
    const std::int64_t step_us = ToUs(track.step, time_base);
    std::int64_t back_us = ORVA_REF_JUMP_BACK_MS * kUsPerMs;
    std::int64_t forward_us =
        std::max<std::int64_t>(ORVA_REF_JUMP_FORWARD_MS * kUsPerMs, 4 * step_us);
    if (track.marked) {
      // Signalled: anything but the usual step (give or take) is a new time base.
      track.marked = false;
      // With a 40 ms step the slack is max(80, 100) = 100 ms, so deltas from -60 to 140 ms pass
      // unjoined.
      const std::int64_t slack = std::max<std::int64_t>(2 * step_us, kMarkedSlackUs);
      back_us = slack - step_us;
      forward_us = step_us + slack;
    }
    if (delta_us < -back_us || delta_us > forward_us) {
      // With last 1000, step 40 and mapped 5000, the offset drops by 3960 and the packet lands on
      // 1040.
      track.offset += track.last + track.step - mapped;
      mapped = track.last + track.step;
      ++jumps_;
    } else if (delta_us > 0 && delta_us <= kMaxStepUs) {
      track.step = mapped - track.last;
    }
    // A small step back is let through, but must not pull the reference back.
    track.last = std::max(track.last, mapped);
  }
  const Track& track = found->second;
  if (packet->pts != AV_NOPTS_VALUE) packet->pts += track.offset;
  if (packet->dts != AV_NOPTS_VALUE) packet->dts += track.offset;
  if (packet->duration <= 0) packet->duration = track.step;
  latest_us_ = std::max(latest_us_, ToUs(track.last, time_base));
}

void StreamTimeline::MarkDiscontinuity(int id) {
  auto found = tracks_.find(id);
  if (found != tracks_.end()) found->second.marked = true;
}

}  // namespace orva_ref
