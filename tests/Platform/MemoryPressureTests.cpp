#include <gtest/gtest.h>

#include <fstream>

#include "Platform/MemoryPressure.h"
#include "support/TempFolder.h"

namespace murmory::platform {
namespace {

using Level = MemoryPressureLevel;

void write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(MemoryPressure, ReadsTheKernelsStallFiguresAndTheAvailableShare) {
  testing::TempFolder root;
  write(root.path() / "pressure" / "memory",
        "some avg10=12.50 avg60=3.00 avg300=1.00 total=123\nfull avg10=0.75 avg60=0.10 avg300=0.00 total=45\n");
  write(root.path() / "meminfo", "MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    4000000 kB\n");
  EXPECT_EQ(readMemory(root.path()), (MemoryReading{12.5, 0.75, 0.25}));
  EXPECT_EQ(readMemory(root.path() / "absent"), MemoryReading{});
}

TEST(MemoryPressure, LevelsRiseAtTheirThresholdsAndFallOnlyBelowHalf) {
  struct Step {
    MemoryReading reading;
    Level level;
  };
  const Step steps[] = {
      {{}, Level::normal},                     // nothing readable: no pressure
      {{9.9, 0, 0.5}, Level::normal},
      {{10, 0, 0.5}, Level::warning},
      {{6, 0, 0.5}, Level::warning},           // not yet below half
      {{4.9, 2.4, 0.19}, Level::warning},      // available still under 20 %
      {{4.9, 2.4, 0.2}, Level::normal},
      {{0, 0, 0.099}, Level::warning},
      {{0, 5, 0.5}, Level::critical},
      {{0, 0, 0.049}, Level::critical},
      {{11, 0, 0.5}, Level::warning},          // critical eases to warning
      {{1, 1, 0.9}, Level::normal},
  };
  MemoryPressureGauge gauge;
  for (const auto& s : steps)
    EXPECT_EQ(gauge.update(s.reading), s.level) << s.reading.someAvg10.value_or(-1) << " " << s.reading.fullAvg10.value_or(-1)
                                                << " " << s.reading.availableShare.value_or(-1);
}

}  // namespace
}  // namespace murmory::platform
