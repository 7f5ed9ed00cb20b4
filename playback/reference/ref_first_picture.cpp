#include "ref_first_picture.h"

#include "orva_reference.h"

namespace orva_ref {

void FirstPictureGate::OnPacket(bool key_frame, std::int64_t ms) {
  if (open_) return;
  if (!seen_packet_) {
    seen_packet_ = true;
    first_ms_ = ms;
  }
  if (key_frame && ++key_packets_ == ORVA_REF_FIRST_PICTURE_KEY_FRAMES) last_key_ms_ = ms;
}

bool FirstPictureGate::Admit(bool key_frame, bool clean, std::int64_t ms) {
  if (open_) return true;
  if (key_frame && clean) {
    open_ = true;
  } else if (key_packets_ >= ORVA_REF_FIRST_PICTURE_KEY_FRAMES &&
             (key_frame || ms >= last_key_ms_)) {
    // A whole key-frame interval went by without a clean one: this
    // concealed one is the best picture there will be for a while. A key
    // frame too damaged to give a picture of its own opens it for the
    // frames after it.
    open_ = true;
  } else if (!seen_packet_ || ms - first_ms_ >= ORVA_REF_FIRST_PICTURE_WAIT_MS || ms < first_ms_) {
    // The interval is not known (too few key frames, or none at all, as
    // with intra refresh): the time limit decides. A clock that went back
    // (a restart) ends the wait too.
    open_ = true;
  }
  return open_;
}

bool FirstPictureGate::HoldsKeyFrame(bool hevc, const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const std::uint8_t header = data[i + 3];
    if (hevc) {
      const int type = (header >> 1) & 0x3F;
      if (type >= 16 && type <= 21) return true;
    } else if ((header & 0x1F) == 5) {
      return true;
    }
    i += 2;
  }
  return false;
}

}  // namespace orva_ref
