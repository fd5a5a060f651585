// The model-assisted choice of key details against a scripted model: request texts and plans,
// answer lines, naming, failures, cancellation, masking for models off the machine, and the rules'
// own choice.
#include <gtest/gtest.h>

#include "Intelligence/FrameSearch/Screens/KeyDetailExtractor.h"
#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/KeyDetails/ScriptedKeyDetailModel.h"
#include "support/MainLoop.h"

namespace murmory::ai {
namespace {

using Candidate = KeyDetailCandidates::Candidate;
using Source = KeyDetailCandidates::Source;
using Extractor = KeyDetailExtractor;
using testing::ModelScript;
using testing::scriptedModel;

const Extractor kExtractor{KeyDetailConfiguration::standard()};

Source source(std::string text, std::int64_t id = 1) {
  Source s;
  s.kind = KeyDetail::Source::slide;
  s.id = id;
  s.ordinal = static_cast<int>(id);
  s.title = "Setup";
  s.firstTimeMs = 125000;
  s.ocrText = std::move(text);
  return s;
}

Candidate candidate(KeyDetailKind kind, std::string value, double score = 0.9, std::string label = "") {
  Candidate c;
  c.kind = kind;
  c.value = std::move(value);
  c.label = std::move(label);
  c.score = score;
  c.sourceIndexes = {0};
  return c;
}

std::optional<Extractor::Result> run(const std::vector<Candidate>& candidates, const std::vector<Source>& sources,
                                     const KeyDetailModel& model, const Extractor& extractor = kExtractor) {
  std::optional<Extractor::Result> result;
  murmory::testing::runOnMain([&]() -> asio::awaitable<void> {
    const Extractor::Meeting meeting{"Sprint review", ""};
    result = co_await extractor.picks(candidates, sources, meeting, model);
  });
  return result;
}

TEST(KeyDetailRequests, TextsParametersAndClock) {
  EXPECT_EQ(keytext::length(Extractor::prompt()), 1087u);
  EXPECT_EQ(keytext::length(Extractor::systemPrompt), 100u);
  EXPECT_EQ(kExtractor.parameters(3).maxTokens, 128);
  EXPECT_EQ(kExtractor.parameters(10).maxTokens, 352);
  EXPECT_EQ(kExtractor.parameters(4).maxTokens, 160);
  const std::vector<std::pair<std::int64_t, std::string>> clocks = {
      {-500, "0:00"}, {59999, "0:59"}, {125000, "2:05"}, {3599999, "59:59"}, {3600000, "1:00:00"}, {3725000, "1:02:05"},
      {36000000, "10:00:00"}};
  for (const auto& [ms, text] : clocks) EXPECT_EQ(Extractor::clock(ms), text);
  EXPECT_EQ(Extractor::Meeting::overview("# Summary\n\n- **Goal:** ship it\n- test it\n\nLater text"), "Goal: ship it test it");
}

TEST(KeyDetailAnswers, LinesReadAsItemsAdditionsOrNothing) {
  using Item = Extractor::Item;
  const Item tenant{3, KeyDetailCategory::ids, "Tenant ID", "needed to sign in", "Tenant ID"};
  for (const std::string& line : std::vector<std::string>{"**#3** | ids | Tenant ID | needed to sign in", "- [3]: ids | Tenant ID | needed to sign in",
                                 "3) ids | Tenant ID | needed to sign in", "3 \u2013 ids | Tenant ID | needed to sign in"}) {
    const auto parsed = kExtractor.parse(line);
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ(parsed->items, std::vector<Item>{tenant}) << line;
  }
  EXPECT_FALSE(kExtractor.parse("#1000 | ids | X | Y"));
  EXPECT_EQ(kExtractor.parse("#4 |")->items, (std::vector<Item>{{4, std::nullopt, std::nullopt, "", ""}}));
  EXPECT_EQ(kExtractor.parse("#4 | ids | | Tenant")->items,
            (std::vector<Item>{{4, KeyDetailCategory::ids, "Tenant", "", "Tenant"}}));
  EXPECT_EQ(kExtractor.parse("None.")->items.size(), 0u);
  EXPECT_TRUE(kExtractor.parse("no details!"));
  EXPECT_FALSE(kExtractor.parse("Nothing to add here"));
  EXPECT_FALSE(kExtractor.parse("+ | links | Portal"));
  EXPECT_FALSE(kExtractor.parse("+ | links | Portal | abcde"));
  // An address-like added line stays whole through the reply cleaning and is found on the screen.
  const auto server = kExtractor.parse("+ | ids | Server | 10.0.0.1");
  ASSERT_TRUE(server);
  ASSERT_EQ(server->additions.size(), 1u);
  EXPECT_EQ(server->additions[0].text, "10.0.0.1");
  const auto found = kExtractor.verified(server->additions[0].text, {source("Server: 10.0.0.1")});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "10.0.0.1");
  // Look-alikes: the screen's own characters are kept.
  EXPECT_EQ(kExtractor.verified("ABC-OO1", {source("x"), source("key abc-001 end", 2)})->first, "abc-001");
}

TEST(KeyDetailAnswers, NamesReasonsAndResolving) {
  EXPECT_EQ(kExtractor.validatedName("`Admin portal`."), "Admin portal");
  for (const std::string& rejected : std::vector<std::string>{"N/A", "Unknown", "none", "a b c d e f g h i", std::string(61, 'x')})
    EXPECT_FALSE(kExtractor.validatedName(rejected)) << rejected;
  EXPECT_TRUE(kExtractor.validatedName(std::string(60, 'x')));
  EXPECT_EQ(keytext::length(kExtractor.validatedWhy(std::string(200, 'y'))), 121u);
  EXPECT_EQ(kExtractor.validatedWhy(std::string(120, 'y')), std::string(120, 'y'));

  const std::vector<Candidate> cs = {candidate(KeyDetailKind::secret, "aaaaaaaaaa"),
                                     candidate(KeyDetailKind::secret, "bbbbbbbbbbbbbbbbbbbb"),
                                     candidate(KeyDetailKind::secret, "cccccccccccccc"),
                                     candidate(KeyDetailKind::secret, "ddddddddddddddd"), candidate(KeyDetailKind::guid, "short")};
  Extractor::Item item{1, std::nullopt, std::nullopt, "the value bbbbbbbbbbbbbbbbbbbb", "Key"};
  EXPECT_EQ(Extractor::resolvedIndex(item, {0, 1}, cs), 1);
  item.why = "aaaaaaaaaa and cccccccccccccc";
  EXPECT_EQ(Extractor::resolvedIndex(item, {0, 2}, cs), 0);
  item.why = "aaaaaaaaaa and ddddddddddddddd";
  EXPECT_EQ(Extractor::resolvedIndex(item, {0, 3}, cs), 3);
  Extractor::Item hyphen{5, std::nullopt, "Prod-Database", "", "Prod-Database"};
  EXPECT_EQ(Extractor::resolvedIndex(hyphen, {4}, cs), -1);
  EXPECT_TRUE(Extractor::isRelated("Tenant ID", candidate(KeyDetailKind::guid, "x"), ""));
  EXPECT_FALSE(Extractor::isRelated("the of", candidate(KeyDetailKind::guid, "x"), ""));
  EXPECT_TRUE(Extractor::repeatsValue("git push -f", candidate(KeyDetailKind::command, "x")));
}

TEST(KeyDetailAnswers, RulesChoiceCapsAndRecords) {
  auto templ = candidate(KeyDetailKind::command, "run <x> now", 0.9);
  templ.isTemplate = true;
  const std::vector<Candidate> cs = {candidate(KeyDetailKind::url, "https://a.io/x", 0.5), candidate(KeyDetailKind::url, "https://b.io/x", 0.49),
                                     templ, candidate(KeyDetailKind::command, "git push", 0.9)};
  const auto picks = kExtractor.fallbackPicks(cs, {source("x")});
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_EQ(picks[0].value, "https://a.io/x");
  EXPECT_EQ(picks[0].name, "Link");

  std::vector<Extractor::Pick> many;
  for (int i = 0; i < 10; ++i) {
    Extractor::Pick p;
    p.category = KeyDetailCategory::links;
    p.value = std::to_string(i);
    p.score = i == 3 ? 0.1 : 0.5;
    many.push_back(p);
  }
  Extractor::Pick credential;
  credential.category = KeyDetailCategory::credentials;
  credential.value = "c";
  many.push_back(credential);
  const auto capped = kExtractor.capped(many);
  ASSERT_EQ(capped.size(), 9u);
  EXPECT_EQ(capped[0].value, "c");
  EXPECT_EQ(capped[1].value, "0");
  EXPECT_EQ(capped.back().value, "8");  // "3" (lowest) and "9" (latest of the equals) left out
  const auto records = Extractor::records(capped);
  EXPECT_EQ(records[0].ordinal, 1);
  EXPECT_EQ(records[0].category, "credentials");
  EXPECT_EQ(records[1].category, "links");
}

TEST(KeyDetailRequests, BatchesAnswersFailuresAndTheRulesCoverage) {
  std::vector<Candidate> cs;
  for (int i = 0; i < 25; ++i) cs.push_back(candidate(KeyDetailKind::secret, "Zx9Qw8Er7Ty6Ui5Op4As" + std::to_string(i + 10)));
  const std::vector<Source> sources = {source("x")};
  auto script = std::make_shared<ModelScript>();
  script->answers = {"#1 | Credentials | Deploy key | signs the release\n#7 | ids | Deploy key | x\n#11 | ids | y | z",
                     "!fail", "None"};
  const auto result = run(cs, sources, scriptedModel(script));
  ASSERT_TRUE(result);
  EXPECT_EQ(script->probeMaxTokens, 416);
  ASSERT_EQ(script->contexts.size(), 3u);
  EXPECT_EQ(script->maxTokens, (std::vector<std::int64_t>{352, 352, 192}));
  EXPECT_TRUE(keytext::startsWith(script->contexts[0], "Meeting: Sprint review\nOn screen:\n#1 [Secret] "));
  EXPECT_TRUE(keytext::contains(script->contexts[0], "(2:05, Setup)"));
  EXPECT_FALSE(result->complete);  // the failed request's candidates went to the rules
  ASSERT_GE(result->picks.size(), 2u);
  EXPECT_EQ(result->picks[0].name, "Deploy key");
  EXPECT_EQ(result->picks[0].category, KeyDetailCategory::credentials);
  EXPECT_TRUE(result->picks[0].aiNamed);
  EXPECT_EQ(result->picks[1].category, KeyDetailCategory::ids);
  std::size_t byRules = 0;
  for (const auto& p : result->picks) byRules += p.aiNamed ? 0 : 1;
  EXPECT_EQ(byRules, 10u);

  auto failing = std::make_shared<ModelScript>();
  failing->answers = {"!fail", "garbage", "!fail"};
  EXPECT_FALSE(run(cs, sources, scriptedModel(failing)));
  auto noRoom = std::make_shared<ModelScript>();
  noRoom->capacity = 0;
  EXPECT_FALSE(run(cs, sources, scriptedModel(noRoom)));
  EXPECT_TRUE(noRoom->contexts.empty());
  const auto empty = run({}, sources, scriptedModel(noRoom));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->complete);
}

