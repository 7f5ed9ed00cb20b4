// The adapter's processor list on its own: each processor at most once, in
// the order added, every one fed even when one fails or throws.
#include "proc_data_list.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Notes every packet it gets in a shared log; answers `result` or throws.
class Probe : public CIProcData<CPacketData> {
 public:
  Probe(std::string name, std::vector<std::string>& log, std::uint32_t result = 0,
        bool throws = false)
      : m_name(std::move(name)), m_log(log), m_result(result), m_throws(throws) {}
  std::uint32_t initProcData() override { return 0; }
  std::uint32_t procData(const CPacketData& packet) override {
    m_log.push_back(m_name + ":" + std::to_string(packet.m_length));
    if (m_throws) throw std::runtime_error("processor failed");
    return m_result;
  }
  void releaseProcData() override {}

 private:
  std::string m_name;
  std::vector<std::string>& m_log;
  std::uint32_t m_result;
  bool m_throws;
};

const unsigned char kBytes[8] = {1};
CPacketData packet(std::uint32_t length) { return CPacketData(kBytes, length); }
using Log = std::vector<std::string>;

TEST(ProcDataList, EmptyListFeedsNothing) {
  CProcDataList list;
  list.procData(packet(1));  // must simply return
  Log log;
  Probe a("a", log);
  list.remove(&a);  // not listed: nothing happens
  list.procData(packet(2));
  EXPECT_TRUE(log.empty());
}

TEST(ProcDataList, ProcessorAddedTwiceGetsEachPacketOnce) {
  Log log;
  Probe a("a", log);
  CProcDataList list;
  list.add(&a);
  list.add(&a);
  list.procData(packet(5));
  EXPECT_EQ(Log({"a:5"}), log);
  list.remove(&a);
  list.procData(packet(6));
  EXPECT_EQ(Log({"a:5"}), log) << "one remove takes it out completely";
}

TEST(ProcDataList, ProcessorsRunInTheOrderAddedAndRemoveKeepsTheOthersOrder) {
  Log log;
  Probe a("a", log), b("b", log), c("c", log), d("d", log);
  CProcDataList list;
  list.add(&a);
  list.add(&b);
  list.add(&c);
  list.procData(packet(1));
  list.remove(&b);
  list.remove(&d);  // never listed
  list.add(&d);
  list.procData(packet(2));
  EXPECT_EQ(Log({"a:1", "b:1", "c:1", "a:2", "c:2", "d:2"}), log);
}

TEST(ProcDataList, FailingProcessorDoesNotStopTheWalk) {
  Log log;
  Probe failing("failing", log, 14613), next("next", log);
  CProcDataList list;
  list.add(&failing);
  list.add(&next);
  list.procData(packet(3));
  EXPECT_EQ(Log({"failing:3", "next:3"}), log);
}

TEST(ProcDataList, ThrowingProcessorLeavesTheListUsable) {
  Log log;
  Probe throwing("throwing", log, 0, true);
  CProcDataList list;
  list.add(&throwing);
  EXPECT_THROW(list.procData(packet(4)), std::runtime_error);
  // The mutex was released on the way out; a held one would hang here.
  list.remove(&throwing);
  list.procData(packet(5));
  EXPECT_EQ(Log({"throwing:4"}), log);
}

}  // namespace
