// The X11 side of qvplay: one connection of its own, the play windows
// whose ids go to the plug-in, and the keys pressed in them. Used from one
// thread only; the playback library draws into the windows through its own
// connection.
#ifndef QVPLAY_HOST_WINDOW_H
#define QVPLAY_HOST_WINDOW_H

#include <string>
#include <vector>

#include "host/qv_host_types.h"

struct _XDisplay;  // Xlib's Display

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
  HostDisplay() = default;
  ~HostDisplay();
  HostDisplay(const HostDisplay&) = delete;
  HostDisplay& operator=(const HostDisplay&) = delete;

  // Connects to $DISPLAY. False (and nothing open) without a usable display.
  bool open();
  bool isOpen() const { return m_display != nullptr; }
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
  ::_XDisplay* m_display = nullptr;
  unsigned long m_deleteAtom = 0;
  std::vector<QvWindowHandle> m_tops;
};

}  // namespace qvplay

#endif  // QVPLAY_HOST_WINDOW_H
