// What scripts/test installs must be there when it runs the tests: a missing one fails there.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/Installed.h"
#include "support/ScopedEnv.h"

namespace {

void needsAMissingTool() { MURMORY_REQUIRE_INSTALLED(false, "a-missing-tool"); }

TEST(InstalledRequirement, UnderScriptsTestAMissingPackageFailsTheTest) {
  murmory::testing::ScopedEnv required("MURMORY_TESTS_REQUIRE_INSTALLED", "1");
  EXPECT_FATAL_FAILURE(needsAMissingTool(), "a-missing-tool is missing; scripts/install-deps installs it");
}

TEST(InstalledRequirement, OnlyASetVariableRequiresIt) {
  for (const char* value : {"1", "yes"}) {
    murmory::testing::ScopedEnv set("MURMORY_TESTS_REQUIRE_INSTALLED", value);
    EXPECT_TRUE(murmory::testing::installationRequired()) << value;
  }
  for (const char* value : {static_cast<const char*>(nullptr), "", "0"}) {
    murmory::testing::ScopedEnv unset("MURMORY_TESTS_REQUIRE_INSTALLED", value);
    EXPECT_FALSE(murmory::testing::installationRequired()) << (value ? value : "unset");
  }
}

}  // namespace
