#include "server/common/arrivals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace yav::server {
namespace {

TEST(ArrivalsTest, AnArrivalBeforeArmingIsKeptAndEachWakeUpNeedsARearm) {
  Arrivals arrivals(10, 10);
  auto w = arrivals.subscribe("box-a", "token");
  ASSERT_TRUE(w);
  int wakes = 0;
  // Between reading the list and arming: not lost, the arm fires at once.
  arrivals.arrived({"box-a"});
  w->arm([&] { ++wakes; });
  EXPECT_EQ(wakes, 1);
  // Armed again: another mailbox's mail does not wake it, its own does once.
  w->arm([&] { ++wakes; });
  arrivals.arrived({"box-b"});
  EXPECT_EQ(wakes, 1);
  arrivals.arrived({"box-a", "box-a"});
  EXPECT_EQ(wakes, 2);
  arrivals.arrived({"box-a"});  // not armed: kept for the next arm
  EXPECT_EQ(wakes, 2);
  w->arm([&] { ++wakes; });
  EXPECT_EQ(wakes, 3);
  // After lost notifications every waiter looks again.
  w->arm([&] { ++wakes; });
  arrivals.wakeAll();
  EXPECT_EQ(wakes, 4);
}

TEST(ArrivalsTest, BoundsPerOwnerAndInAllFreeTheirPlaceWithTheWaiter) {
  Arrivals arrivals(3, 2);
  auto a1 = arrivals.subscribe("box", "a");
  auto a2 = arrivals.subscribe("box", "a");
  EXPECT_FALSE(arrivals.subscribe("box", "a"));  // a's two places are taken
  auto b1 = arrivals.subscribe("other", "b");
  EXPECT_FALSE(arrivals.subscribe("other", "b"));  // three in all
  EXPECT_EQ(arrivals.waiting(), 3u);
  a1.reset();
  EXPECT_EQ(arrivals.waiting(), 2u);
  auto again = arrivals.subscribe("box", "a");
  EXPECT_TRUE(again);
  // A waiter gone before the arrival is simply not called.
  int wakes = 0;
  again->arm([&] { ++wakes; });
  again.reset();
  arrivals.arrived({"box"});
  EXPECT_EQ(wakes, 0);
}

TEST(ArrivalsTest, ConcurrentArrivalsAndSubscriptionsLoseNoWakeUp) {
  // Each round: subscribe, a writer reports meanwhile, then arm; the arm
  // must be called whichever came first.
  Arrivals arrivals(100, 100);
  for (int round = 0; round < 200; ++round) {
    auto w = arrivals.subscribe("box", "t");
    std::atomic<int> wakes{0};
    std::thread writer([&] { arrivals.arrived({"box"}); });
    w->arm([&] { ++wakes; });
    writer.join();
    EXPECT_EQ(wakes.load(), 1) << round;
  }
}

}  // namespace
}  // namespace yav::server
