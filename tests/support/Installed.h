#pragma once
// Tests that need what scripts/install-deps installs (a program, a speech model, the MCP SDK, the
// tiny models ctest writes first) go through MURMORY_REQUIRE_INSTALLED. Run by hand without it, the
// test is skipped and says what is missing. Under scripts/test, which installs everything first and
// so under CI (.ci/run runs scripts/test), it fails instead: scripts/test sets
// MURMORY_TESTS_REQUIRE_INSTALLED=1, and a broken install step can then not pass green.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace murmory::testing {

inline bool installationRequired() {
  const char* value = std::getenv("MURMORY_TESTS_REQUIRE_INSTALLED");
  return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
}

}  // namespace murmory::testing

// Use in a test body or SetUp(): returns from it when `installed` is false.
#define MURMORY_REQUIRE_INSTALLED(installed, what)                                     \
  do {                                                                                 \
    if (!(installed)) {                                                                \
      if (::murmory::testing::installationRequired()) {                                \
        FAIL() << what << " is missing; scripts/install-deps installs it";             \
      }                                                                                \
      GTEST_SKIP() << what << " is missing; scripts/install-deps installs it";         \
    }                                                                                  \
  } while (false)
