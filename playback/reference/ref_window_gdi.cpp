// Window output into a host's Win32 window: each frame is scaled with
// swscale to the window's client area as a top-down 32-bit DIB and drawn
// with StretchDIBits. GDI needs no per-process set-up, and drawing into a
// window through GetDC works from any thread, so the presentation thread
// draws into the host's window directly.
#include <windows.h>

#include <cstdint>
#include <vector>

#include "orva_reference.h"
#include "ref_render.h"

namespace orva_ref {

namespace {

class GdiOutput final : public WindowOutput {
 public:
  GdiOutput() = default;
  GdiOutput(const GdiOutput&) = delete;
  GdiOutput& operator=(const GdiOutput&) = delete;

  bool SetWindow(QvWindowHandle handle, std::int32_t* error) override {
    window_ = nullptr;
    if (handle == 0) return true;
    HWND window = reinterpret_cast<HWND>(handle);
    if (!IsWindow(window)) {
      *error = ORVA_REF_ERR_WINDOW;
      return false;
    }
    window_ = window;
    return true;
  }

  void Draw(const AVFrame* frame) override {
    if (window_ == nullptr) return;
    if (!IsWindow(window_)) {
      window_ = nullptr;  // the window is gone: draw nothing until the next SetWindow
      return;
    }
    RECT client;
    if (!IsWindowVisible(window_) || !GetClientRect(window_, &client)) return;
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;
    if (width <= 0 || height <= 0) return;
    // A DIB's rows are DWORD-aligned; 32 bits per pixel always are.
    pixels_.resize(static_cast<std::size_t>(width) * height * 4);
    SwsContext* sws =
        scaler_.Get(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), width,
                    height, AV_PIX_FMT_BGR0, SWS_BILINEAR);
    if (sws == nullptr) return;
    std::uint8_t* dst[4] = {pixels_.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {width * 4, 0, 0, 0};
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dst_stride);

    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC dc = GetDC(window_);
    if (dc == nullptr) return;
    StretchDIBits(dc, 0, 0, width, height, 0, 0, width, height, pixels_.data(), &info,
                  DIB_RGB_COLORS, SRCCOPY);
    ReleaseDC(window_, dc);
  }

 private:
  HWND window_ = nullptr;
  std::vector<std::uint8_t> pixels_;
  CachedScaler scaler_;
};

}  // namespace

void StartWindowSystem() {}
void StopWindowSystem() {}

std::unique_ptr<WindowOutput> NewWindowOutput() { return std::make_unique<GdiOutput>(); }

}  // namespace orva_ref
