// The live recap's pure pieces: configuration, buffer and echo filter, states and refresh rule,
// name matcher.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Intelligence/LiveRecap/LiveRecapBuffer.h"
#include "Intelligence/LiveRecap/LiveRecapConfiguration.h"
#include "Intelligence/LiveRecap/LiveRecapNameMatcher.h"
#include "Intelligence/LiveRecap/LiveRecapPolicy.h"
#include "Intelligence/LiveRecap/LiveRecapSettingsStore.h"
#include "Intelligence/RAG/AppleFoundationModelGenerating.h"
#include "Platform/UserDefaults.h"
#include "support/TempFolder.h"

using namespace murmory::ai;
using murmory::platform::ThermalState;

namespace {

const LiveRecapConfiguration& standard() { return LiveRecapConfiguration::standard; }

LiveRecapLine you(double start, std::string text) { return {LiveRecapTrack::you, start, std::move(text)}; }
LiveRecapLine remote(double start, std::string text) { return {LiveRecapTrack::remote, start, std::move(text)}; }

}  // namespace

TEST(LiveRecapConfigurationTest, StandardValuesAndEquality) {
  const auto& s = standard();
  EXPECT_EQ(s.windowMinutes, (std::vector<std::int64_t>{2, 5}));
  EXPECT_EQ(s.refreshIntervalSeconds, (std::vector<double>{30, 60}));
  EXPECT_EQ(s.defaultWindowMinutes, 2);
  EXPECT_EQ(s.bufferRetention, 300);
  EXPECT_EQ(s.maxLineCharacters, 400);
  EXPECT_EQ(s.tapBufferCapacity, 1000);
  EXPECT_EQ(s.transcriberMaxRestarts, 3);
  EXPECT_EQ(s.nameCueSeconds, 120);
  // The 32-bit float nearest 0.2, not a double.
  EXPECT_EQ(s.temperature, 0.2f);
  static_assert(std::is_same_v<decltype(LiveRecapConfiguration::temperature), float>);

  struct Change {
    const char* what;
    void (*apply)(LiveRecapConfiguration&);
  };
  const Change changes[] = {
      {"window order", [](LiveRecapConfiguration& c) { c.windowMinutes = {5, 2}; }},
      {"refresh order", [](LiveRecapConfiguration& c) { c.refreshIntervalSeconds = {60, 30}; }},
      {"first delay", [](LiveRecapConfiguration& c) { c.firstSummaryDelay = 61; }},
      {"name cue", [](LiveRecapConfiguration& c) { c.nameCueSeconds = 121; }},
      {"temperature", [](LiveRecapConfiguration& c) { c.temperature = 0.3f; }},
  };
  for (const auto& change : changes) {
    auto copy = s;
    EXPECT_EQ(copy, s);
    change.apply(copy);
    EXPECT_NE(copy, s) << change.what;
  }
  EXPECT_EQ(s.windowDuration(0), 0);
  EXPECT_EQ(s.windowDuration(2), 120);
  EXPECT_EQ(s.windowDuration(5), 300);
}

TEST(LiveRecapConfigurationTest, SettingsBeforeTheFirstStartAndUnofferedValuesAccepted) {
  EXPECT_EQ(LiveRecapSettings::initial(), LiveRecapSettings(false, 2, 60, true, false));
  LiveRecapSettings odd(true, 3, 45, false, true);
  EXPECT_EQ(odd.windowMinutes, 3);
  EXPECT_NE(odd, LiveRecapSettings(true, 3, 45, false, false));
}

TEST(LiveRecapConfigurationTest, StoredSettingsAreCheckedWhereTheyAreRead) {
  murmory::testing::TempFolder folder;
  murmory::platform::UserDefaults defaults(folder.path() / "settings.json");
  using Store = LiveRecapSettingsStore;
  EXPECT_EQ(Store::load(defaults), LiveRecapSettings::initial());

  const LiveRecapSettings chosen(true, 5, 30, false, true);
  Store::save(chosen, defaults);
  EXPECT_EQ(Store::load(defaults), chosen);

  struct Case {
    const char* what;
    nlohmann::json stored;
  };
  const Case badRefresh[] = {{"zero", 0}, {"negative", -30}, {"a word", "often"}, {"boolean", true}, {"list", {30}}};
  for (const auto& c : badRefresh) {
    defaults.setValue(Store::refreshSecondsKey, c.stored);
    EXPECT_EQ(Store::load(defaults).refreshSeconds, 60) << c.what;
  }
  defaults.setInteger(Store::refreshSecondsKey, 45);
  EXPECT_EQ(Store::load(defaults).refreshSeconds, 45);
  // Values of another type written by hand read as their text does, as `settings set` reads it.
  defaults.setValue(Store::refreshSecondsKey, "30");
  defaults.setValue(Store::windowMinutesKey, "5");
  defaults.setValue(Store::enabledKey, 1);
  const auto read = Store::load(defaults);
  EXPECT_EQ(read.refreshSeconds, 30);
  EXPECT_EQ(read.windowMinutes, 5);
  EXPECT_TRUE(read.enabled);
  defaults.setValue(Store::windowMinutesKey, "five");
  defaults.setValue(Store::enabledKey, 2);
  const auto unread = Store::load(defaults);
  EXPECT_EQ(unread.windowMinutes, 2);
  EXPECT_FALSE(unread.enabled);
}

