// Summary templates: cleaning, the store on real user defaults, the resolver and the brief.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "Intelligence/SummaryTemplates/SummaryBrief.h"
#include "Intelligence/SummaryTemplates/SummaryTemplate.h"
#include "Intelligence/SummaryTemplates/SummaryTemplateResolver.h"
#include "Intelligence/SummaryTemplates/SummaryTemplateStore.h"
#include "Platform/Unicode.h"
#include "Platform/UserDefaults.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

using Rules = SummaryTemplate::MatchRules;

SummaryTemplate custom(std::string id, std::string name = "Mine", std::optional<Rules> rules = std::nullopt) {
  return SummaryTemplate(std::move(id), name, "", {}, rules);
}

TEST(SummaryTemplateTest, CleansEveryField) {
  EXPECT_EQ(custom("a", " \n\t ").name(), "Untitled");
  EXPECT_EQ(custom("a", "  Weekly\n  sync  ").name(), "Weekly sync");
  EXPECT_EQ(custom("a", std::string(39, 'x') + " yyyyy").name(), std::string(39, 'x'));
  EXPECT_EQ(custom("a", "\xff\xfe broken").name(), "\uFFFD\uFFFD broken");
  std::string instructions = "  " + std::string(499, 'i') + " " + std::string(100, 'j');
  SummaryTemplate t("a", "n", instructions + "\n", {}, std::nullopt);
  EXPECT_EQ(t.instructions(), std::string(499, 'i'));
  SummaryTemplate headings("a", "n", "", {"## Next Steps:", "next steps", "Timeline", "  ", "**Risks**"}, std::nullopt);
  EXPECT_EQ(headings.sections(), (std::vector<std::string>{"Next Steps", "Risks"}));
  SummaryTemplate eight("a", "n", "", {"1", "2", "3", "4", "5", "6", "7", "8"}, std::nullopt);
  EXPECT_EQ(eight.sections().size(), 6u);
  SummaryTemplate rules("a", "n", "", {},
                        Rules{{"a", " Weekly   Sync ", "weekly sync", "OKR"}, {" Zoom ", "webex", "ZOOM", "meet"}});
  EXPECT_EQ(rules.match()->keywords, (std::vector<std::string>{"Weekly Sync", "OKR"}));
  EXPECT_EQ(rules.match()->platforms, (std::vector<std::string>{"zoom", "meet"}));
  EXPECT_FALSE(SummaryTemplate("a", "n", "", {}, Rules{{"x"}, {"webex"}}).match());
  EXPECT_EQ(SummaryTemplate::keywordsFromList(" standup, , daily scrum ,scrum"),
            (std::vector<std::string>{"standup", "daily scrum", "scrum"}));
  EXPECT_FALSE(SummaryTemplate::builtIn("Builtin.Default"));
  auto copy = SummaryTemplate::builtIn("builtin.sales")->duplicated("X", "Copy");
  EXPECT_FALSE(copy.isBuiltIn());
  EXPECT_EQ(copy.sections().size(), 4u);
}

TEST(SummaryTemplateTest, StoredForm) {
  auto onlyId = SummaryTemplate::fromJson({{"id", "x"}});
  EXPECT_EQ(onlyId.name(), "Untitled");
  EXPECT_FALSE(onlyId.match());
  EXPECT_THROW(SummaryTemplate::fromJson({{"name", "x"}}), nlohmann::json::exception);
  EXPECT_THROW(SummaryTemplate::fromJson({{"id", "x"}, {"match", {{"keywords", {"ab"}}}}}), nlohmann::json::exception);
  EXPECT_THROW(SummaryTemplate::fromJson({{"id", "x"}, {"sections", "no"}}), nlohmann::json::exception);
  auto json = custom("a").toJson();
  EXPECT_FALSE(json.contains("match"));
  EXPECT_FALSE(json.contains("isBuiltIn"));
  auto standup = *SummaryTemplate::builtIn("builtin.standup");
  EXPECT_EQ(SummaryTemplate::fromJson(standup.toJson()), standup.duplicated("builtin.standup", "Standup"));
}

