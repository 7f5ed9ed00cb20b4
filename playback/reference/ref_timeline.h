// The timeline of a pushed stream: rewrites the timestamps its demuxer reads
// so that they count forward from the first one, whatever the source does.
// A jump back or forward beyond the limits of orva_reference.h ("Live
// streams"), an encoder restart or a 33-bit wrap the demuxer did not unwrap
// is joined on as if the next packet followed the last one at the stream's
// usual step. Each elementary stream keeps its own offset, so audio and
// video that cross a jump at different packets both stay continuous.
// Owned by the stream input; used by the one demux thread that reads it.
#ifndef ORVA_REF_TIMELINE_H
#define ORVA_REF_TIMELINE_H

#include <cstdint>
#include <map>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/rational.h>
}

namespace orva_ref {

class StreamTimeline {
 public:
  StreamTimeline() = default;
  StreamTimeline(const StreamTimeline&) = delete;
  StreamTimeline& operator=(const StreamTimeline&) = delete;

  // Rewrites packet->pts and packet->dts (time base `time_base`) of the
  // elementary stream `id` (the container's stream id, the same for every
  // demuxer opened on this input). Packets without timestamps pass as they
  // are; a packet without a duration gets the stream's usual step.
  void Map(int id, AVRational time_base, AVPacket* packet);

  // The next timestamp of stream `id` may start a new time base (the TS
  // discontinuity indicator): it is joined on unless it follows the last
  // one within a couple of the stream's steps.
  void MarkDiscontinuity(int id);

  // Time 0 in AV_TIME_BASE units: the first timestamp mapped (0 before).
  std::int64_t origin() const { return origin_; }
  // Jumps joined since the stream was opened.
  std::uint32_t jumps() const { return jumps_; }

 private:
  struct Track {
    AVRational time_base{1, 1};
    std::int64_t offset = 0;  // added to every timestamp, in time_base
    std::int64_t last = 0;    // last mapped decode time, in time_base
    std::int64_t step = 0;    // usual distance between packets, in time_base
    bool marked = false;      // a discontinuity is signalled before the next packet
  };

  std::map<int, Track> tracks_;
  bool has_origin_ = false;
  std::int64_t origin_ = 0;
  std::int64_t latest_us_ = 0;  // latest mapped time of any track
  std::uint32_t jumps_ = 0;
};

}  // namespace orva_ref

#endif  // ORVA_REF_TIMELINE_H