TEST(LiveRecapBufferTest, AppendCleansShortensAndTrims) {
  LiveRecapBuffer buffer(standard());
  ASSERT_TRUE(buffer.append(remote(50, "old")));
  ASSERT_TRUE(buffer.append(remote(100, "edge")));
  ASSERT_TRUE(buffer.append(you(399, "  \n late \t ")));
  EXPECT_EQ(buffer.lines().back().text, "late");

  // White space only: refused, and no trim happens either.
  const auto before = buffer;
  EXPECT_FALSE(buffer.append(you(1000, " \n\t ")));
  EXPECT_EQ(buffer, before);

  // At 400 the cut-off is 100: 50 goes, 100 stays.
  ASSERT_TRUE(buffer.append(you(400, "now")));
  ASSERT_EQ(buffer.lines().size(), 3u);
  EXPECT_EQ(buffer.lines()[0].text, "edge");

  // A late line trims relative to its own start and so removes nothing newer.
  ASSERT_TRUE(buffer.append(you(10, "late arrival")));
  EXPECT_EQ(buffer.lines().size(), 4u);

  // The tail of an over-long text is kept, in user-perceived characters.
  std::string longText;
  for (int i = 0; i < 999; ++i) longText += (i % 2 ? "a" : "é");
  longText += "Z";
  ASSERT_TRUE(buffer.append(you(401, longText)));
  const auto& kept = buffer.lines().back().text;
  EXPECT_EQ(kept.back(), 'Z');
  EXPECT_EQ(kept.rfind("é", 0), 0u);  // cut on a character, not inside one
  EXPECT_EQ(buffer.characters(400.5), 400);
}

TEST(LiveRecapBufferTest, WindowsLastLinesTextAndCounts) {
  LiveRecapBuffer empty(standard());
  EXPECT_TRUE(empty.lines(120).empty());
  EXPECT_FALSE(empty.newestStart());

  LiveRecapBuffer buffer(standard());
  buffer.append(you(200, "a"));
  buffer.append(remote(5, "b"));  // appended last but not newest
  buffer.append(remote(80, "ccc"));
  EXPECT_EQ(buffer.newestStart(), 200);
  // Without a reference the newest start serves: 200 − 120 = 80.
  EXPECT_EQ(buffer.lines(120), (std::vector<LiveRecapLine>{you(200, "a"), remote(80, "ccc")}));
  // With one, lines after it are still included.
  EXPECT_EQ(buffer.lines(10, 100), (std::vector<LiveRecapLine>{you(200, "a")}));
  EXPECT_TRUE(buffer.lastLines(0).empty());
  EXPECT_EQ(buffer.lastLines(10), buffer.lines());
  EXPECT_EQ(buffer.lastLines(1), (std::vector<LiveRecapLine>{remote(80, "ccc")}));

  LiveRecapBuffer two(standard());
  two.append(you(1, "a"));
  two.append(remote(2, "b"));
  EXPECT_EQ(two.text(60), "You: a\nRemote: b");
  EXPECT_EQ(two.characters(1), 1);  // a line at exactly the time is not counted
  EXPECT_EQ(two.counts().lines, 2);
  two.removeLines([](const LiveRecapLine& l) { return l.track == LiveRecapTrack::you; });
  EXPECT_EQ(two.lines(), (std::vector<LiveRecapLine>{remote(2, "b")}));
  two.removeAll();
  EXPECT_TRUE(two.lines().empty());
  EXPECT_EQ(liveRecapTrack("remote"), LiveRecapTrack::remote);
  EXPECT_FALSE(liveRecapTrack("Remote"));
}

