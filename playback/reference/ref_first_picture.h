// When a stream's first picture may be shown (orva_reference.h, "Joining
// mid-stream and damage"): at the first key frame that decodes cleanly, but
// after a bounded wait for one also a concealed picture, so a damaged stream
// still shows pictures. The wait is counted in key frames handed to the
// decoder (a damaged one may give no picture at all; found in the packet's
// own data, as a TS demuxer without a parser flags none) and in stream time
// from the first video packet. Once open, it stays open. Owned by a
// player's demux state and used by its demux thread only.
#ifndef ORVA_REF_FIRST_PICTURE_H
#define ORVA_REF_FIRST_PICTURE_H

#include <cstddef>
#include <cstdint>

namespace orva_ref {

class FirstPictureGate {
 public:
  // Open from the start (files) or closed until the rule opens it (streams).
  explicit FirstPictureGate(bool open) : open_(open) {}

  // A video packet about to be decoded, at stream time `ms`.
  void OnPacket(bool key_frame, std::int64_t ms);
  // Takes one decoded frame at stream time `ms`: true when it and every
  // later frame are to be shown.
  bool Admit(bool key_frame, bool clean, std::int64_t ms);
  bool open() const { return open_; }

  // True when a picture slice of H.264 (or, with `hevc`, HEVC) data in
  // Annex B form belongs to an IDR or IRAP picture. Any slice, not only the
  // first: a key frame whose start was lost comes on the end of the frame
  // before it, and its later slices still tell what it was.
  static bool HoldsKeyFrame(bool hevc, const std::uint8_t* data, std::size_t size);

 private:
  bool open_;
  bool seen_packet_ = false;
  std::int64_t first_ms_ = 0;     // the first video packet
  int key_packets_ = 0;           // key frames handed to the decoder
  std::int64_t last_key_ms_ = 0;  // the one that ends the wait
};

}  // namespace orva_ref

#endif  // ORVA_REF_FIRST_PICTURE_H
