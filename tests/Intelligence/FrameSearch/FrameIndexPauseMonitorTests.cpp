// The pause monitor: changes of low power, heat and memory pressure, reported once each.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "Intelligence/FrameSearch/FrameIndexPauseMonitor.h"
#include "support/Eventually.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

using Change = FrameIndexPauseMonitor::Change;
using Reason = FrameIndexPauseReason;
using Thermal = platform::ThermalState;
using Memory = FrameIndexPauseMonitor::MemoryPressure;

// Readers the test sets, and sources it fires by hand.
struct Fake {
  std::atomic<bool> lowPower{false};
  std::atomic<Thermal> thermal{Thermal::nominal};
  std::function<void()> power;
  std::function<void(Memory)> memory;
  int stopped = 0;
  FrameIndexPauseMonitor::Readers readers() {
    FrameIndexPauseMonitor::Readers r;
    r.isLowPowerModeEnabled = [this] { return lowPower.load(); };
    r.thermalState = [this] { return thermal.load(); };
    r.watchPowerState = [this](std::function<void()> h) {
      power = std::move(h);
      return [this] { ++stopped; };
    };
    r.makeMemoryPressureSource = [this](std::function<void(Memory)> h) {
      memory = std::move(h);
      return [this] { ++stopped; };
    };
    return r;
  }
};

std::vector<Change> drain(FrameIndexPauseMonitor& monitor) {
  std::vector<Change> out;
  while (auto c = monitor.changes()->tryReceive()) out.push_back(*c);
  return out;
}

TEST(FrameIndexPauseMonitor, ReportsEachConditionWhenItBeginsAndEnds) {
  Fake fake;
  fake.lowPower = true;
  auto monitor = FrameIndexPauseMonitor::make(fake.readers());
  monitor->start();
  EXPECT_EQ(drain(*monitor), (std::vector<Change>{{Reason::lowPowerMode, true}}));
  fake.power();
  EXPECT_TRUE(drain(*monitor).empty());
  fake.lowPower = false;
  fake.power();
  EXPECT_EQ(drain(*monitor), (std::vector<Change>{{Reason::lowPowerMode, false}}));
  struct Step {
    Thermal state;
    std::vector<Change> changes;
  };
  for (const auto& s : {Step{Thermal::fair, {}}, Step{Thermal::serious, {{Reason::thermal, true}}}, Step{Thermal::critical, {}},
                        Step{Thermal::fair, {{Reason::thermal, false}}}}) {
    fake.thermal = s.state;
    fake.power();
    EXPECT_EQ(drain(*monitor), s.changes);
  }
  struct MemoryStep {
    Memory level;
    std::vector<Change> changes;
  };
  for (const auto& s : {MemoryStep{Memory::warning, {{Reason::memoryPressure, true}}}, MemoryStep{Memory::critical, {}},
                        MemoryStep{Memory::normal, {{Reason::memoryPressure, false}}}, MemoryStep{Memory::normal, {}}}) {
    fake.memory(s.level);
    EXPECT_EQ(drain(*monitor), s.changes);
  }
  monitor->stop();
  EXPECT_EQ(fake.stopped, 2);
  fake.lowPower = true;
  fake.power();  // after stop: nothing
  EXPECT_TRUE(drain(*monitor).empty());
  EXPECT_TRUE(monitor->changes()->isClosed());
  monitor->stop();
  EXPECT_EQ(fake.stopped, 2);
}

TEST(FrameIndexPauseMonitor, StoppedBeforeItStartsItWatchesNothing) {
  Fake fake;
  fake.lowPower = true;
  auto monitor = FrameIndexPauseMonitor::make(fake.readers());
  monitor->stop();
  EXPECT_TRUE(monitor->changes()->isClosed());
  monitor->start();
  EXPECT_FALSE(fake.power);
  EXPECT_TRUE(drain(*monitor).empty());
}

TEST(FrameIndexPauseMonitor, TheSystemReadersFollowTheMachinesFiles) {
  testing::TempFolder root;
  auto write = [](const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  };
  write(root.path() / "thermal" / "thermal_zone0" / "temp", "95000");
  write(root.path() / "thermal" / "thermal_zone0" / "trip_point_0_type", "passive");
  write(root.path() / "thermal" / "thermal_zone0" / "trip_point_0_temp", "90000");
  write(root.path() / "platform_profile", "low-power");
  write(root.path() / "proc" / "pressure" / "memory", "some avg10=20.00 avg60=0 avg300=0 total=1\nfull avg10=0.00 avg60=0 avg300=0 total=0\n");
  write(root.path() / "proc" / "meminfo", "MemTotal: 1000 kB\nMemAvailable: 900 kB\n");
  auto power = std::make_shared<platform::LinuxPowerState>("unix:path=/nonexistent/bus", root.path() / "thermal",
                                                           root.path() / "platform_profile");
  auto monitor = FrameIndexPauseMonitor::make(FrameIndexPauseMonitor::systemReaders(power, root.path() / "proc"));
  // Nothing readable: cool and no pressure, once its memory has been read (the power is read as it
  // starts). Started beside the other, so that both wait for their first memory reading together.
  auto unreadable = FrameIndexPauseMonitor::systemReaders(
      std::make_shared<platform::LinuxPowerState>("unix:path=/nonexistent/bus", "/nonexistent", "/nonexistent"), "/nonexistent");
  auto memoryReadings = std::make_shared<std::atomic<int>>(0);
  unreadable.makeMemoryPressureSource = [make = unreadable.makeMemoryPressureSource,
                                         memoryReadings](std::function<void(Memory)> handler) {
    return make([handler, memoryReadings](Memory level) {
      handler(level);
      ++*memoryReadings;
    });
  };
  auto cool = FrameIndexPauseMonitor::make(std::move(unreadable));
  monitor->start();
  cool->start();
  std::set<Reason> active;
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& c : drain(*monitor)) c.active ? (void)active.insert(c.reason) : (void)active.erase(c.reason);
    return active == std::set<Reason>{Reason::lowPowerMode, Reason::thermal, Reason::memoryPressure};
  }));
  monitor->stop();
  ASSERT_TRUE(testing::eventually([&] { return memoryReadings->load() >= 1; }));
  EXPECT_TRUE(drain(*cool).empty());
  cool->stop();
}

}  // namespace
}  // namespace murmory::ai
