// The window output's shared part: the scaler every platform's output and
// the frame callback convert with.
#include "ref_render.h"

namespace orva_ref {

CachedScaler::~CachedScaler() { sws_freeContext(ctx_); }

bool CachedScaler::Key::operator==(const Key& other) const {
  return src_w == other.src_w && src_h == other.src_h && src == other.src && dst_w == other.dst_w &&
         dst_h == other.dst_h && dst == other.dst && flags == other.flags;
}

SwsContext* CachedScaler::Get(int src_w, int src_h, AVPixelFormat src, int dst_w, int dst_h,
                              AVPixelFormat dst, int flags) {
  const Key key{src_w, src_h, src, dst_w, dst_h, dst, flags};
  if (ctx_ != nullptr && key == key_) return ctx_;
  sws_freeContext(ctx_);
  ctx_ = nullptr;
  key_ = key;
  // swscale asserts on formats it does not know instead of refusing them.
  if (sws_isSupportedInput(src) <= 0 || sws_isSupportedOutput(dst) <= 0) return nullptr;
  ctx_ = sws_getContext(src_w, src_h, src, dst_w, dst_h, dst, flags, nullptr, nullptr, nullptr);
  if (ctx_ != nullptr) ++builds_;
  return ctx_;
}

}  // namespace orva_ref
