#include "Platform/RandomId.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace murmory::platform;

namespace {

bool isHexDigit(char c, bool upper) {
  return (c >= '0' && c <= '9') || (upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f'));
}

}  // namespace

TEST(RandomId, UUIDsAreVersionFourUpperCaseAndNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = randomUUID();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t p = 0; p < id.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        ASSERT_EQ(id[p], '-') << id;
      } else {
        ASSERT_TRUE(isHexDigit(id[p], true)) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(RandomId, HexHasTwoLowerCaseDigitsABytes) {
  for (std::size_t bytes : {0u, 1u, 8u, 33u}) {
    const std::string hex = randomHex(bytes);
    ASSERT_EQ(hex.size(), 2 * bytes);
    for (char c : hex) EXPECT_TRUE(isHexDigit(c, false)) << hex;
  }
  EXPECT_NE(randomHex(16), randomHex(16));
}
