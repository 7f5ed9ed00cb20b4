/*
 * Prints results to stdout, errors and warnings to stderr, and takes a visible progress line off
 * the terminal before any of them. The public calls on the shared instance hold one mutex, so
 * output from different threads does not mix. The flag m_progressShown carries the state between
 * calls: progress sets it and clearProgressLocked, which expects the mutex to be held, resets it.
 */
#include "console.h"

#include <cstdarg>
#include <cstdio>

namespace qvplay {

namespace {

void vprint(std::FILE* out, const char* prefix, const char* format, va_list args) {
  std::fputs(prefix, out);
  std::vfprintf(out, format, args);
  std::fputc('\n', out);
  std::fflush(out);
}

}  // namespace

Console& Console::instance() {
  static Console console;
  return console;
}

void Console::enableProgress(bool on) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_progress = on;
}

bool Console::progressEnabled() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_progress;
}

void Console::clearProgressLocked() {
  if (m_progressShown) {
    std::fputs("\r\033[K", stdout);
    m_progressShown = false;
  }
}

void Console::line(const char* format, ...) {
  std::lock_guard<std::mutex> lock(m_mutex);
  clearProgressLocked();
  va_list args;
  va_start(args, format);
  vprint(stdout, "", format, args);
  va_end(args);
}

void Console::error(const char* format, ...) {
  std::lock_guard<std::mutex> lock(m_mutex);
  clearProgressLocked();
  // The erase sequence may still sit in the stdout buffer; unflushed, it could reach the terminal
  // after the stderr text.
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  vprint(stderr, "qvplay: error: ", format, args);
  va_end(args);
}

void Console::warning(const char* format, ...) {
  std::lock_guard<std::mutex> lock(m_mutex);
  clearProgressLocked();
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  vprint(stderr, "qvplay: warning: ", format, args);
  va_end(args);
}

void Console::progress(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_progress) return;
  // Erasing after the text removes the tail of a longer previous one.
  std::fprintf(stdout, "\r%s\033[K", text.c_str());
  std::fflush(stdout);
  m_progressShown = true;
}

void Console::endProgress() {
  std::lock_guard<std::mutex> lock(m_mutex);
  clearProgressLocked();
  std::fflush(stdout);
}

}  // namespace qvplay
