// Window output into a foreign X11 window: scales each frame to the
// window's current size in its visual's pixel format and puts it with XShm
// (or plain XPutImage). A renderer owns its own Display connection.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>

#include "ref_common.h"
#include "ref_render.h"

namespace orva_ref {

namespace {

// X errors arrive through one process-wide handler. Each renderer is used by
// one thread at a time and marks its display for the duration of its calls;
// errors on that display are recorded here instead of ending the process,
// errors on any other display go to the handler that was there before.
REF_THREAD_LOCAL Display* t_trap_display = nullptr;
REF_THREAD_LOCAL int t_trap_error = 0;
XErrorHandler g_previous_handler = nullptr;
bool g_handler_installed = false;

int TrapHandler(Display* display, XErrorEvent* event) {
  if (display == t_trap_display) {
    t_trap_error = event->error_code;
    return 0;
  }
  return g_previous_handler != nullptr ? g_previous_handler(display, event) : 0;
}

class ScopedTrap {
 public:
  explicit ScopedTrap(Display* display) : saved_(t_trap_display) {
    t_trap_display = display;
    t_trap_error = 0;
  }
  ~ScopedTrap() { t_trap_display = saved_; }
  ScopedTrap(const ScopedTrap&) = delete;
  ScopedTrap& operator=(const ScopedTrap&) = delete;
  bool failed() const { return t_trap_error != 0; }

 private:
  Display* saved_;
};

// A lost server connection must not end the host: the display is marked dead
// and the renderer stops drawing.
void IoErrorExit(Display* /*display*/, void* user) { *static_cast<bool*>(user) = true; }

AVPixelFormat FormatOf(const XImage* image) {
  const bool lsb = image->byte_order == LSBFirst;
  const unsigned long r = image->red_mask, g = image->green_mask, b = image->blue_mask;
  switch (image->bits_per_pixel) {
    case 32:
      if (r == 0xff0000 && g == 0xff00 && b == 0xff) return lsb ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_0RGB;
      if (r == 0xff && g == 0xff00 && b == 0xff0000) return lsb ? AV_PIX_FMT_RGB0 : AV_PIX_FMT_0BGR;
      break;
    case 24:
      if (r == 0xff0000 && g == 0xff00 && b == 0xff)
        return lsb ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_RGB24;
      if (r == 0xff && g == 0xff00 && b == 0xff0000)
        return lsb ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_BGR24;
      break;
    case 16:
      if (r == 0xf800 && g == 0x7e0 && b == 0x1f) {
        return lsb ? AV_PIX_FMT_RGB565LE : AV_PIX_FMT_RGB565BE;
      }
      if (r == 0x7c00 && g == 0x3e0 && b == 0x1f) {
        return lsb ? AV_PIX_FMT_RGB555LE : AV_PIX_FMT_RGB555BE;
      }
      break;
    default:
      break;
  }
  return AV_PIX_FMT_NONE;
}

bool IsLocalDisplay(Display* display) {
  const char* name = DisplayString(display);
  return name != nullptr && (name[0] == ':' || std::strncmp(name, "unix:", 5) == 0);
}

class XRenderer final : public WindowOutput {
 public:
  XRenderer() = default;
  XRenderer(const XRenderer&) = delete;
  XRenderer& operator=(const XRenderer&) = delete;
  ~XRenderer() override;

