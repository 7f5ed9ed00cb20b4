// Bytes pushed in arbitrary splits through the reference library's live TS
// demuxer and PES assembly. Input: two bytes that seed the splits, then the
// stream.
//
// Checks: every PES handed out started in a whole packet that arrived, holds
// no more than arrived after that packet and only bytes of it, in order (a
// subsequence); each start packet gives at most one PES (per PID their
// offsets rise); all PES together hold no more than arrived; and the same
// bytes pushed whole give the same PES.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_splits.h"
#include "ref_ts_demux.h"

namespace {

using orva_ref::PesUnit;
using orva_ref::TsDemuxer;

bool sameUnit(const PesUnit& a, const PesUnit& b) {
  return a.pid == b.pid && a.payload == b.payload && a.pts == b.pts && a.dts == b.dts &&
         a.pos == b.pos && a.random_access == b.random_access && a.corrupt == b.corrupt &&
         a.early == b.early;
}

// True when `part` is a subsequence of [from, to).
bool inOrderWithin(const std::vector<std::uint8_t>& part, const std::uint8_t* from,
                   const std::uint8_t* to) {
  std::size_t matched = 0;
  for (const std::uint8_t* p = from; p < to && matched < part.size(); ++p) {
    if (*p == part[matched]) ++matched;
  }
  return matched == part.size();
}

void checkUnit(const TsDemuxer& demuxer, const PesUnit& unit, const std::uint8_t* stream,
               std::size_t arrived, std::map<int, std::uint64_t>& lastPos) {
  FUZZ_CHECK(unit.pos + 188 <= arrived);
  FUZZ_CHECK(!unit.payload.empty());
  FUZZ_CHECK(unit.payload.size() <= arrived - unit.pos - 4);
  FUZZ_CHECK(inOrderWithin(unit.payload, stream + unit.pos + 4, stream + arrived));
  bool known = false;
  for (const orva_ref::TsStream& s : demuxer.streams()) known = known || s.pid == unit.pid;
  FUZZ_CHECK(known);
  auto last = lastPos.find(unit.pid);
  FUZZ_CHECK(last == lastPos.end() || unit.pos > last->second);
  lastPos[unit.pid] = unit.pos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t* stream = data + 2;
  const std::size_t length = size - 2;

  std::vector<PesUnit> whole;
  {
    TsDemuxer demuxer;
    demuxer.Feed(stream, length);
    demuxer.Finish();
    PesUnit unit;
    while (demuxer.Pop(&unit)) whole.push_back(std::move(unit));
  }

  TsDemuxer demuxer;
  qvfuzz::Splits splits(data[0] | (std::uint32_t{data[1]} << 8), 16, 2000);
  std::map<int, std::uint64_t> lastPos;
  std::size_t fed = 0;
  std::size_t handedBytes = 0;
  std::size_t count = 0;
  auto popAll = [&] {
    PesUnit unit;
    while (demuxer.Pop(&unit)) {
      checkUnit(demuxer, unit, stream, fed, lastPos);
      handedBytes += unit.payload.size();
      FUZZ_CHECK(handedBytes <= fed);
      FUZZ_CHECK(count < whole.size() && sameUnit(unit, whole[count]));
      ++count;
    }
  };
  while (fed < length) {
    std::size_t piece = splits.piece();
    if (piece > length - fed) piece = length - fed;
    demuxer.Feed(stream + fed, piece);
    fed += piece;
    FUZZ_CHECK(demuxer.skipped_bytes() <= fed);
    popAll();
  }
  demuxer.Finish();
  popAll();
  FUZZ_CHECK(count == whole.size());
  return 0;
}
