#include "Platform/Runtime/NetworkMonitor.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <vector>

using namespace murmory::platform;

TEST(FakeNetworkMonitor, TellsObserversOfChangesOnlyUntilTheyAreRemoved) {
  FakeNetworkMonitor monitor;
  EXPECT_EQ(monitor.currentStatus(), (NetworkStatus{true, false}));
  std::vector<NetworkStatus> seen;
  auto id = monitor.addObserver([&](NetworkStatus status) { seen.push_back(status); });
  monitor.setStatus({true, true});
  monitor.setStatus({true, true});  // unchanged: no call
  monitor.setStatus({false, false});
  monitor.removeObserver(id);
  monitor.setStatus({true, false});
  EXPECT_EQ(seen, (std::vector<NetworkStatus>{{true, true}, {false, false}}));
  EXPECT_EQ(monitor.currentStatus(), (NetworkStatus{true, false}));
}

TEST(GioNetworkMonitor, ReportsWhatTheSystemSaysAndStopsRepeatedly) {
  // Whatever this machine's network is, the monitor reports what GIO itself says from the moment it
  // is made, and shuts down cleanly, also when destroyed right after it started.
  for (int i = 0; i < 3; ++i) {
    auto monitor = makeGioNetworkMonitor();
    auto id = monitor->addObserver([](NetworkStatus) {});
    GNetworkMonitor* system = g_network_monitor_get_default();
    const NetworkStatus said{g_network_monitor_get_network_available(system) != FALSE,
                             g_network_monitor_get_network_metered(system) != FALSE};
    EXPECT_EQ(monitor->currentStatus(), said) << "start " << i;
    monitor->removeObserver(id);
  }
}