class SummaryTemplateStoreTest : public ::testing::Test {
 protected:
  murmory::testing::TempFolder folder;
  std::filesystem::path file = folder / "settings.json";
  std::unique_ptr<platform::UserDefaults> defaults = std::make_unique<platform::UserDefaults>(file);
  SummaryTemplateStore store{*defaults};
};

TEST_F(SummaryTemplateStoreTest, FreshDomainAndChanges) {
  EXPECT_EQ(store.allTemplates().size(), 6u);
  EXPECT_EQ(store.defaultTemplateID(), "builtin.default");
  EXPECT_FALSE(store.isAutoMatchEnabled());
  auto first = store.add(custom("mine"));
  EXPECT_EQ(first.id(), "mine");
  auto second = store.add(custom("mine", "Other"));
  EXPECT_NE(second.id(), "mine");
  EXPECT_EQ(second.id().size(), 36u);
  EXPECT_EQ(second.id(), platform::unicode::uppercased(second.id()));
  auto builtInCopy = store.add(*SummaryTemplate::builtIn("builtin.standup"));
  EXPECT_EQ(builtInCopy.name(), "Standup");
  EXPECT_FALSE(builtInCopy.isBuiltIn());

  using Code = SummaryTemplateStore::StoreErrorCode;
  auto code = [](auto fn) {
    try {
      fn();
    } catch (const SummaryTemplateStore::StoreError& e) {
      return e.code();
    }
    return Code::writeFailed;
  };
  EXPECT_EQ(code([&] { store.update(custom("builtin.standup")); }), Code::builtInIsReadOnly);
  EXPECT_EQ(code([&] { store.update(custom("nope")); }), Code::notFound);
  store.update(custom("mine", "Renamed"));
  EXPECT_EQ(store.customTemplates().front().name(), "Renamed");

  store.setDefaultTemplateID("mine");
  EXPECT_EQ(store.defaultTemplateID(), "mine");
  store.remove("mine");
  EXPECT_EQ(store.defaultTemplateID(), "builtin.default");
  EXPECT_FALSE(defaults->contains(SummaryTemplateStore::defaultIDKey));
  store.setDefaultTemplateID("unknown");
  EXPECT_FALSE(defaults->contains(SummaryTemplateStore::defaultIDKey));

  auto copy = store.duplicate("builtin.sales");
  EXPECT_EQ(copy.name(), "Sales / Customer copy");
  EXPECT_EQ(store.customTemplates().back(), copy);
  auto longName = store.add(custom("long", std::string(40, 'n')));
  EXPECT_EQ(platform::unicode::characterCount(store.duplicate("long").name()), 40u);
}

TEST_F(SummaryTemplateStoreTest, AnUndecodableElementIsHiddenAndKeptInPlace) {
  nlohmann::json stored = nlohmann::json::array({custom("a").toJson(), {{"name", "no id"}, {"extra", 1}},
                                                 custom("builtin.fake").toJson(), custom("b").toJson()});
  defaults->setValue(SummaryTemplateStore::customKey, stored);
  auto listed = store.customTemplates();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].id(), "b");
  EXPECT_FALSE(store.templateWithId("builtin.fake") && !store.templateWithId("builtin.fake")->isBuiltIn());
  store.add(custom("c"));
  store.remove("a");
  auto after = *defaults->value(SummaryTemplateStore::customKey);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], stored[1]);
  EXPECT_EQ(after[1], stored[2]);
  EXPECT_EQ(after[3]["id"], "c");
}

TEST_F(SummaryTemplateStoreTest, AValueThatIsNotAListIsNeverOverwritten) {
  defaults->setValue(SummaryTemplateStore::customKey, {{"id", "not a list"}});
  std::string before;
  {
    std::ifstream in(file);
    before.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_TRUE(store.customTemplates().empty());
  EXPECT_EQ(store.allTemplates().size(), 6u);
  EXPECT_THROW(store.add(custom("x")), SummaryTemplateStore::StoreError);
  EXPECT_THROW(store.remove("x"), SummaryTemplateStore::StoreError);
  EXPECT_EQ(*defaults->value(SummaryTemplateStore::customKey), (nlohmann::json{{"id", "not a list"}}));
  EXPECT_EQ(*defaults->value(SummaryTemplateStore::unreadableBackupKey), (nlohmann::json{{"id", "not a list"}}));
}

TEST_F(SummaryTemplateStoreTest, ConcurrentAddsAllStay) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      SummaryTemplateStore own(*defaults);
      for (int i = 0; i < 50; ++i) own.add(custom("t" + std::to_string(t) + "-" + std::to_string(i)));
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(store.customTemplates().size(), 100u);
  platform::UserDefaults reread(file);
  EXPECT_EQ(SummaryTemplateStore(reread).customTemplates().size(), 100u);
}

