// Snapshots: the frame last shown on a port, kept for Snatch, and writing
// it as a BMP or JPEG file with libavcodec's encoders.
#ifndef ORVA_REF_SNAPSHOT_H
#define ORVA_REF_SNAPSHOT_H

#include <cstdint>

#include "ref_media.h"
#include "ref_mutex.h"

namespace orva_ref {

// The frame last shown on a port. Written by the port's presentation thread,
// read by Snatch on any thread; holds a reference, not a copy.
class LastFrameStore {
 public:
  LastFrameStore();
  LastFrameStore(const LastFrameStore&) = delete;
  LastFrameStore& operator=(const LastFrameStore&) = delete;

  void Store(const AVFrame* frame);
  // A new reference to the frame, or null before the first one.
  FramePtr Take() const;

 private:
  mutable Mutex mu_;
  FramePtr frame_ REF_GUARDED_BY(mu_);
  bool has_frame_ REF_GUARDED_BY(mu_) = false;
};

// Writes `frame` to `path`: type ORVA_REF_PICTURE_BMP or ORVA_REF_PICTURE_JPEG.
// False with *error on failure.
bool WritePicture(const AVFrame* frame, const char* path, int type, std::int32_t* error);

}  // namespace orva_ref

#endif  // ORVA_REF_SNAPSHOT_H
