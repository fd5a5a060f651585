#include "Platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace murmory::platform;

namespace {

class NotificationCenterTest : public ::testing::Test {
 protected:
  void deliver() {
    context_.run();
    context_.restart();
  }

  asio::io_context context_;
  NotificationCenter center_{context_.get_executor()};
};

TEST_F(NotificationCenterTest, DeliversByNameAndEmptyNameObservesEverything) {
  std::vector<std::string> saved, deleted, all;
  auto a = center_.addObserver("Murmory.recordingDidSave", [&](const Notification& n) { saved.push_back(n.name); });
  auto b = center_.addObserver("Murmory.recordingDidDelete", [&](const Notification& n) { deleted.push_back(n.name); });
  auto c = center_.addObserver("", [&](const Notification& n) { all.push_back(n.name); });

  center_.post("Murmory.recordingDidSave");
  center_.post("Murmory.other");
  // Delivery is queued on the executor, never run inside post().
  EXPECT_TRUE(saved.empty());
  EXPECT_TRUE(all.empty());
  deliver();

  EXPECT_EQ(saved, std::vector<std::string>{"Murmory.recordingDidSave"});
  EXPECT_TRUE(deleted.empty());
  EXPECT_EQ(all, (std::vector<std::string>{"Murmory.recordingDidSave", "Murmory.other"}));
}

TEST_F(NotificationCenterTest, UserInfoReadsOnlyTheTypeThatWasStored) {
  std::optional<Notification> received;
  auto token = center_.addObserver("n", [&](const Notification& n) { received = n; });
  center_.post("n", {{"recordingId", std::int64_t{42}},
                     {"active", true},
                     {"title", std::string("Weekly")},
                     {"file", std::filesystem::path("/tmp/a.m4a")}});
  deliver();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->integer("recordingId"), 42);
  EXPECT_EQ(received->boolean("active"), true);
  EXPECT_EQ(received->text("title"), "Weekly");
  EXPECT_EQ(received->path("file"), std::filesystem::path("/tmp/a.m4a"));
  EXPECT_EQ(received->integer("title"), std::nullopt);
  EXPECT_EQ(received->text("file"), std::nullopt);
  EXPECT_EQ(received->boolean("missing"), std::nullopt);
}

TEST_F(NotificationCenterTest, ObserverRemovedBeforeAQueuedDeliveryIsNotCalled) {
  int calls = 0;
  auto token = center_.addObserver("n", [&](const Notification&) { ++calls; });
  center_.post("n");
  token.reset();
  deliver();
  EXPECT_EQ(calls, 0);

  // An observer added after the post does not get that notification either.
  center_.post("n");
  auto late = center_.addObserver("n", [&](const Notification&) { ++calls; });
  deliver();
  EXPECT_EQ(calls, 0);
}

TEST_F(NotificationCenterTest, ObserversMayAddAndRemoveObserversDuringDelivery) {
  std::vector<std::string> calls;
  ObserverToken second, added, first;
  first = center_.addObserver("n", [&](const Notification&) {
    calls.push_back("first");
    second.reset();  // removed before its own delivery of this notification runs
    added = center_.addObserver("n", [&](const Notification&) { calls.push_back("added"); });
    first.reset();   // removing itself while it runs
  });
  second = center_.addObserver("n", [&](const Notification&) { calls.push_back("second"); });
  center_.post("n");
  deliver();
  EXPECT_EQ(calls, std::vector<std::string>{"first"});

  center_.post("n");
  deliver();
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "added"}));
}

TEST_F(NotificationCenterTest, AFailingObserverDoesNotStopTheOthers) {
  int calls = 0;
  auto bad = center_.addObserver("n", [](const Notification&) { throw std::runtime_error("observer bug"); });
  auto good = center_.addObserver("n", [&](const Notification&) { ++calls; });
  center_.post("n");
  EXPECT_NO_THROW(deliver());
  EXPECT_EQ(calls, 1);
}

TEST(NotificationCenterThreads, PostingFromManyThreadsDeliversEachOnceAndOneAtATime) {
  asio::thread_pool delivery(4);
  NotificationCenter center(delivery.get_executor());
  std::atomic<int> inside{0}, overlapped{0}, delivered{0};
  auto token = center.addObserver("tick", [&](const Notification&) {
    if (inside.fetch_add(1) != 0) ++overlapped;
    ++delivered;
    inside.fetch_sub(1);
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < 8; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) center.post("tick");
    });
  }
  for (auto& p : posters) p.join();
  delivery.join();
  EXPECT_EQ(delivered, 8 * 500);
  EXPECT_EQ(overlapped, 0);
}

TEST(NotificationCenterLifetime, TokenMayOutliveItsCenter) {
  asio::io_context context;
  ObserverToken token;
  {
    NotificationCenter center(context.get_executor());
    token = center.addObserver("n", [](const Notification&) {});
  }
  EXPECT_NO_THROW(token.reset());
}

}  // namespace
