// The window system side of qvplay: the play windows whose handles go to
// the plug-in, and the keys pressed in them. One file per platform:
// host_window.cpp (X11, a connection of its own) and host_window_win32.cpp
// (Win32 windows of this thread). Used from one thread only, the one that
// opened it; the playback library draws into the windows from its own.
#ifndef QVPLAY_HOST_WINDOW_H
#define QVPLAY_HOST_WINDOW_H

#include <memory>
#include <string>
#include <vector>

#include "host/qv_host_types.h"

namespace qvplay {

enum class Key {
  kPause,
  kStep,
  kSeekBack,
  kSeekForward,
  kFaster,
  kSlower,
  kSnapshot,
  kRecord,
  kQuit
};

class HostDisplay {
 public:
  HostDisplay();
  ~HostDisplay();
  HostDisplay(const HostDisplay&) = delete;
  HostDisplay& operator=(const HostDisplay&) = delete;

  // Connects to the display ($DISPLAY on X11). False (and nothing open)
  // without a usable one.
  bool open();
  bool isOpen() const;
  std::string name() const;

  // A top-level window of w x h with a black background, mapped and shown
  // before this returns (or after a short wait).
  QvWindowHandle createTop(int w, int h, const std::string& title);
  // A child window of `parent`, mapped with it.
  QvWindowHandle createChild(QvWindowHandle parent, int x, int y, int w, int h);
  void resize(QvWindowHandle window, int w, int h);
  void destroy(QvWindowHandle window);
  // Shows the windows created so far and waits until the server has them.
  void showAll();

  // Waits up to `timeoutMs` for events and returns the keys pressed; a
  // closed window reads as Key::kQuit.
  std::vector<Key> poll(int timeoutMs);

 private:
  struct State;  // the platform's own
  std::unique_ptr<State> m_state;
};

}  // namespace qvplay

#endif  // QVPLAY_HOST_WINDOW_H