TEST_F(SummaryTemplateStoreTest, ResolverPicksExplicitThenMatchThenDefault) {
  auto resolve = [&](std::string title, std::optional<std::string> event = std::nullopt,
                     std::optional<std::string> platform = std::nullopt) {
    return SummaryTemplateResolver::resolve(std::nullopt, SummaryMeetingContext{title, event, platform}, store).id();
  };
  EXPECT_EQ(resolve("Daily standup"), "builtin.default");
  store.setAutoMatchEnabled(true);
  EXPECT_EQ(resolve("Daily standup"), "builtin.standup");
  EXPECT_EQ(resolve("Weekly 1:1 catch-up"), "builtin.oneOnOne");
  EXPECT_EQ(resolve("11:15 sync"), "builtin.default");
  EXPECT_EQ(resolve("Scrummage planning"), "builtin.default");
  EXPECT_EQ(resolve("One   on\none"), "builtin.oneOnOne");
  EXPECT_EQ(resolve("oneonone"), "builtin.default");
  EXPECT_EQ(resolve("Call", "Client call: renewal"), "builtin.sales");
  EXPECT_EQ(resolve("standup and interview"), "builtin.standup");
  EXPECT_EQ(resolve("a (b) [c] * + ? ^ $ \\Q\\E"), "builtin.default");
  auto zoom = store.add(custom("z", "Zoom", Rules{{}, {"zoom"}}));
  EXPECT_EQ(resolve("Daily standup", std::nullopt, "Zoom"), "z");
  EXPECT_EQ(SummaryTemplateResolver::resolve("z", SummaryMeetingContext{"Daily standup", {}, {}}, store).id(), "z");
  EXPECT_EQ(SummaryTemplateResolver::resolve("missing", SummaryMeetingContext{"Daily standup", {}, {}}, store).id(),
            "builtin.standup");
  EXPECT_EQ(SummaryTemplateResolver::resolve("builtin.default", std::nullopt, store).id(), "builtin.default");
  auto symbols = store.add(custom("s", "Sym", Rules{{"c++ (v2)"}, {}}));
  EXPECT_EQ(resolve("Review of C++ (v2) plans"), "s");
  EXPECT_FALSE(SummaryTemplateResolver::matches(symbols, SummaryMeetingContext{"", std::string(), std::nullopt}));
}

TEST(SummaryBriefTest, BuildsQueryFocusAndClosing) {
  const auto& standard = SummaryBrief::standard();
  EXPECT_EQ(standard.query, SummaryBrief::baseQuery);
  EXPECT_TRUE(standard.windowFocus.empty());
  EXPECT_EQ(standard.closing.headings,
            (std::vector<std::string>{"Overview", "Key Decisions", "Outcomes & Next Steps"}));
  SummaryBrief standup(*SummaryTemplate::builtIn("builtin.standup"));
  EXPECT_EQ(standup.query,
            std::string(SummaryBrief::baseQuery) + "\n\n" + SummaryTemplate::builtIn("builtin.standup")->instructions() +
                "\n\nWrite the summary under exactly these headings, in this order, each on its own line:\n## Done\n## "
                "Doing Next\n## Blockers\nUnder a heading with nothing to put in it, write only: None.");
  EXPECT_EQ(standup.closing.headings, (std::vector<std::string>{"Done", "Doing Next", "Blockers"}));
  EXPECT_EQ(SummaryBrief(custom("x")), SummaryBrief(custom("x")));
}

}  // namespace
}  // namespace murmory::ai