TEST(KeyDetailRequests, CancelledExtractionLeavesUnsentCandidatesToTheRules) {
  std::vector<Candidate> cs;
  for (int i = 0; i < 25; ++i) cs.push_back(candidate(KeyDetailKind::credential, "Zx9Qw8Er7Ty6Ui5Op4As" + std::to_string(i + 10)));
  auto script = std::make_shared<ModelScript>();
  script->answers = {"None"};
  asio::cancellation_signal signal;
  script->onGenerate = [&] { signal.emit(asio::cancellation_type::terminal); };
  const KeyDetailModel model = scriptedModel(script);
  const std::vector<Source> sources = {source("x")};
  std::optional<Extractor::Result> result;
  bool done = false;
  asio::co_spawn(platform::mainContext(),
                 [&]() -> asio::awaitable<void> {
                   const Extractor::Meeting meeting;
                   result = co_await kExtractor.picks(cs, sources, meeting, model);
                 },
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) { done = true; }));
  ASSERT_TRUE(murmory::testing::runMainUntil([&] { return done; }));
  ASSERT_TRUE(result);
  EXPECT_EQ(script->contexts.size(), 1u);
  EXPECT_FALSE(result->complete);
  EXPECT_EQ(result->picks.size(), 25u);  // credentials: kept by the rules, none model-named
}

