/*
 * Opens an X connection, creates black windows on it and turns key presses into Key values. The
 * window calls use the connection unchecked, so open() has to succeed first. Windows from
 * createTop stay unmapped until showAll, which finds them in the tops list; the destructor
 * destroys whatever is still in that list, and child windows go with their parents. After that,
 * poll drains the event queue of the same connection.
 */
#include "host_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>

namespace qvplay {

struct HostDisplay::State {
  Display* display = nullptr;
  Atom deleteAtom = 0;
  std::vector<QvWindowHandle> tops;
};

HostDisplay::HostDisplay() : m_state(new State) {}

HostDisplay::~HostDisplay() {
  if (m_state->display != nullptr) {
    for (QvWindowHandle w : m_state->tops) {
      XDestroyWindow(m_state->display, static_cast<Window>(w));
    }
    XCloseDisplay(m_state->display);
  }
}

bool HostDisplay::isOpen() const { return m_state->display != nullptr; }

bool HostDisplay::open() {
  // The playback library may draw from its own threads; make Xlib ready
  // for that before the first connection.
  XInitThreads();
  m_state->display = XOpenDisplay(nullptr);
  if (m_state->display == nullptr) return false;
  // With False the atom is created if the server does not have it yet, so poll has a real value to
  // compare against.
  m_state->deleteAtom = XInternAtom(m_state->display, "WM_DELETE_WINDOW", False);
  return true;
}

std::string HostDisplay::name() const {
  return m_state->display != nullptr ? DisplayString(m_state->display) : "";
}

QvWindowHandle HostDisplay::createTop(int w, int h, const std::string& title) {
  int screen = DefaultScreen(m_state->display);
  Window win = XCreateSimpleWindow(m_state->display, RootWindow(m_state->display, screen), 0, 0,
                                   static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                                   BlackPixel(m_state->display, screen),
                                   BlackPixel(m_state->display, screen));
  XStoreName(m_state->display, win, title.c_str());
  XSizeHints hints;
  // Only fields named in flags are read, so the other members of hints can stay uninitialised.
  hints.flags = PSize;
  hints.width = w;
  hints.height = h;
  XSetWMNormalHints(m_state->display, win, &hints);
  // With this protocol set, a window manager asks for closing by a ClientMessage, which poll turns
  // into Key::kQuit, instead of cutting the connection.
  XSetWMProtocols(m_state->display, win, &m_state->deleteAtom, 1);
  // KeyPressMask feeds poll, StructureNotifyMask brings the MapNotify that showAll counts.
  // Children select no events here, so key presses in them propagate up to this window.
  XSelectInput(m_state->display, win, KeyPressMask | StructureNotifyMask);
  m_state->tops.push_back(static_cast<QvWindowHandle>(win));
  return static_cast<QvWindowHandle>(win);
}

QvWindowHandle HostDisplay::createChild(QvWindowHandle parent, int x, int y, int w, int h) {
  int screen = DefaultScreen(m_state->display);
  Window win = XCreateSimpleWindow(m_state->display, static_cast<Window>(parent), x, y,
                                   static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                                   BlackPixel(m_state->display, screen),
                                   BlackPixel(m_state->display, screen));
  return static_cast<QvWindowHandle>(win);
}

void HostDisplay::showAll() {
  for (QvWindowHandle top : m_state->tops) {
    // Children are mapped while their top is still hidden, so they appear together with it.
    XMapSubwindows(m_state->display, static_cast<Window>(top));
    XMapWindow(m_state->display, static_cast<Window>(top));
  }
  XSync(m_state->display, False);
  // Wait for the map so the first frames are not drawn into nothing.
  std::size_t mapped = 0;
  // The map can be delayed or never come, so the wait is bounded at two seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (mapped < m_state->tops.size() && std::chrono::steady_clock::now() < deadline) {
    XEvent ev;
    // Takes only MapNotify events off the queue and leaves key presses there for poll. Maps of
    // children are not reported to the tops under the selected mask, so two tops need two events.
    if (XCheckTypedEvent(m_state->display, MapNotify, &ev)) {
      ++mapped;
      continue;
    }
    pollfd p{ConnectionNumber(m_state->display), POLLIN, 0};
    ::poll(&p, 1, 20);
  }
  XSync(m_state->display, False);
}

void HostDisplay::resize(QvWindowHandle window, int w, int h) {
  XResizeWindow(m_state->display, static_cast<Window>(window), static_cast<unsigned>(w),
                static_cast<unsigned>(h));
  XSync(m_state->display, False);
}

void HostDisplay::destroy(QvWindowHandle window) {
  // A destroyed id must leave the list, or the destructor would destroy it again. A child's id is
  // not in the list, and the loop then changes nothing.
  for (auto it = m_state->tops.begin(); it != m_state->tops.end(); ++it) {
    if (*it == window) {
      m_state->tops.erase(it);
      break;
    }
  }
  XDestroyWindow(m_state->display, static_cast<Window>(window));
  XSync(m_state->display, False);
}

std::vector<Key> HostDisplay::poll(int timeoutMs) {
  std::vector<Key> keys;
  // Events may already have been read from the socket into Xlib's own queue, where a wait on the
  // socket would not notice them. XPending checks that queue and also flushes pending requests. A
  // timeout of zero or less skips the wait.
  if (XPending(m_state->display) == 0 && timeoutMs > 0) {
    pollfd p{ConnectionNumber(m_state->display), POLLIN, 0};
    ::poll(&p, 1, timeoutMs);
  }
  while (XPending(m_state->display) > 0) {
    XEvent ev;
    XNextEvent(m_state->display, &ev);
    if (ev.type == ClientMessage &&
        static_cast<Atom>(ev.xclient.data.l[0]) == m_state->deleteAtom) {
      keys.push_back(Key::kQuit);
    } else if (ev.type == KeyPress) {
      // Index 0 gives the keysym without Shift or Caps Lock, so S and s both arrive as XK_s.
      KeySym sym = XLookupKeysym(&ev.xkey, 0);
      switch (sym) {
        case XK_space:
          keys.push_back(Key::kPause);
          break;
        case XK_s:
          keys.push_back(Key::kStep);
          break;
        case XK_Left:
          keys.push_back(Key::kSeekBack);
          break;
        case XK_Right:
          keys.push_back(Key::kSeekForward);
          break;
        case XK_plus:
        case XK_equal:  // '+' is shift-'=' on most layouts
        case XK_KP_Add:
          keys.push_back(Key::kFaster);
          break;
        case XK_minus:
        case XK_KP_Subtract:
          keys.push_back(Key::kSlower);
          break;
        case XK_p:
          keys.push_back(Key::kSnapshot);
          break;
        case XK_r:
          keys.push_back(Key::kRecord);
          break;
        case XK_q:
        case XK_Escape:
          keys.push_back(Key::kQuit);
          break;
        default:
          break;
      }
    }
  }
  return keys;
}

}  // namespace qvplay
