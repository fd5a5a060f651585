#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "Intelligence/VoiceProfiles/VoiceEmbedding.h"
#include "Intelligence/VoiceProfiles/VoiceProfileConfiguration.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

using V = std::vector<float>;
constexpr float inf = std::numeric_limits<float>::infinity();

TEST(VoiceEmbedding, BlobRoundTripsEveryNonEmptyVectorBitForBit) {
  EXPECT_TRUE(VoiceEmbedding::encode(V{}).empty());
  EXPECT_FALSE(VoiceEmbedding::decode({}));
  auto one = VoiceEmbedding::encode(V{1.0f});
  ASSERT_EQ(one.size(), 4u);
  EXPECT_EQ(std::to_integer<int>(one[0]), 0x00);
  EXPECT_EQ(std::to_integer<int>(one[1]), 0x00);
  EXPECT_EQ(std::to_integer<int>(one[2]), 0x80);
  EXPECT_EQ(std::to_integer<int>(one[3]), 0x3F);
  V odd{-0.0f, inf, std::numeric_limits<float>::quiet_NaN(), 1e-42f};
  auto back = VoiceEmbedding::decode(VoiceEmbedding::encode(odd));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), odd.size());
  for (std::size_t i = 0; i < odd.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*back)[i]), std::bit_cast<std::uint32_t>(odd[i]));
  std::vector<std::byte> six(6), eight(8);
  EXPECT_FALSE(VoiceEmbedding::decode(six));
  EXPECT_EQ(VoiceEmbedding::decode(eight)->size(), 2u);
}

TEST(VoiceEmbedding, CosineCases) {
  struct Case {
    V a, b;
    float expected;
  };
  const Case cases[] = {
      {{1, 0}, {0, 1}, 0.0f}, {{0, 0}, {1, 1}, 0.0f}, {{1, 2, 3}, {1, 2, 3, 4}, 0.0f}, {{}, {}, 0.0f},
      {{1, 0}, {3, 4}, 0.6f}, {{inf, 0}, {1, 0}, 0.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(VoiceEmbedding::cosine(c.a, c.b), c.expected);
  EXPECT_NEAR(VoiceEmbedding::cosine(V{1, 2}, V{2, 4}), 1.0f, 1e-6f);
}

// The sums must run in index order in 32-bit floats: a reordered or fused sum gives other bits.
TEST(VoiceEmbedding, CosineAgreesBitForBitWithTheSequentialSums) {
  std::mt19937 random(7);
  std::normal_distribution<float> gaussian;
  for (int trial = 0; trial < 200; ++trial) {
    V a(192), b(192);
    for (auto& x : a) x = gaussian(random);
    for (auto& x : b) x = gaussian(random);
    volatile float dot = 0, aa = 0, bb = 0;  // volatile: no reordering, no contraction
    for (std::size_t i = 0; i < a.size(); ++i) {
      volatile float p = a[i] * b[i];
      dot = dot + p;
      volatile float qa = a[i] * a[i];
      aa = aa + qa;
      volatile float qb = b[i] * b[i];
      bb = bb + qb;
    }
    volatile float ra = std::sqrt(static_cast<float>(aa)), rb = std::sqrt(static_cast<float>(bb));
    volatile float denominator = ra * rb;
    float expected = dot / denominator;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(VoiceEmbedding::cosine(a, b)), std::bit_cast<std::uint32_t>(expected));
  }
}

TEST(VoiceEmbedding, NormalizedAndMean) {
  EXPECT_EQ(VoiceEmbedding::normalized(V{3, 4}), (V{0.6f, 0.8f}));
  EXPECT_FALSE(VoiceEmbedding::normalized(V{0, 0}));
  EXPECT_FALSE(VoiceEmbedding::normalized(V{}));
  EXPECT_FALSE(VoiceEmbedding::normalized(V{1, inf}));
  EXPECT_FALSE(VoiceEmbedding::normalized(V{3e30f, 3e30f}));  // the sum of squares overflows
  EXPECT_FALSE(VoiceEmbedding::mean({}));
  EXPECT_FALSE(VoiceEmbedding::mean({V{1, 2}, V{3}}));
  EXPECT_FALSE(VoiceEmbedding::mean({V{}, V{}}));
  EXPECT_EQ(VoiceEmbedding::mean({V{1, 3}, V{3, 5}}), (V{2, 4}));
}

TEST(VoiceEmbedding, ModelIdHasTheRepositoryRevisionNameForm) {
  std::string_view id = VoiceEmbedding::modelId;
  auto at = id.find('@');
  ASSERT_NE(at, std::string_view::npos);
  auto slash = id.find('/', at);
  ASSERT_EQ(slash, at + 41);
  for (char c : id.substr(at + 1, 40)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)));
  EXPECT_GT(id.size(), slash + 1);
}