TEST(KeyDetailRequests, CredentialsAreMaskedForModelsOffTheMachine) {
  const std::string secret = "Zx9Qw8Er7Ty6Ui5Op4As";
  auto credential = candidate(KeyDetailKind::credential, secret, 0.92, "Client Secret");
  credential.context = {"Client Secret: " + secret + " (copy)"};
  auto link = candidate(KeyDetailKind::url, "https://portal.contoso.com/app", 0.6);
  link.context = {"Client Secret: " + secret};
  auto remote = std::make_shared<ModelScript>();
  remote->answers = {"#1 | Credentials | App secret | signs in"};
  const auto result = run({credential, link}, {source("x")}, scriptedModel(remote, false));
  ASSERT_EQ(remote->contexts.size(), 1u);
  EXPECT_FALSE(keytext::contains(remote->contexts[0], secret));
  EXPECT_TRUE(keytext::contains(remote->contexts[0], "#1 [Credential, labelled \"Client Secret\"] [hidden]"));
  EXPECT_TRUE(keytext::contains(remote->contexts[0], "https://portal.contoso.com/app"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->picks[0].value, secret);
  EXPECT_EQ(result->picks[0].name, "App secret");

  auto local = std::make_shared<ModelScript>();
  run({credential, link}, {source("x")}, scriptedModel(local, true));
  EXPECT_TRUE(keytext::contains(local->contexts[0], secret));
}

}  // namespace
}  // namespace murmory::ai