TEST(LiveRecapEchoFilterTest, NormalizedAndSimilarity) {
  EXPECT_EQ(LiveRecapEchoFilter::normalized("Hello, World!!"), "hello world");
  EXPECT_EQ(LiveRecapEchoFilter::normalized("let's"), "let s");
  EXPECT_EQ(LiveRecapEchoFilter::normalized("?!  ..."), "");
  EXPECT_EQ(LiveRecapEchoFilter::normalized("  Ünïcode—TEXT "), "ünïcode text");

  struct Case {
    const char* a;
    const char* b;
    double expected;
  };
  const Case cases[] = {
      {"", "abc", 0},
      {"abc", "", 0},
      {"same text", "same text", 1},
      {"ab", "abc", 0},
      {"can you see my screen", "yeah can you see my screen now", 1},
      {"yeah can you see my screen now", "can you see my screen", 38.0 / 47.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(LiveRecapEchoFilter::similarity(c.a, c.b), c.expected, 1e-9) << c.a << " / " << c.b;
}

TEST(LiveRecapEchoFilterTest, OnlyCloseSimilarMicrophoneLinesAreEchoes) {
  const std::vector<LiveRecapLine> recent = {you(9, "Can you see my screen?"), remote(10, "Yeah, can you see my screen now")};
  struct Case {
    const char* what;
    LiveRecapLine line;
    bool echo;
  };
  const Case cases[] = {
      {"2.5 s apart", you(12.5, "Can you see my screen?"), true},
      {"exactly the window", you(13, "Can you see my screen?"), true},
      {"3.5 s apart", you(13.5, "Can you see my screen?"), false},
      {"remote line never", remote(10, "Yeah, can you see my screen now"), false},
      {"11 characters", you(10, "see my scre"), false},
      {"12 characters", you(10, "see my scree"), true},
      {"different words", you(10, "the budget is due on friday"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(LiveRecapEchoFilter::isEcho(c.line, recent, standard()), c.echo) << c.what;
}

TEST(LiveRecapPolicyTest, StateTable) {
  using LiveRecapPolicy::Inputs;
  using P = LiveRecapState::PauseReason;
  using U = LiveRecapState::UnavailableReason;
  struct Case {
    const char* what;
    Inputs in;
    LiveRecapState expected;
  };
  const Case cases[] = {
      {"inactive wins", {false, true, ThermalState::critical, true, true, U::needsNewerOS, true}, LiveRecapState::off()},
      {"reason over pause", {true, false, ThermalState::nominal, true, false, U::speechModelMissing, false},
       LiveRecapState::unavailable(U::speechModelMissing)},
      {"user pause over resume", {true, false, ThermalState::nominal, true, true, std::nullopt, false}, LiveRecapState::paused(P::user)},
      {"resume over low power and heat", {true, true, ThermalState::critical, false, true, std::nullopt, false}, LiveRecapState::listening()},
      {"resume with summary", {true, true, ThermalState::critical, false, true, std::nullopt, true}, LiveRecapState::ready()},
      {"low power over heat", {true, true, ThermalState::serious, false, false, std::nullopt, false}, LiveRecapState::paused(P::lowPower)},
      {"serious heat", {true, false, ThermalState::serious, false, false, std::nullopt, true}, LiveRecapState::paused(P::thermal)},
      {"fair heat", {true, false, ThermalState::fair, false, false, std::nullopt, false}, LiveRecapState::listening()},
      {"fair heat with summary", {true, false, ThermalState::fair, false, false, std::nullopt, true}, LiveRecapState::ready()},
  };
  for (const auto& c : cases) EXPECT_EQ(LiveRecapPolicy::state(c.in), c.expected) << c.what;

  EXPECT_FALSE(LiveRecapPolicy::pausesForHeat(ThermalState::nominal));
  EXPECT_FALSE(LiveRecapPolicy::pausesForHeat(ThermalState::fair));
  EXPECT_TRUE(LiveRecapPolicy::pausesForHeat(ThermalState::serious));
  EXPECT_TRUE(LiveRecapPolicy::pausesForHeat(ThermalState::critical));
}

TEST(LiveRecapPolicyTest, RefreshRule) {
  using LiveRecapPolicy::RefreshInputs;
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const auto listening = LiveRecapState::listening();
  // Each case changes one thing from inputs that refresh.
  const RefreshInputs base{listening, 100, std::nullopt, 80, 90, false, 60};
  struct Case {
    const char* what;
    RefreshInputs in;
    bool expected;
  };
  auto with = [&](void (*change)(RefreshInputs&)) {
    auto in = base;
    change(in);
    return in;
  };
  const Case cases[] = {
      {"all hold", base, true},
      {"79 characters", with([](RefreshInputs& i) { i.newCharacters = 79; }), false},
      {"newest line 20 s old", with([](RefreshInputs& i) { i.newestLineStart = 80; }), true},
      {"newest line 20.5 s old", with([](RefreshInputs& i) { i.newestLineStart = 79.5; }), false},
      {"no newest line", with([](RefreshInputs& i) { i.newestLineStart.reset(); i.newCharacters = 5000; }), false},
      {"first at 59.9", with([](RefreshInputs& i) { i.now = 59.9; i.newestLineStart = 50; }), false},
      {"first at 60", with([](RefreshInputs& i) { i.now = 60; i.newestLineStart = 50; }), true},
      {"interval reached", with([](RefreshInputs& i) { i.lastRefresh = 40; }), true},
      {"interval not reached", with([](RefreshInputs& i) { i.lastRefresh = 40.5; }), false},
      {"other generation", with([](RefreshInputs& i) { i.otherGenerationRunning = true; }), false},
      {"ready", with([](RefreshInputs& i) { i.state = LiveRecapState::ready(); }), true},
      {"user paused", with([](RefreshInputs& i) { i.state = LiveRecapState::paused(LiveRecapState::PauseReason::user); }), false},
      {"unavailable", with([](RefreshInputs& i) { i.state = LiveRecapState::unavailable(LiveRecapState::UnavailableReason::needsNewerOS); }), false},
      {"off", with([](RefreshInputs& i) { i.state = LiveRecapState::off(); }), false},
      {"now not a number", with([](RefreshInputs& i) { i.now = nan; }), false},
      {"last refresh not a number", with([](RefreshInputs& i) { i.lastRefresh = std::numeric_limits<double>::quiet_NaN(); }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(LiveRecapPolicy::shouldRefresh(c.in, standard()), c.expected) << c.what;
}

TEST(LiveRecapPolicyTest, ReasonsByRawValueAndFromTheModel) {
  EXPECT_EQ(pauseReason("lowPower"), LiveRecapState::PauseReason::lowPower);
  EXPECT_FALSE(pauseReason("LowPower"));
  EXPECT_EQ(unavailableReason(std::string_view("needsNewerOS")), LiveRecapState::UnavailableReason::needsNewerOS);
  EXPECT_FALSE(unavailableReason(std::string_view("needsNewerOS ")));
  using A = AppleModelUnavailableReason;
  using U = LiveRecapState::UnavailableReason;
  EXPECT_EQ(unavailableReason(A::unsupportedOS), U::needsNewerOS);
  EXPECT_EQ(unavailableReason(A::deviceNotEligible), U::needsAppleIntelligence);
  EXPECT_EQ(unavailableReason(A::appleIntelligenceNotEnabled), U::needsAppleIntelligence);
  EXPECT_FALSE(unavailableReason(A::modelNotReady));
  EXPECT_FALSE(unavailableReason(A::unknown));
}

TEST(LiveRecapNameMatcherTest, BuildsPhrasesFromUsableDistinctNames) {
  const LiveRecapNameMatcher matcher({"Alexander Smith", "Alex", "Al", "alex", "-"}, 3);
  EXPECT_EQ(matcher.phrases(), (std::vector<std::vector<std::string>>{{"alexander", "smith"}, {"alex"}}));
  EXPECT_TRUE(LiveRecapNameMatcher({"J. R.", "Bo Li"}, 3).phrases() == (std::vector<std::vector<std::string>>{{"bo", "li"}}));
  EXPECT_EQ(LiveRecapNameMatcher::words("O'Neil"), (std::vector<std::string>{"o", "neil"}));
}

TEST(LiveRecapNameMatcherTest, FindsTheEarliestWholeWordMention) {
  const LiveRecapNameMatcher alex({"Alexander Smith", "Alex"}, 3);
  const LiveRecapNameMatcher two({"Alex", "Smith"}, 3);
  const LiveRecapNameMatcher jose({"José", "O'Neil"}, 3);
  const LiveRecapNameMatcher none({}, 3);
  struct Case {
    const LiveRecapNameMatcher* matcher;
    const char* text;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {&alex, "Hey, ALEX, can you share?", "hey alex"},
      {&alex, "Thanks Alexandra", std::nullopt},
      {&alex, "so alexander smith said", "so alexander smith"},
      {&alex, "hey alex could you", "hey alex"},
      {&alex, "alex", "alex"},
      {&alex, "smith", std::nullopt},
      {&two, "Smith, Alex", "smith"},
      {&two, "Alex Smith", "alex"},
      {&jose, "is jose here", "is jose"},
      {&jose, "JOSÉ!", "jose"},
      {&jose, "ask o neil", "ask o neil"},
      {&none, "alex", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto match = c.matcher->firstMatch(c.text);
    EXPECT_EQ(match ? std::optional(match->sentenceKey) : std::nullopt, c.key) << c.text;
  }
  EXPECT_FALSE(LiveRecapNameMatcher({"-"}, 3).matches("-"));
}
