#include <gtest/gtest.h>

#include "Intelligence/CloudSignInLink.h"

namespace murmory::ai {
namespace {

TEST(CloudSignInLinkTest, ParsesOnlyTheExactForm) {
  EXPECT_EQ(CloudSignInLink::parse("murmory://cloud/sign-in?email=jane%40example.com&code=123456"),
            (CloudSignInLink{"jane@example.com", "123456"}));
  EXPECT_EQ(CloudSignInLink::parse("murmory://cloud/sign-in?code=000001&email=a@b.c"), (CloudSignInLink{"a@b.c", "000001"}));
  for (const char* url : {
           "murmory://cloud/sign-in?email=a@b.c",                        // no code
           "murmory://cloud/sign-in?email=a@b.c&code=12345",             // five digits
           "murmory://cloud/sign-in?email=a@b.c&code=12345a",            // not digits
           "murmory://cloud/sign-in?email=a@b.c&code=123456&token=x",    // a token is never taken
           "murmory://cloud/sign-in?email=a@b.c&code=123456&code=654321",
           "murmory://cloud/sign-in?email=ab.c&code=123456",             // no @
           "murmory://cloud/sign-in?email=a%0A@b.c&code=123456",         // control character
           "murmory://cloud/sign-in?email=a%4@b.c&code=123456",          // broken escape
           "murmory://cloud/sign-in?email=a%FF@b.c&code=123456",         // not UTF-8
           "murmory://cloud/sign-in?email=a@b.c&code=123456#x",
           "murmory://cloud/sign-in/?email=a@b.c&code=123456",
           "MURMORY://cloud/sign-in?email=a@b.c&code=123456",
           "https://cloud/sign-in?email=a@b.c&code=123456",
           "murmory://recording/5",
       }) {
    EXPECT_EQ(CloudSignInLink::parse(url), std::nullopt) << url;
  }
}

// A link whole but for its address is said to carry no valid address, not to be incomplete.
TEST(CloudSignInLinkTest, TellsAnInvalidAddressFromALinkThatLostItsParts) {
  using Problem = CloudSignInLink::Problem;
  const std::pair<const char*, std::optional<Problem>> cases[] = {
      {"murmory://cloud/sign-in?email=a@b.c&code=123456", std::nullopt},
      {"murmory://cloud/sign-in?email=ab.c&code=123456", Problem::invalidAddress},
      {"murmory://cloud/sign-in?email=@b.c&code=123456", Problem::invalidAddress},
      {"murmory://cloud/sign-in?email=a%40&code=123456", Problem::invalidAddress},
      {"murmory://cloud/sign-in?email=&code=123456", Problem::incomplete},
      {"murmory://cloud/sign-in?email=ab.c&code=12345", Problem::incomplete},  // the code is cut too
      {"murmory://cloud/sign-in?email=a@b.c", Problem::incomplete},
      {"murmory://cloud/sign-in?code=123456", Problem::incomplete},
      {"murmory://cloud/sign-in?email=a%4@b.c&code=123456", Problem::incomplete},
  };
  for (const auto& [url, problem] : cases) EXPECT_EQ(CloudSignInLink::problemWith(url), problem) << url;
}

TEST(CloudSignInLinkTest, ALinkNamesTheSignInByItsSchemeHostAndPathAlone) {
  for (const char* url : {"murmory://cloud/sign-in", "murmory://cloud/sign-in?email=a@b.c", "murmory://cloud/sign-in#x",
                          "murmory://cloud/sign-in/?email=a@b.c&code=123456",
                          "murmory://cloud/sign-in?email=a@b.c&code=123456"})
    EXPECT_TRUE(CloudSignInLink::namesSignIn(url)) << url;
  for (const char* url : {"murmory://cloud/sign-inx", "murmory://cloud", "murmory://", "MURMORY://cloud/sign-in?email=a@b.c",
                          "https://cloud/sign-in?email=a@b.c", "murmory://recording/5"})
    EXPECT_FALSE(CloudSignInLink::namesSignIn(url)) << url;
}

TEST(CloudSignInLinkTest, ThePendingLinkIsTheNewestForTenMinutesAndUsedOnce) {
  using namespace std::chrono;
  const auto t0 = steady_clock::time_point{} + hours(1);
  PendingCloudSignIn pending;
  pending.offer({"a@b.c", "111111"}, t0);
  pending.offer({"d@e.f", "222222"}, t0 + seconds(1));
  EXPECT_EQ(pending.take(t0 + minutes(10)), (CloudSignInLink{"d@e.f", "222222"}));
  EXPECT_EQ(pending.take(t0 + minutes(10)), std::nullopt);
  pending.offer({"a@b.c", "111111"}, t0);
  EXPECT_EQ(pending.take(t0 + minutes(10) + seconds(1)), std::nullopt);
}

}  // namespace
}  // namespace murmory::ai
