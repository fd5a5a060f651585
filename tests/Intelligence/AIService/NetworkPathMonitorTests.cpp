// The network path follows the platform monitor's reports.
#include "Intelligence/FrameSearch/NetworkPathMonitor.h"

#include <gtest/gtest.h>

namespace murmory::ai {
namespace {

TEST(NetworkPathMonitorTest, FollowsTheMonitor) {
  auto fake = std::make_shared<platform::FakeNetworkMonitor>(platform::NetworkStatus{true, true});
  NetworkPathMonitor monitor(fake);
  auto first = monitor.latest();
  EXPECT_TRUE(first.isSatisfied);
  EXPECT_TRUE(first.isMetered());
  EXPECT_FALSE(first.isConstrained);
  fake->setStatus({false, false});
  EXPECT_EQ(monitor.latest(), (NetworkPathInfo{false, false, false}));
  asio::io_context context;
  auto path = asio::co_spawn(context, monitor.currentPath(), asio::use_future);
  context.run();
  EXPECT_FALSE(path.get().isSatisfied);
}

}  // namespace
}  // namespace murmory::ai
