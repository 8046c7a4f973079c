#include "relay/room_table.h"

#include <gtest/gtest.h>
#include <boost/asio/system_executor.hpp>

#include <mutex>
#include <thread>
#include <vector>

namespace qd::relay {
namespace {

// Records the text of every message handed to it.
class RecordingPeer : public Peer {
 public:
  boost::asio::any_io_executor executor() const override { return boost::asio::system_executor(); }
  void enqueue(Outgoing m) override {
    std::lock_guard lock(mu);
    seen.emplace_back(static_cast<const char*>(m.bytes.data()), m.bytes.size());
    m.complete({});
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

std::string status(const std::string& notice) {
  return notice.substr(11, notice.find('"', 11) - 11);
}

std::vector<std::string> statuses(RecordingPeer& p) {
  std::vector<std::string> out;
  for (auto& t : p.texts()) out.push_back(status(t));
  return out;
}

TEST(RoomTable, NoticeOrderUnderConcurrentJoinsAndExits) {
  // Many technicians join and leave one room at once. Whatever the interleaving, the
  // customer's notices alternate as the table changed: never a "left" that belongs to a
  // technician already replaced.
  RoomTable rooms;
  auto customer = std::make_shared<RecordingPeer>();
  auto entered = rooms.enterCustomer(customer, systemRandom);
  ASSERT_TRUE(entered);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        auto tech = std::make_shared<RecordingPeer>();
        ASSERT_TRUE(rooms.join(entered->code, tech, nullptr));
        rooms.techExit(entered->code, tech.get());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto seen = statuses(*customer);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "joined");
  for (std::size_t i = 1; i < seen.size(); ++i) {
    if (seen[i] == "left") {
      EXPECT_EQ(seen[i - 1], "joined") << "two lefts in a row at " << i;
    }
  }
}

TEST(RoomTable, CustomerExitTellsTechnicianAndFreesTheCode) {
  RoomTable rooms;
  auto customer = std::make_shared<RecordingPeer>();
  auto tech = std::make_shared<RecordingPeer>();
  auto entered = rooms.enterCustomer(customer, systemRandom);
  auto joined = rooms.join(entered->code, tech, nullptr);
  EXPECT_EQ(rooms.customerOf(joined), customer);
  rooms.customerExit(entered->code, entered->joined);
  EXPECT_EQ(statuses(*tech), std::vector<std::string>{"left"});
  EXPECT_FALSE(rooms.join(entered->code, tech, nullptr));
  EXPECT_FALSE(rooms.customerOf(joined));
  EXPECT_EQ(rooms.size(), 0u);
}

TEST(RoomTable, OkFollowsJoinedAndNeverLeft) {
  RoomTable rooms;
  auto customer = std::make_shared<RecordingPeer>();
  auto entered = rooms.enterCustomer(customer, systemRandom);
  ASSERT_TRUE(entered);

  // The usual course: joined to the customer, then ok to the technician.
  auto tech = std::make_shared<RecordingPeer>();
  auto joined = rooms.join(entered->code, tech, nullptr);
  ASSERT_TRUE(joined);
  EXPECT_TRUE(rooms.confirmJoin(joined, *tech));
  EXPECT_EQ(statuses(*tech), std::vector<std::string>{"ok"});

  // The customer leaves between the join and its confirmation: "left" is the last word.
  auto late = std::make_shared<RecordingPeer>();
  auto lateRoom = rooms.join(entered->code, late, nullptr);
  ASSERT_TRUE(lateRoom);
  rooms.customerExit(entered->code, entered->joined);
  EXPECT_FALSE(rooms.confirmJoin(lateRoom, *late));
  EXPECT_EQ(statuses(*late), std::vector<std::string>{"left"});
}

}  // namespace
}  // namespace qd::relay
