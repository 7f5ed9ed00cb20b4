#include "host_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>

namespace qvplay {

HostDisplay::~HostDisplay() {
  if (m_display != nullptr) {
    for (QvWindowHandle w : m_tops) XDestroyWindow(m_display, static_cast<Window>(w));
    XCloseDisplay(m_display);
  }
}

bool HostDisplay::open() {
  // The playback library may draw from its own threads; make Xlib ready
  // for that before the first connection.
  XInitThreads();
  m_display = XOpenDisplay(nullptr);
  if (m_display == nullptr) return false;
  m_deleteAtom = XInternAtom(m_display, "WM_DELETE_WINDOW", False);
  return true;
}

std::string HostDisplay::name() const {
  return m_display != nullptr ? DisplayString(m_display) : "";
}

QvWindowHandle HostDisplay::createTop(int w, int h, const std::string& title) {
  int screen = DefaultScreen(m_display);
  Window win = XCreateSimpleWindow(m_display, RootWindow(m_display, screen), 0, 0,
                                   static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                                   BlackPixel(m_display, screen), BlackPixel(m_display, screen));
  XStoreName(m_display, win, title.c_str());
  XSizeHints hints;
  hints.flags = PSize;
  hints.width = w;
  hints.height = h;
  XSetWMNormalHints(m_display, win, &hints);
  Atom atom = static_cast<Atom>(m_deleteAtom);
  XSetWMProtocols(m_display, win, &atom, 1);
  XSelectInput(m_display, win, KeyPressMask | StructureNotifyMask);
  m_tops.push_back(static_cast<QvWindowHandle>(win));
  return static_cast<QvWindowHandle>(win);
}

QvWindowHandle HostDisplay::createChild(QvWindowHandle parent, int x, int y, int w, int h) {
  int screen = DefaultScreen(m_display);
  Window win = XCreateSimpleWindow(m_display, static_cast<Window>(parent), x, y,
                                   static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                                   BlackPixel(m_display, screen), BlackPixel(m_display, screen));
  return static_cast<QvWindowHandle>(win);
}

void HostDisplay::showAll() {
  for (QvWindowHandle top : m_tops) {
    XMapSubwindows(m_display, static_cast<Window>(top));
    XMapWindow(m_display, static_cast<Window>(top));
  }
  XSync(m_display, False);
  // Wait for the map so the first frames are not drawn into nothing.
  std::size_t mapped = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (mapped < m_tops.size() && std::chrono::steady_clock::now() < deadline) {
    XEvent ev;
    if (XCheckTypedEvent(m_display, MapNotify, &ev)) {
      ++mapped;
      continue;
    }
    pollfd p{ConnectionNumber(m_display), POLLIN, 0};
    ::poll(&p, 1, 20);
  }
  XSync(m_display, False);
}

void HostDisplay::resize(QvWindowHandle window, int w, int h) {
  XResizeWindow(m_display, static_cast<Window>(window), static_cast<unsigned>(w),
                static_cast<unsigned>(h));
  XSync(m_display, False);
}

void HostDisplay::destroy(QvWindowHandle window) {
  for (auto it = m_tops.begin(); it != m_tops.end(); ++it) {
    if (*it == window) {
      m_tops.erase(it);
      break;
    }
  }
  XDestroyWindow(m_display, static_cast<Window>(window));
  XSync(m_display, False);
}

std::vector<Key> HostDisplay::poll(int timeoutMs) {
  std::vector<Key> keys;
  if (XPending(m_display) == 0 && timeoutMs > 0) {
    pollfd p{ConnectionNumber(m_display), POLLIN, 0};
    ::poll(&p, 1, timeoutMs);
  }
  while (XPending(m_display) > 0) {
    XEvent ev;
    XNextEvent(m_display, &ev);
    if (ev.type == ClientMessage &&
        static_cast<unsigned long>(ev.xclient.data.l[0]) == m_deleteAtom) {
      keys.push_back(Key::kQuit);
    } else if (ev.type == KeyPress) {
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
