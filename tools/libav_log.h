// Where the log of libavformat and libavcodec goes in qvplay: through a
// callback into qvplay's log (--log FILE, with the plug-in's lines), never
// raw onto stderr. qvplay says what happened itself, once, in its own words.
//
// The callback is process-wide (FFmpeg has one); a playback library loaded
// later may install its own, which must be as quiet. Installed once at
// start-up, before any thread uses FFmpeg; the callback itself may run on
// any thread.
#ifndef QVPLAY_LIBAV_LOG_H
#define QVPLAY_LIBAV_LOG_H

namespace qvplay {

void routeLibavLog();

}  // namespace qvplay

#endif  // QVPLAY_LIBAV_LOG_H
