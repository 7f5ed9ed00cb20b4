// What qvplay prints: result lines on stdout, errors on stderr, and a
// progress line that is redrawn in place on a terminal. Thread-safe: the
// snapshot series reports from its own thread.
#ifndef QVPLAY_CONSOLE_H
#define QVPLAY_CONSOLE_H

#include <mutex>
#include <string>

namespace qvplay {

class Console {
 public:
  static Console& instance();

  void enableProgress(bool on);
  bool progressEnabled();
  // One line on stdout (a newline is added).
  void line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // "qvplay: error: ..." on stderr.
  void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // "qvplay: warning: ..." on stderr.
  void warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Replaces the progress line (no-op unless enabled).
  void progress(const std::string& text);
  // Ends the progress line so that later output starts on a fresh line.
  void endProgress();

 private:
  Console() = default;
  void clearProgressLocked();
  std::mutex m_mutex;
  bool m_progress = false;
  bool m_progressShown = false;
};

}  // namespace qvplay

#endif  // QVPLAY_CONSOLE_H