  // Connects to $DISPLAY (if not yet connected) and checks that the window
  // exists there.
  bool SetWindow(QvWindowHandle handle, std::int32_t* error) override;
  void Draw(const AVFrame* frame) override;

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

}  // namespace

void StartWindowSystem() {
  XInitThreads();
  if (g_handler_installed) return;
  g_previous_handler = XSetErrorHandler(TrapHandler);
  g_handler_installed = true;
}

void StopWindowSystem() {
  if (!g_handler_installed) return;
  XErrorHandler current = XSetErrorHandler(g_previous_handler);
  if (current != TrapHandler) XSetErrorHandler(current);  // someone came after us: keep theirs
  g_handler_installed = false;
}

XRenderer::~XRenderer() { Close(); }

bool XRenderer::SetWindow(QvWindowHandle handle, std::int32_t* error) {
  const Window window = static_cast<Window>(handle);
  if (window == window_ && window != 0 && display_ != nullptr && !display_dead_) return true;
  if (gc_ != nullptr) {
    XFreeGC(display_, gc_);
    gc_ = nullptr;
  }
  window_ = 0;
  FreeImage();
  if (window == 0) return true;
  if (display_ == nullptr) {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) {
      *error = ORVA_REF_ERR_DISPLAY;
      return false;
    }
    XSetIOErrorExitHandler(display_, IoErrorExit, &display_dead_);
    use_shm_ = !EnvFlag("ORVA_REFERENCE_NO_SHM") && IsLocalDisplay(display_) &&
               XShmQueryExtension(display_);
  }
  if (display_dead_) {
    *error = ORVA_REF_ERR_DISPLAY;
    return false;
  }
  ScopedTrap trap(display_);
  XWindowAttributes attributes;
  Status ok = XGetWindowAttributes(display_, window, &attributes);
  if (ok == 0 || trap.failed()) {
    *error = ORVA_REF_ERR_WINDOW;
    return false;
  }
  gc_ = XCreateGC(display_, window, 0, nullptr);
  XSync(display_, False);
  if (trap.failed()) {
    *error = ORVA_REF_ERR_WINDOW;
    return false;
  }
  window_ = window;
  return true;
}

void XRenderer::Draw(const AVFrame* frame) {
  if (display_ == nullptr || display_dead_ || window_ == 0) return;
  ScopedTrap trap(display_);
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display_, window_, &attributes) == 0 || trap.failed()) {
    window_ = 0;  // the window is gone: draw nothing until the next SetWindow
    return;
  }
  if (attributes.map_state != IsViewable || attributes.width <= 0 || attributes.height <= 0) {
    return;
  }
  if (!EnsureImage(attributes.width, attributes.height, attributes.visual, attributes.depth)) {
    return;
  }
  SwsContext* sws =
      scaler_.Get(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                  image_->width, image_->height, image_format_, SWS_BILINEAR);
  if (sws == nullptr) return;
  std::uint8_t* dst[4] = {reinterpret_cast<std::uint8_t*>(image_->data), nullptr, nullptr, nullptr};
  int dst_stride[4] = {image_->bytes_per_line, 0, 0, 0};
  sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dst_stride);
  if (shm_attached_) {
    XShmPutImage(display_, window_, gc_, image_, 0, 0, 0, 0, image_->width, image_->height, False);
  } else {
    XPutImage(display_, window_, gc_, image_, 0, 0, 0, 0, image_->width, image_->height);
  }
  // The server must be done with the image before it is written again.
  XSync(display_, False);
  if (trap.failed() && shm_attached_) {
    use_shm_ = false;  // shared memory refused: the next frame goes over the socket
    FreeImage();
  }
}

bool XRenderer::EnsureImage(int width, int height, Visual* visual, int depth) {
  if (image_ != nullptr && image_->width == width && image_->height == height &&
      visual == visual_ && depth == depth_) {
    return image_format_ != AV_PIX_FMT_NONE;
  }
  FreeImage();
  visual_ = visual;
  depth_ = depth;
  if (use_shm_) {
    ScopedTrap trap(display_);
    image_ = XShmCreateImage(display_, visual, depth, ZPixmap, nullptr, &shm_, width, height);
    if (image_ != nullptr) {
      shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * height,
                          IPC_CREAT | 0600);
      if (shm_.shmid >= 0) {
        shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        if (shm_.shmaddr != reinterpret_cast<char*>(-1)) {
          image_->data = shm_.shmaddr;
          shm_.readOnly = False;
          XShmAttach(display_, &shm_);
          XSync(display_, False);
          shm_attached_ = !trap.failed();
        }
        shmctl(shm_.shmid, IPC_RMID, nullptr);  // goes away once both sides detach
      }
      if (!shm_attached_) {
        FreeImage();
        use_shm_ = false;
      }
    }
  }
  if (image_ == nullptr) {
    image_ = XCreateImage(display_, visual, depth, ZPixmap, 0, nullptr, width, height, 32, 0);
    if (image_ == nullptr) return false;
    image_->data =
        static_cast<char*>(std::malloc(static_cast<size_t>(image_->bytes_per_line) * height));
    if (image_->data == nullptr) {
      FreeImage();
      return false;
    }
  }
  image_format_ = FormatOf(image_);
  return image_format_ != AV_PIX_FMT_NONE;
}

void XRenderer::FreeImage() {
  if (image_ == nullptr) return;
  if (shm_attached_) {
    ScopedTrap trap(display_);
    XShmDetach(display_, &shm_);
    XSync(display_, False);
    shm_attached_ = false;
  }
  if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) {
    shmdt(shm_.shmaddr);
    image_->data = nullptr;  // not malloc'ed: XDestroyImage must not free it
  }
  shm_ = XShmSegmentInfo{};
  XDestroyImage(image_);
  image_ = nullptr;
  image_format_ = AV_PIX_FMT_NONE;
}

void XRenderer::Close() {
  if (display_ != nullptr) {
    ScopedTrap trap(display_);
    FreeImage();
    if (gc_ != nullptr) XFreeGC(display_, gc_);
    gc_ = nullptr;
    XCloseDisplay(display_);
    display_ = nullptr;
  }
  window_ = 0;
}

std::unique_ptr<WindowOutput> NewWindowOutput() { return std::make_unique<XRenderer>(); }

}  // namespace orva_ref
