/* An RTSP server on 127.0.0.1 for the tests: serves an H.264 clip (MP4)
 * at MOUNT in real time through GStreamer's RTSP server.
 *
 * usage: rtsp_server CLIP MOUNT SECONDS [PORT]
 *   prints "port N" once it listens (on PORT, default a free one); ends
 *   after SECONDS. */
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <stdio.h>
#include <stdlib.h>

static gboolean quit(gpointer loop) {
  g_main_loop_quit((GMainLoop*)loop);
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: rtsp_server CLIP MOUNT SECONDS [PORT]\n");
    return 2;
  }
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, "127.0.0.1");
  gst_rtsp_server_set_service(server, argc == 5 ? argv[4] : "0");

  gchar* launch = g_strdup_printf(
      "( filesrc location=\"%s\" ! qtdemux name=d "
      "d.video_0 ! queue ! h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 "
      "d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )",
      argv[1]);
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory, launch);
  g_free(launch);
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  gst_rtsp_mount_points_add_factory(mounts, argv[2], factory);
  g_object_unref(mounts);

  guint id = gst_rtsp_server_attach(server, NULL);
  if (id == 0) {
    fprintf(stderr, "rtsp_server: cannot listen\n");
    return 1;
  }
  printf("port %d\n", gst_rtsp_server_get_bound_port(server));
  fflush(stdout);
  g_timeout_add_seconds((guint)atoi(argv[3]), quit, loop);
  g_main_loop_run(loop);
  g_source_remove(id);
  g_object_unref(server);
  g_main_loop_unref(loop);
  return 0;
}
