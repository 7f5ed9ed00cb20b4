// Arbitrary packet sequences through onceParse into the reference playback
// library. The input is a flags byte, then packets, each a 16-bit
// little-endian length followed by that many bytes (the last one may be
// short). Each input plays on a fresh port, deleted at the end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_host.h"
#include "reliability_support.h"

namespace {

const std::uint32_t kPort = 1;
std::uint64_t g_outputs = 0;

void onOutput(std::uint32_t channel, const unsigned char* data, std::uint32_t length, std::uint32_t,
              std::int32_t, std::int32_t) {
  FUZZ_CHECK(channel == kPort && data != nullptr && length > 0);
  ++g_outputs;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One packet binds the reference library before the exit handler is
  // registered.
  {
    qvtest::Port port(qvfuzz::module(), kPort, "reference");
    port.as<CISetTempletFilterInfo>()->setTempletFilterInfo(
        qvtest::templet("reference", "liborva_reference.so"));
    const unsigned char packet[188] = {0x47};
    std::int32_t out = 0;
    port.splitter->onceParse(CPacketData(packet, sizeof packet), &out, 0);
  }
  qvrel::pinMediaLibraries();
  qvfuzz::unloadAtExit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  qvtest::PluginModule& m = qvfuzz::module();
  const std::uint8_t flags = data[0];
  {
    qvtest::Port port(m, kPort, "reference");
    port.as<CISetTempletFilterInfo>()->setTempletFilterInfo(
        qvtest::templet("reference", "liborva_reference.so"));
    port.render->setPlayWnd(0, 0);
    if (flags & 1) port.as<CISourceMediaOutput>()->setInputDataEnabled(0);
    if (flags & 2) {
      FUZZ_CHECK(port.as<CISourceMediaOutput>()->setOutputSourceMedia(&onOutput, 0, 0) == 0);
    }
    if (flags & 4) {
      std::string suffix;
      FUZZ_CHECK(port.as<CILocalRecord>()->startLocalRecord(0, "/nonexistent_qv_fuzz/r.ts", 0, 0,
                                                            suffix) == 0);
    }
    std::size_t at = 1;
    while (at + 2 <= size) {
      std::size_t length = data[at] | (static_cast<std::size_t>(data[at + 1]) << 8);
      at += 2;
      if (length > size - at) length = size - at;
      std::int32_t out = -1;
      // The bytes live in the fuzzer's buffer only for this call, as a
      // host's packet lives for its call.
      const std::uint32_t r = port.splitter->onceParse(
          CPacketData(length != 0 ? data + at : nullptr, static_cast<std::uint32_t>(length)), &out,
          0);
      FUZZ_CHECK(out == 0);
      FUZZ_CHECK(r == 14607 || r == 14604 || r == 1);
      if (length == 0) FUZZ_CHECK(r == 14604);
      at += length;
    }
    if (flags & 8) {
      std::string pos;
      port.as<CIMediaOperate>()->getPlayPos(pos);
      std::uint32_t lost = 0, total = 0;
      port.as<CIGetSplitterInfo>()->getLostPacketRate(&lost, &total);
    }
    FUZZ_CHECK(port.release() == 0);
  }
  FUZZ_CHECK(m.getMediaOperateInstance(kPort) == nullptr);
  return 0;
}
