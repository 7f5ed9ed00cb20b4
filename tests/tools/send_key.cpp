// Presses keys in a window of $DISPLAY, as a user at the keyboard would:
//   qvplay_send_key WINDOW KEYSYM...   (e.g. 0x200001 space Right q)
// Each key is sent as a press to the window itself.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s WINDOW KEYSYM...\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "%s: no display\n", argv[0]);
    return 1;
  }
  Window window = static_cast<Window>(std::strtoul(argv[1], nullptr, 0));
  for (int i = 2; i < argc; ++i) {
    KeySym sym = XStringToKeysym(argv[i]);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (code == 0) {
      std::fprintf(stderr, "%s: unknown key %s\n", argv[0], argv[i]);
      XCloseDisplay(display);
      return 2;
    }
    XEvent ev{};
    ev.xkey.type = KeyPress;
    ev.xkey.display = display;
    ev.xkey.window = window;
    ev.xkey.root = DefaultRootWindow(display);
    ev.xkey.subwindow = None;
    ev.xkey.time = CurrentTime;
    ev.xkey.same_screen = True;
    ev.xkey.keycode = code;
    if (XSendEvent(display, window, True, KeyPressMask, &ev) == 0) {
      std::fprintf(stderr, "%s: the key could not be sent\n", argv[0]);
      XCloseDisplay(display);
      return 1;
    }
  }
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}
