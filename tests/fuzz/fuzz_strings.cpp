// Host strings through the operations that parse or pass them on, against
// the scripted library. The first byte picks the operation, the rest is the
// text:
//   0  a seek value for jumpByTime on a playing file of known length;
//   1  a picture path (below a scratch directory) for snatchOnce;
//   2  a record path for startLocalRecord, started by the next packet;
//   3  templet fields tag\0base\0dll (base below the test tree) and a start;
//   4  a file path for setLocalAddr and the start of file play.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_host.h"
#include "orva_sys.h"

namespace {

const std::uint32_t kPort = 4294967295u;
const unsigned char kPacket[188] = {0x47};

qvtest::Scripted& scripted() {
  static qvtest::Scripted* library = [] {
    qvfuzz::module();
    return new qvtest::Scripted("scripted");
  }();
  return *library;
}

const std::string& scratch() {
  static const std::string dir = [] {
    std::string d =
        (std::filesystem::temp_directory_path() / ("qv_fuzz_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

std::string lastCall() {
  const std::vector<std::string> all = scripted().journal();
  return all.empty() ? std::string() : all.back();
}

std::uint32_t feed(qvtest::Port& port) {
  std::int32_t out = -1;
  const std::uint32_t r = port.splitter->onceParse(CPacketData(kPacket, sizeof kPacket), &out, 0);
  FUZZ_CHECK(out == 0);
  return r;
}

void seek(qvtest::Port& port, const std::string& text) {
  scripted().setResult("GetTotalTime", 1000);
  scripted().setResult("GetPlayTime", 10);
  port.source->setLocalAddr("/media/clip.mp4", 0);
  FUZZ_CHECK(port.source->readDataPacket(0) == 14316);
  std::string pos;
  FUZZ_CHECK(port.as<CIMediaOperate>()->getPlayPos(pos) == 0 && pos == "1");
  FUZZ_CHECK(port.as<CIMediaOperate>()->jumpByTime(text) == 0);
  const std::string call = lastCall();
  FUZZ_CHECK(call.rfind("SetPlayTime(0,", 0) == 0);
  const long time = std::atol(call.c_str() + 14);
  FUZZ_CHECK(time >= 0 && time <= 1000 && time % 10 == 0);
}

void picture(qvtest::Port& port, const std::string& text, std::uint8_t format) {
  FUZZ_CHECK(feed(port) == 14607);
  const std::string path = scratch() + "/" + qvfuzz::confined(text);
  const std::uint32_t r =
      port.as<CISnatchPicture>()->snatchOnce(path, static_cast<tagPictureFormat>(format % 3));
  FUZZ_CHECK(r == 0 || r == 10421 || r == 14501 || r == 14954);
  // The library gets the path as zero-terminated text.
  const std::string sent = path.substr(0, path.find('\0'));
  // The journal keeps the first 1023 characters of a line.
  const std::string wanted = "Snatch(0," + sent + "," + std::to_string(format % 3) + ")";
  if (r == 0) FUZZ_CHECK(lastCall() == wanted.substr(0, 1023));
}

void record(qvtest::Port& port, const std::string& text, std::uint8_t addSuffix) {
  std::string suffix = "unset";
  FUZZ_CHECK(port.as<CILocalRecord>()->startLocalRecord(0, text, 0, addSuffix & 1, suffix) == 0);
  FUZZ_CHECK(suffix == ((addSuffix & 1) ? ".scripted" : ""));
  FUZZ_CHECK(feed(port) == 14607);
  const std::vector<std::string> all = scripted().journal();
  bool started = false;
  const std::string wanted = ("StartRecord(0," + text + suffix + ")").substr(0, 1023);
  for (const std::string& line : all) started = started || line == wanted;
  // A path with a zero byte reaches the library cut at that byte.
  FUZZ_CHECK(started || text.find('\0') != std::string::npos);
  port.as<CILocalRecord>()->stopLocalRecord();
}

void templetFields(qvtest::Port& port, const std::string& text) {
  std::vector<std::string> parts(3);
  std::size_t part = 0;
  for (char c : text) {
    if (c == '\0' && part < 2) {
      ++part;
    } else {
      parts[part] += c;
    }
  }
  CTempletFilterInfo info = qvtest::templet("scripted");
  info.decoderTag = qvfuzz::confined(parts[0]);
  info.basePath = qvtest::testRoot() + qvfuzz::confined(parts[1]);
  info.dllName = qvfuzz::confined(parts[2]);
  port.as<CISetTempletFilterInfo>()->setTempletFilterInfo(info);
  const std::uint32_t r = feed(port);
  FUZZ_CHECK(r == 14607 || r == 14308 || r == 14604 || r == 1);
}

void filePath(qvtest::Port& port, const std::string& text) {
  port.source->setLocalAddr(text, 0);
  const std::uint32_t r = port.source->readDataPacket(0);
  FUZZ_CHECK(r == 14316);
}

void noSleep(unsigned) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scripted();
  ORVA_setSleepHook(&noSleep);
  qvfuzz::unloadAtExit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static unsigned runs = 0;
  if (++runs % 512 == 0) {
    // Picture directories pile up; start the scratch area over now and then.
    std::error_code ignored;
    std::filesystem::remove_all(scratch(), ignored);
    std::filesystem::create_directories(scratch(), ignored);
  }
  scripted().reset();
  const std::uint8_t op = data[0] % 5;
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  {
    qvtest::Port port(qvfuzz::module(), kPort);
    switch (op) {
      case 0:
        seek(port, text);
        break;
      case 1:
        picture(port, text, data[1]);
        break;
      case 2:
        record(port, text, data[1]);
        break;
      case 3:
        templetFields(port, text);
        break;
      default:
        filePath(port, text);
        break;
    }
    FUZZ_CHECK(port.release() == 0);
  }
  FUZZ_CHECK(qvfuzz::module().getMediaOperateInstance(kPort) == nullptr);
  return 0;
}
