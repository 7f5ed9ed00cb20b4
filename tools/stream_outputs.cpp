/*
 * Turns the plug-in's local record and its source packets into files. Recorder has the plug-in
 * make the record and keeps the running state, and the names for the summary. RawOutput writes its
 * file here: open registers a static callback, which finds the object through a global pointer,
 * and close clears that pointer before it closes the file, so packets that come later are ignored.
 */
#include "stream_outputs.h"

#include <cerrno>
#include <cstring>

#include "console.h"
#include "run_support.h"

namespace qvplay {

namespace {

RawOutput* g_rawOutput = nullptr;

}  // namespace

Recorder::Recorder(PlaySession& session) : m_session(session) {}

void Recorder::toggle() {
  Console& con = Console::instance();
  if (m_session.fileMode()) {
    con.warning("recording works in stream mode only: the plug-in records pushed streams");
    return;
  }
  CILocalRecord* record = m_session.port().localRecord;
  if (m_recording) {
    record->stopLocalRecord();
    m_recording = false;
    con.line("record: stopped %s", m_files.back().c_str());
    return;
  }
  const Options& o = m_session.options();
  std::string base = o.recordPath.empty() ? std::string("qvplay-record.ts") : o.recordPath;
  // The first record takes the base name and later ones get a number: with m_count at 1,
  // "qvplay-record.ts" becomes "qvplay-record-2.ts".
  std::string path =
      m_count == 0 ? base : withBeforeExtension(base, "-" + std::to_string(m_count + 1));
  std::string suffix;
  m_session.mark();
  std::uint32_t r = record->startLocalRecord(0, path, 0, o.recordSuffix ? 1 : 0, suffix);
  if (r != 0) {
    m_session.failure("the local record was refused", r);
    return;
  }
  // Counted only after a successful start, so a refused one does not use up a name.
  ++m_count;
  m_recording = true;
  m_files.push_back(path + suffix);
  con.line("record: into %s (from the next packet on)", (path + suffix).c_str());
}

void Recorder::stop() {
  if (!m_recording) return;
  m_session.port().localRecord->stopLocalRecord();
  m_recording = false;
}

void Recorder::summary() const {
  for (const std::string& p : m_files) Console::instance().line("  record: %s", p.c_str());
}

RawOutput::RawOutput(PlaySession& session) : m_session(session) {}

RawOutput::~RawOutput() { close(); }

bool RawOutput::open(const std::string& path) {
  m_path = path;
  m_file = std::fopen(path.c_str(), "wb");
  if (m_file == nullptr) {
    Console::instance().error("cannot write %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  // Set before the registration, so that a packet handed out at once already finds its file.
  g_rawOutput = this;
  m_session.mark();
  std::uint32_t code = m_session.port().sourceOutput->setOutputSourceMedia(&onPacket, 0, 0);
  if (code != 0) m_session.failure("setOutputSourceMedia failed", code);
  return true;
}

bool RawOutput::close() {
  // Another RawOutput may have taken the pointer since; closing this one must not cut that one
  // off.
  if (g_rawOutput == this) g_rawOutput = nullptr;
  if (m_file == nullptr) return true;
  // fclose writes out what is still buffered and can fail there too; it stands first so that the
  // file is closed even after write errors.
  bool ok = std::fclose(m_file) == 0 && m_writeErrors == 0;
  m_file = nullptr;
  return ok;
}

void RawOutput::summary() const {
  if (m_path.empty()) return;
  Console::instance().line("  raw: %s (%llu bytes in %llu packets)", m_path.c_str(),
                           static_cast<unsigned long long>(m_bytes),
                           static_cast<unsigned long long>(m_packets));
}

void RawOutput::onPacket(std::uint32_t /*channel*/, const unsigned char* data, std::uint32_t length,
                         std::uint32_t /*format*/, std::int32_t /*value*/,
                         std::int32_t /*sequence*/) {
  RawOutput* out = g_rawOutput;
  if (out == nullptr || out->m_file == nullptr) return;
  if (std::fwrite(data, 1, length, out->m_file) != length) ++out->m_writeErrors;
  out->m_bytes += length;
  ++out->m_packets;
}

}  // namespace qvplay
