#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "Platform/FakePowerState.h"
#include "Platform/PowerState.h"
#include "support/TempFolder.h"

namespace murmory::platform {
namespace {

using murmory::testing::TempFolder;

void write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text << "\n";
}

// One zone: temperature and trip points (type, temperature) in millidegrees.
void zone(const std::filesystem::path& root, int index, const std::string& temperature,
          std::vector<std::pair<std::string, std::string>> trips) {
  auto folder = root / ("thermal_zone" + std::to_string(index));
  write(folder / "temp", temperature);
  for (std::size_t i = 0; i < trips.size(); ++i) {
    write(folder / ("trip_point_" + std::to_string(i) + "_type"), trips[i].first);
    write(folder / ("trip_point_" + std::to_string(i) + "_temp"), trips[i].second);
  }
}

TEST(PowerState, ThermalStateFromTheHottestZone) {
  struct Case {
    const char* what;
    std::string temperature;
    std::vector<std::pair<std::string, std::string>> trips;
    ThermalState expected;
  };
  const Case cases[] = {
      {"below every trip", "45000", {{"passive", "80000"}, {"critical", "105000"}}, ThermalState::nominal},
      {"at a passive trip", "80000", {{"passive", "80000"}, {"critical", "105000"}}, ThermalState::serious},
      {"past a hot trip", "91000", {{"hot", "90000"}, {"critical", "105000"}}, ThermalState::serious},
      {"past the critical trip", "106000", {{"passive", "80000"}, {"critical", "105000"}}, ThermalState::critical},
      {"active trips only", "99000", {{"active", "50000"}}, ThermalState::nominal},
      {"unreadable temperature", "hot!", {{"critical", "1000"}}, ThermalState::nominal},
      {"disabled trip at 0", "5000", {{"critical", "0"}}, ThermalState::nominal},
  };
  for (const auto& c : cases) {
    TempFolder root;
    zone(root.path(), 0, c.temperature, c.trips);
    zone(root.path(), 1, "30000", {{"critical", "100000"}});
    EXPECT_EQ(LinuxPowerState(std::nullopt, root.path()).thermalState(), c.expected) << c.what;
  }
  EXPECT_EQ(LinuxPowerState(std::nullopt, "/nonexistent/thermal").thermalState(), ThermalState::nominal);
}

// A private bus with a stand-in power-profiles-daemon whose profile the test sets.
class PrivateBus {
 public:
  PrivateBus() {
    auto config = folder_.path() / "bus.conf";
    socket_ = folder_.path() / "bus";
    write(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                  "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                  "<busconfig><type>session</type><listen>unix:path=" + socket_.string() +
                  "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                  "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                  "<allow own=\"*\"/></policy></busconfig>");
    auto pidFile = folder_.path() / "pid";
    std::string command = "dbus-daemon --config-file=" + config.string() + " --fork --print-pid > " + pidFile.string();
    if (std::system(command.c_str()) != 0) return;
    std::ifstream(pidFile) >> pid_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(socket_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~PrivateBus() {
    stopService();
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  bool running() const { return pid_ > 0 && std::filesystem::exists(socket_); }
  std::string address() const { return "unix:path=" + socket_.string(); }

  // Serves ActiveProfile, as power-profiles-daemon names it, under `name` until stopped.
  void startService(const char* name, const char* path, std::string profile) {
    profile_ = std::move(profile);
    service_ = std::thread([this, name, path] {
      auto& ready = ready_;
      sd_bus* bus = nullptr;
      sd_bus_slot* slot = nullptr;
      if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address().c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
          sd_bus_start(bus) < 0 || sd_bus_add_object_vtable(bus, &slot, path, name, vtable, this) < 0 ||
          sd_bus_request_name(bus, name, 0) < 0) {
        ready = -1;
        sd_bus_unref(bus);
        return;
      }
      ready = 1;
      while (!stop_) {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        sd_bus_wait(bus, 20000);
      }
      sd_bus_slot_unref(slot);
      sd_bus_flush_close_unref(bus);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ready_ == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(ready_.load(), 1);
  }
  void setProfile(std::string profile) {
    std::lock_guard<std::mutex> guard(mutex_);
    profile_ = std::move(profile);
  }
  void stopService() {
    stop_ = true;
    if (service_.joinable()) service_.join();
  }

 private:
  static int getProfile(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                        sd_bus_error*) {
    auto* self = static_cast<PrivateBus*>(userdata);
    std::lock_guard<std::mutex> guard(self->mutex_);
    return sd_bus_message_append(reply, "s", self->profile_.c_str());
  }
  static constexpr sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("ActiveProfile", "s", getProfile, 0, 0),
      SD_BUS_VTABLE_END,
  };

  TempFolder folder_;
  std::filesystem::path socket_;
  int pid_ = 0;
  std::thread service_;
  std::atomic<bool> stop_{false};
  std::atomic<int> ready_{0};
  std::mutex mutex_;
  std::string profile_;
};

TEST(PowerState, LowPowerModeFollowsThePowerProfilesDaemon) {
  PrivateBus bus;
  ASSERT_TRUE(bus.running());
  LinuxPowerState state(bus.address(), "/nonexistent", "/nonexistent/profile");
  EXPECT_FALSE(state.isLowPowerModeEnabled());  // no daemon on the bus
  bus.startService("net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "balanced");
  EXPECT_FALSE(state.isLowPowerModeEnabled());
  bus.setProfile("power-saver");
  EXPECT_TRUE(state.isLowPowerModeEnabled());
  bus.setProfile("performance");
  EXPECT_FALSE(state.isLowPowerModeEnabled());
}

TEST(PowerState, NoBusReadsAsOff) {
  EXPECT_FALSE(LinuxPowerState("unix:path=/nonexistent/bus", "/nonexistent", "/nonexistent/profile").isLowPowerModeEnabled());
}

TEST(PowerState, WithoutTheDaemonTheFirmwareProfileTells) {
  TempFolder folder;
  const auto profile = folder.path() / "platform_profile";
  LinuxPowerState state("unix:path=/nonexistent/bus", "/nonexistent", profile);
  for (const auto& [text, low] : std::vector<std::pair<std::string, bool>>{{"low-power", true}, {"balanced", false}, {"quiet", false}}) {
    write(profile, text);
    EXPECT_EQ(state.isLowPowerModeEnabled(), low) << text;
  }
}

TEST(PowerState, TheDaemonOutranksTheFirmwareProfile) {
  PrivateBus bus;
  ASSERT_TRUE(bus.running());
  TempFolder folder;
  write(folder.path() / "platform_profile", "low-power");
  bus.startService("org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles", "balanced");
  EXPECT_FALSE(LinuxPowerState(bus.address(), "/nonexistent", folder.path() / "platform_profile").isLowPowerModeEnabled());
}

TEST(PowerState, FakeHoldsWhatTheTestSets) {
  FakePowerState fake;
  EXPECT_FALSE(fake.isLowPowerModeEnabled());
  fake.thermal = ThermalState::serious;
  EXPECT_EQ(fake.thermalState(), ThermalState::serious);
}

}  // namespace
}  // namespace murmory::platform
