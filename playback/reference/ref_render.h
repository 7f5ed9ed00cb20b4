// Video output into a foreign X11 window: scales each frame to the window's
// current size in its visual's pixel format and puts it with XShm (or plain
// XPutImage). A renderer owns its own Display connection and is used by one
// thread at a time; it may be handed from the thread that validated the
// window to the presentation thread.
#ifndef ORVA_REF_RENDER_H
#define ORVA_REF_RENDER_H

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace orva_ref {

// Installs the library's X error handler (chained to the one before it).
// Called by the first Init; RemoveXErrorHandling by the last Cleanup.
void InstallXErrorHandling();
void RemoveXErrorHandling();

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

class XRenderer {
 public:
  XRenderer() = default;
  XRenderer(const XRenderer&) = delete;
  XRenderer& operator=(const XRenderer&) = delete;
  ~XRenderer();

  // Connects to $DISPLAY (if not yet connected) and checks that `window`
  // exists there. False with *error on failure; the renderer then draws
  // nothing until a later SetWindow succeeds.
  bool SetWindow(Window window, std::int32_t* error);
  Window window() const { return window_; }

  // Draws `frame` scaled to the window. Failures (window gone, server gone)
  // only stop the drawing.
  void Draw(const AVFrame* frame);

 private:
  bool EnsureImage(int width, int height, Visual* visual, int depth);
  void FreeImage();
  void Close();

  Display* display_ = nullptr;
  bool display_dead_ = false;
  bool use_shm_ = false;
  Window window_ = 0;
  GC gc_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool shm_attached_ = false;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  AVPixelFormat image_format_ = AV_PIX_FMT_NONE;
  CachedScaler scaler_;
};

}  // namespace orva_ref

#endif  // ORVA_REF_RENDER_H
