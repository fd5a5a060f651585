// Every library of the process reaches the same main context, worker pool, notification centre,
// settings and log sink, and that one copy lives in the Platform library: a library carrying its
// own copy of Platform would hold these objects in its own data.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "App/AppAnchor.h"
#include "Database/DatabaseLibrary.h"
#include "Intelligence/IntelligenceLibrary.h"
#include "Sonvelt/SonveltLibrary.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

namespace murmory {
namespace {

std::string sharedObjectHolding(const void* address) {
  Dl_info info{};
  if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "<none>";
  return std::filesystem::path(info.dli_fname).filename().string();
}

TEST(ProcessWideObjects, EveryLibraryReachesPlatformsOneCopy) {
  testing::TempFolder home;
  testing::ScopedEnv config("XDG_CONFIG_HOME", (home / "config").string());

  const platform::ProcessWideObjects platformView = platform::gatherProcessWideObjects();
  const struct {
    const char* library;
    platform::ProcessWideObjects seen;
  } views[] = {
      {"Database", db::processWideObjects()},
      {"Sonvelt", sonvelt::processWideObjects()},
      {"Intelligence", ai::processWideObjects()},
      {"App", app::processWideObjects()},
  };
  for (const auto& view : views) {
    EXPECT_EQ(view.seen.mainContext, platformView.mainContext) << view.library;
    EXPECT_EQ(view.seen.workerPool, platformView.workerPool) << view.library;
    EXPECT_EQ(view.seen.notificationCenter, platformView.notificationCenter) << view.library;
    EXPECT_EQ(view.seen.userDefaults, platformView.userDefaults) << view.library;
    EXPECT_EQ(view.seen.logSink, platformView.logSink) << view.library;
  }
  for (const void* object : {platformView.mainContext, platformView.workerPool, platformView.notificationCenter,
                             platformView.userDefaults, platformView.logSink}) {
    EXPECT_EQ(sharedObjectHolding(object), "libPlatform.so");
  }
}

}  // namespace
}  // namespace murmory
