// Video output into a host's window, behind one small interface: each
// platform's file (ref_window_x11.cpp, ref_window_gdi.cpp) scales every
// frame to the window's current size and draws it there. An output is used
// by one thread at a time; it may be handed from the thread that validated
// the window to the presentation thread.
#ifndef ORVA_REF_RENDER_H
#define ORVA_REF_RENDER_H

#include <cstdint>
#include <memory>

#include "host/qv_host_types.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace orva_ref {

// Process-wide set-up of the window system, by the first Init; the last
// Cleanup undoes it (on X11: thread support and the library's error handler,
// chained to the one before it).
void StartWindowSystem();
void StopWindowSystem();

// A swscale context kept for as long as the conversion it does stays the
// same. sws_getCachedContext cannot be used for that: it compares against
// the formats a context keeps after its own normalisation (BGR0 becomes
// BGRA, YUVJ420P becomes YUV420P), so for those it builds a new context on
// every call, which costs time and scatters the caller's heap. Used by one
// thread at a time, like its owner.
class CachedScaler {
 public:
  CachedScaler() = default;
  CachedScaler(const CachedScaler&) = delete;
  CachedScaler& operator=(const CachedScaler&) = delete;
  ~CachedScaler();

  // The context converting src_w x src_h `src` pictures to dst_w x dst_h
  // `dst` ones with `flags`: the one of the last call if all of that is the
  // same, else a new one. Null if swscale refuses the conversion.
  SwsContext* Get(int src_w, int src_h, AVPixelFormat src, int dst_w, int dst_h, AVPixelFormat dst,
                  int flags);
  // Contexts built so far.
  std::uint64_t builds() const { return builds_; }

 private:
  struct Key {
    int src_w = 0;
    int src_h = 0;
    AVPixelFormat src = AV_PIX_FMT_NONE;
    int dst_w = 0;
    int dst_h = 0;
    AVPixelFormat dst = AV_PIX_FMT_NONE;
    int flags = 0;
    bool operator==(const Key& other) const;
  };

  Key key_;
  SwsContext* ctx_ = nullptr;
  std::uint64_t builds_ = 0;
};

class WindowOutput {
 public:
  virtual ~WindowOutput() = default;

  // Checks that `window` (an X11 window id on $DISPLAY, a Windows HWND) can
  // be drawn into; 0 draws nothing. False with *error on failure; the output
  // then draws nothing until a later SetWindow succeeds.
  virtual bool SetWindow(QvWindowHandle window, std::int32_t* error) = 0;

  // Draws `frame` scaled to the window's size. Failures (window gone,
  // server gone) only stop the drawing.
  virtual void Draw(const AVFrame* frame) = 0;
};

// The platform's window output.
std::unique_ptr<WindowOutput> NewWindowOutput();

}  // namespace orva_ref

#endif  // ORVA_REF_RENDER_H