TEST(VoiceProfileConfiguration, StandardHoldsTheTableAndEveryFieldTakesPartInEquality) {
  VoiceProfileConfiguration table{2.0, 10.0, 0.65f, 0.45f, 40, 5.0, 0.5f, 0.1f, 0.0f, 0.6f, 0.15f, 0.9, 0.9,
                                  40.0, 0.05, 0.55f, 0.85, 0.05f, 0.05f, 20, 10.0, 0.85f, 0.8, 2, 10};
  EXPECT_EQ(VoiceProfileConfiguration::standard, table);
  auto differs = [&](auto change) {
    auto copy = table;
    change(copy);
    return !(copy == table);
  };
  EXPECT_TRUE(differs([](auto& c) { c.minLearnSpanSeconds = 2.5; }));
  EXPECT_TRUE(differs([](auto& c) { c.maxSamplesPerProfile = 11; }));
  EXPECT_TRUE(differs([](auto& c) { c.unrecognisedMinRecordings = 3; }));
  EXPECT_TRUE(differs([](auto& c) { c.rejectionSimilarity = std::nanf(""); }));
  auto nan = table;
  nan.acceptSimilarity = std::nanf("");
  EXPECT_FALSE(nan == nan);
}

TEST(VoiceProfileAccess, SwitchReadsAbsentAndOddValuesAsOn) {
  murmory::testing::TempFolder folder;
  platform::UserDefaults defaults(folder.path() / "settings.json");
  const std::string key(VoiceProfileAccess::enabledKey);
  EXPECT_EQ(key, "voiceProfiles.enabled");
  EXPECT_TRUE(VoiceProfileAccess::isEnabled(defaults));
  struct Case {
    nlohmann::json value;
    bool expected;
  };
  const Case cases[] = {{false, false}, {true, true}, {0, false}, {1, true}, {0.0, false}, {2.5, true},
                        {"no", true},   {"false", true}, {nullptr, true}, {nlohmann::json::array(), true}};
  for (const auto& c : cases) {
    defaults.setValue(key, c.value);
    EXPECT_EQ(VoiceProfileAccess::isEnabled(defaults), c.expected) << c.value.dump();
  }
}

}  // namespace
}  // namespace murmory::ai

namespace murmory::ai {
namespace {

TEST(VoiceProfileEvents, PostsQueuedInOrderWithoutUserInfo) {
  asio::io_context loop;
  platform::NotificationCenter center(loop.get_executor());
  std::vector<std::string> seen;
  auto token = center.addObserver("", [&](const platform::Notification& n) {
    seen.push_back(n.name);
    EXPECT_TRUE(n.userInfo.empty());
  });
  std::thread([&] {
    VoiceProfileEvents::profilesDidChange(center);
    VoiceProfileEvents::post(VoiceProfileEvents::voiceRelabelStatusDidChange, {}, center);
  }).join();
  EXPECT_TRUE(seen.empty());  // nothing runs on the posting thread
  loop.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"Murmory.voiceProfilesDidChange", "Murmory.voiceRelabelStatusDidChange"}));
}

}  // namespace
}  // namespace murmory::ai
