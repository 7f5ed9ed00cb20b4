// Decode speed of the library's own decode path: the decoder is opened as
// every port opens it, frames are received and dropped, nothing is copied,
// converted or rendered.
#include <chrono>

#include "orva_reference.h"
#include "ref_media.h"

// Opens the file and its video decoder, then sends the video packets one at a time and empties the
// decoder after each one. The clock starts once both are open, so opening costs nothing in the
// result, while reading the file does count. A negative thread count becomes 0.
ORVA_REFERENCE_EXPORT int orva_reference_decode_benchmark(const char* path, int threads,
                                                          double* fps) {
  using namespace orva_ref;
  if (path == nullptr || fps == nullptr) return ORVA_REF_ERR_BAD_ARGUMENT;
  std::int32_t error = ORVA_REF_OK;
  std::unique_ptr<MediaSource> source = OpenFileSource(path, &error);
  if (!source) return error;
  if (source->video < 0) return ORVA_REF_ERR_OPEN_FAILED;
  DecoderPtr decoder(OpenDecoder(*source, source->video, threads < 0 ? 0 : threads, &error));
  if (!decoder) return error;
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return ORVA_REF_ERR_NO_MEMORY;
  long frames = 0;
  const auto start = std::chrono::steady_clock::now();
  auto drain = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
      ++frames;
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(source->fmt, packet.get()) >= 0) {
    if (packet->stream_index == source->video) {
      // The drain that follows takes out every frame that is ready, so the decoder has room for
      // the next packet.
      avcodec_send_packet(decoder.get(), packet.get());
      drain();
    }
    av_packet_unref(packet.get());
  }
  // A null packet marks the end of the stream: the decoder then hands out the frames it still held
  // back, and they count too.
  avcodec_send_packet(decoder.get(), nullptr);
  drain();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  *fps = elapsed.count() > 0 ? frames / elapsed.count() : 0.0;
  return frames > 0 ? ORVA_REF_OK : ORVA_REF_ERR_OPEN_FAILED;
}
