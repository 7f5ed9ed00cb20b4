// Helpers shared by the file play suites: a port started into file play,
// journal and log checks phrased the way the cases read.
#ifndef FILEPLAY_FIXTURE_H
#define FILEPLAY_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin_fixture.h"

namespace qvtest {

const char kFilterFile[] = "qv_orva_filter";
const char kClip[] = "/media/clip.mp4";
const QvWindowHandle kWnd = 0x1234;

class FilePlayTest : public PluginTest {
 protected:
  // Points the port at the clip and its window and starts play; the
  // journal and the log lines of the start are consumed.
  void startFile(Port& port) {
    port.source->setLocalAddr(kClip, 0);
    port.render->setPlayWnd(kWnd, 0);
    ASSERT_EQ(14316u, port.source->readDataPacket(0));
    newCalls();
    log.clear();
  }
  // The adapter's log lines (not the loader's or the registry's).
  std::vector<std::string> filterLines() const {
    std::vector<std::string> lines;
    for (const QvLogRecord& r : log.records()) {
      if (r.file == kFilterFile) lines.push_back(r.message);
    }
    return lines;
  }
  // Expects the adapter to have logged exactly this line with this level
  // and code.
  void expectLine(int level, unsigned long code, const std::string& message) const {
    EXPECT_TRUE(log.has(level, code, kFilterFile, message))
        << "missing (" << level << ", " << code << ") " << message << "\nlogged:\n"
        << join(filterLines());
  }
  static std::string tag(const char* method, std::uint32_t port) {
    return std::string("[") + method + "] [PortID: " + std::to_string(port) + "] ";
  }
};

}  // namespace qvtest

#endif  // FILEPLAY_FIXTURE_H
