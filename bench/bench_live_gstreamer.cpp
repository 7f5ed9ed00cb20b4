// bench_live's peer: the GStreamer live pipeline
//
//   appsrc is-live=true do-timestamp=true format=bytes ! tsdemux ! h264parse
//     ! avdec_h264 max-threads=1 ! appsink sync=false
//
// (sync=true for a peer that paces its pictures), each of whose decoded pictures is hashed in
// appsink's callback.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <stdexcept>
#include <string>

#include "bench_live_peer.h"

namespace qvbench {
namespace {

// The constructor looks the two ends up by the names src and sink, so these must stay as they are.
// Without emit-signals=true, appsink never raises new-sample and no picture is counted.
std::string pipeline(bool sync) {
  return std::string(
             "appsrc name=src is-live=true do-timestamp=true format=bytes ! tsdemux ! h264parse ! "
             "avdec_h264 max-threads=1 ! appsink name=sink emit-signals=true sync=") +
         (sync ? "true" : "false");
}

// Dividing as double keeps fractions of a nanosecond: 1 ms over 300 buffers gives 3333.33.
double nsPerBuffer(Clock::time_point from, Clock::time_point to, std::size_t count) {
  return std::chrono::duration<double, std::nano>(to - from).count() / static_cast<double>(count);
}

GstFlowReturn onGstSample(GstAppSink* sink, gpointer user) {
  // Read before the pull and the hash, so that their cost does not count towards the arrival time.
  const Clock::time_point now = Clock::now();
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_ERROR;
  if (user == nullptr) {  // nobody counts: dropped
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }
  GstVideoInfo info;
  GstVideoFrame frame;
  // A picture that cannot be described or mapped is left out of the record, and the stream goes
  // on. The hash has to finish before the unmap, which ends the plane pointer's validity.
  if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
      gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
    static_cast<Arrivals*>(user)->add(
        lumaHash(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                 GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), GST_VIDEO_FRAME_WIDTH(&frame),
                 GST_VIDEO_FRAME_HEIGHT(&frame)),
        now);
    gst_video_frame_unmap(&frame);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// Owns one pipeline from construction to stop(). Decoded pictures come back through onGstSample on
// a GStreamer thread, not the thread that pushes.
class GstLive : public LivePeer {
 public:
  GstLive(Arrivals* arrivals, bool sync) {
    GError* error = nullptr;
    m_pipeline = gst_parse_launch(pipeline(sync).c_str(), &error);
    if (m_pipeline == nullptr) {
      const std::string message = error != nullptr ? error->message : "unknown error";
      if (error != nullptr) g_error_free(error);
      throw std::runtime_error("the GStreamer pipeline cannot be made: " + message);
    }
    // Both lookups return a new reference: m_src keeps its own until stop(), while the sink's is
    // dropped once the signal is connected.
    m_src = gst_bin_get_by_name(GST_BIN(m_pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(m_pipeline), "sink");
    g_signal_connect(sink, "new-sample", G_CALLBACK(onGstSample), arrivals);
    gst_object_unref(sink);
    // The sinks of a live pipeline finish their change only once data
    // flows; the source has to be playing to take buffers.
    GstState state = GST_STATE_NULL;
    // A wait that runs out after five seconds reports ASYNC rather than FAILURE, so the state
    // itself is checked too.
    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE ||
        gst_element_get_state(m_src, &state, nullptr, 5 * GST_SECOND) == GST_STATE_CHANGE_FAILURE ||
        state != GST_STATE_PLAYING) {
      // The destructor does not run when a constructor throws, so the pipeline is released here.
      stop();
      throw std::runtime_error("the GStreamer pipeline does not play");
    }
  }
  ~GstLive() override { stop(); }
  GstLive(const GstLive&) = delete;
  GstLive& operator=(const GstLive&) = delete;

  bool push(const std::uint8_t* data, std::size_t length) override {
    // The push takes ownership of the new buffer, so there is nothing to unref here.
    return gst_app_src_push_buffer(src(), gst_buffer_new_memdup(data, length)) == GST_FLOW_OK;
  }

  // Reads 2 * count * length bytes from data. With length 1316 and count 100, the first burst
  // covers bytes 0 to 131599 and the second starts at 131600.
  bool timeBursts(const std::uint8_t* data, std::size_t length, std::size_t count,
                  double& pushOnlyNs, double& copyAndPushNs) override {
    std::vector<GstBuffer*> made;
    for (std::size_t i = 0; i < count; ++i) {
      made.push_back(gst_buffer_new_memdup(data + i * length, length));
    }
    bool ok = true;
    const Clock::time_point t0 = Clock::now();
    // &= does not short-circuit, so after a refusal the remaining buffers are still pushed and
    // handed over.
    for (GstBuffer* b : made) ok &= gst_app_src_push_buffer(src(), b) == GST_FLOW_OK;
    const Clock::time_point t1 = Clock::now();
    for (std::size_t i = count; i < 2 * count; ++i) ok &= push(data + i * length, length);
    const Clock::time_point t2 = Clock::now();
    pushOnlyNs = nsPerBuffer(t0, t1, count);
    copyAndPushNs = nsPerBuffer(t1, t2, count);
    return ok;
  }

  std::string error() override {
    GstBus* bus = gst_element_get_bus(m_pipeline);
    std::string text;
    // Popping empties the bus but only the first error's text is kept, so a second call reports
    // only errors posted since.
    while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      GError* e = nullptr;
      gst_message_parse_error(m, &e, nullptr);
      if (text.empty() && e != nullptr) text = e->message;
      if (e != nullptr) g_error_free(e);
      gst_message_unref(m);
    }
    gst_object_unref(bus);
    return text;
  }

 private:
  GstAppSrc* src() const { return GST_APP_SRC(m_src); }
  // An element must reach NULL before its last reference goes. This also ends the streaming
  // threads, and with them the calls into arrivals. The cleared pointers make a second call
  // harmless.
  void stop() {
    if (m_pipeline == nullptr) return;
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    if (m_src != nullptr) gst_object_unref(m_src);
    gst_object_unref(m_pipeline);
    m_pipeline = nullptr;
    m_src = nullptr;
  }
  GstElement* m_pipeline = nullptr;
  GstElement* m_src = nullptr;
};

}  // namespace

const char* livePeerName() { return "gstreamer"; }
void startLivePeers() { gst_init(nullptr, nullptr); }
// GStreamer cannot be initialised again after this, so every peer must be destroyed first.
void stopLivePeers() { gst_deinit(); }
// The peer keeps the bare arrivals pointer, which has to outlive it.
std::unique_ptr<LivePeer> makeLivePeer(Arrivals* arrivals, bool sync) {
  return std::make_unique<GstLive>(arrivals, sync);
}

}  // namespace qvbench
