// The rule road of key details: the vocabulary, readings of a source's lines, command tokens,
// clusters, scoring and offering, and the candidate list of a recording's sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "Intelligence/FrameSearch/Screens/CommandTokens.h"
#include "Intelligence/FrameSearch/Screens/KeyDetail.h"
#include "Intelligence/FrameSearch/Screens/KeyDetailCandidates.h"
#include "Intelligence/FrameSearch/Screens/ScreenKeyReveals.h"

namespace murmory::ai {
namespace {

using Kind = KeyDetailKind;
using Category = KeyDetailCategory;
using Reading = KeyDetailCandidates::Reading;
using Source = KeyDetailCandidates::Source;

}  // namespace

void PrintTo(const KeyDetailCandidates::Reading& r, std::ostream* os) {
  *os << "{" << rawValue(r.kind) << ", '" << r.label << "', '" << r.value << "', " << r.lineIndex << ", "
      << r.isTemplate << ", " << r.inList << "}";
}

namespace {

KeyDetailCandidates standardRules() {
  return KeyDetailCandidates{KeyDetailConfiguration::standard(), ScreenCaptureConfiguration::standard()};
}

TEST(KeyDetailVocabulary, CategoryWordsFitsAndAudioTime) {
  const std::vector<std::pair<std::string, std::optional<Category>>> words = {
      {"  Accounts & domains ", Category::accounts}, {"API keys", Category::credentials},
      {"Command keys", Category::credentials},       {"web links", Category::links},
      {"IDs", Category::ids},                        {"identity", Category::ids},
      {"misc", std::nullopt},                        {"", std::nullopt}};
  for (const auto& [text, category] : words) EXPECT_EQ(parseKeyDetailCategory(text), category) << text;
  EXPECT_TRUE(fits(Category::links, Kind::email));
  EXPECT_FALSE(fits(Category::ids, Kind::email));
  EXPECT_TRUE(fits(Category::commands, Kind::added));
  EXPECT_TRUE(fits(Category::credentials, Kind::guid));
  EXPECT_EQ(keyDetailCategory("Credentials"), std::nullopt);
  KeyDetail detail;
  detail.firstTimeMs = 90500;
  EXPECT_DOUBLE_EQ(detail.audioTime(std::nullopt), 90.5);
  EXPECT_DOUBLE_EQ(detail.audioTime(2.0), 92.5);
  EXPECT_DOUBLE_EQ(detail.audioTime(INFINITY), 90.5);
  EXPECT_EQ(KeyDetailConfiguration::standard().commandVerbs.size(), 100u);
  EXPECT_EQ(KeyDetailConfiguration::standard().commandPrefixes.size(), 28u);
}

TEST(KeyDetailSources, SourcesTakeLabelsFlattenTitlesAndSortSlidesFirst) {
  db::StoredScreenCapture a{1, 9, {}};
  a.record.ordinal = 2;
  a.record.firstTimeMs = 1000;
  a.record.label = "";
  a.record.title = "Console";
  db::StoredScreenCapture b{2, 9, {}};
  b.record.ordinal = 1;
  b.record.firstTimeMs = 1000;
  db::StoredSlide s{3, 9, {}};
  s.record.firstTimeMs = 1000;
  s.record.title = "Plan\n\n Q3 ";
  const auto sources = KeyDetailCandidates::sources({a, b}, {s});
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0].kind, KeyDetail::Source::slide);
  EXPECT_EQ(sources[0].title, "Plan / Q3");
  EXPECT_EQ(sources[1].id, 2);
  EXPECT_EQ(sources[1].title, "");
  EXPECT_EQ(sources[2].title, "Console");
  EXPECT_EQ(KeyDetailCandidates::lines(" a  b \r\n\t\n c"), (std::vector<std::string>{"a  b", "c"}));
  // One endless recognised line is cut before it is read.
  EXPECT_EQ(KeyDetailCandidates::lines(std::string(5000, 'x'))[0].size(), KeyDetailCandidates::maximumLineCharacters);
}

TEST(KeyDetailReadings, KindsLabelsAndLinesPerPass) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<Reading> readings;
  };
  const std::string guid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  const std::vector<Case> cases = {
      {{"Client Secret: Xy7~Qm2.Lk9_Pz4-Rt", "Tenant ID: " + guid},
       {{Kind::credential, "Client Secret", "Xy7~Qm2.Lk9_Pz4-Rt", 0},
        {Kind::identifier, "Tenant ID", guid, 1}}},
      {{"Client Secret", "Xy7~Qm2.Lk9_Pz4-Rt"}, {{Kind::credential, "Client Secret", "Xy7~Qm2.Lk9_Pz4-Rt", 1}}},
      {{"PS C:\\Users\\me> Get-Mailbox -Identity sam"}, {{Kind::command, "", "Get-Mailbox -Identity sam", 0}}},
      {{"Frob-Mailbox -Identity sam"}, {}},
      {{"git is a tool we use"}, {}},
      {{"git"}, {}},
      {{"az login --tenant \\", "contoso.onmicrosoft.com"},
       {{Kind::command, "", "az login --tenant contoso.onmicrosoft.com", 0},
        {Kind::domain, "", "contoso.onmicrosoft.com", 1}}},
      {{"kubectl get pods |", "grep api"}, {{Kind::command, "", "kubectl get pods | grep api", 0}}},
      {{"az keyvault show --name", "kv-prod", "--query id"},
       {{Kind::command, "", "az keyvault show --name kv-prod", 0}}},
      {{"curl -H \"x: <token>\" https://api.contoso.com/v1"},
       {{Kind::command, "", "curl -H \"x: <token>\" https://api.contoso.com/v1", 0, true},
        {Kind::url, "", "https://api.contoso.com/v1", 0}}},
      {{"git st", guid}, {{Kind::guid, "", guid, 1}}},
      {{"Admin portal: https://admin.contoso.com/users)."}, {{Kind::url, "Admin portal", "https://admin.contoso.com/users", 0}}},
      {{"see https://x.contoso.com/a...b and https://caf\u00E9.com/x and https://localhost/x"}, {}},
      {{"Write to sam@contoso.com about contoso.com and fabrikam.io and zoom.us"},
       {{Kind::email, "", "sam@contoso.com", 0}, {Kind::domain, "", "fabrikam.io", 0}}},
  };
  const auto rules = standardRules();
  for (const auto& c : cases) EXPECT_EQ(rules.readings(c.lines), c.readings) << c.lines[0];
}

TEST(KeyDetailReadings, ListsOfFiveAddressesAreMarked) {
  const auto rules = standardRules();
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i) lines.push_back("https://site" + std::to_string(i) + ".contoso.com/page");
  auto readings = rules.readings(lines);
  ASSERT_EQ(readings.size(), 5u);
  EXPECT_TRUE(std::all_of(readings.begin(), readings.end(), [](const Reading& r) { return r.inList; }));
  lines.pop_back();
  readings = rules.readings(lines);
  EXPECT_TRUE(std::none_of(readings.begin(), readings.end(), [](const Reading& r) { return r.inList; }));
  EXPECT_EQ(KeyDetailCandidates::addressLabel("https://a.io/x", "Step 2. Open - https://a.io/x"), "Open");
  EXPECT_EQ(KeyDetailCandidates::addressLabel("https://a.io/x", "see the page at: https://a.io/x"), "");
  EXPECT_TRUE(KeyDetailCandidates::isCredentialLabel("Connection-String"));
  EXPECT_FALSE(KeyDetailCandidates::isCredentialLabel("Tenant ID"));
}

TEST(CommandTokens, TokensDistancesAndComparisons) {
  using T = CommandTokens::Tokens;
  const double s = 0.125;
  EXPECT_EQ(CommandTokens::tokens("Git Push -U Origin Main"), (T{"g1t", "push", "-u", "0r1g1n", "ma1n"}));
  EXPECT_EQ(CommandTokens::tokens("docker run - d x.y"), (T{"d0cker", "run", "-d", "x", "y"}));
  EXPECT_TRUE(CommandTokens::tokens(",\"[].").empty());
  EXPECT_EQ(CommandTokens::editDistance("", "abcde", 0), 5u);
  EXPECT_EQ(CommandTokens::editDistance("flaw", "lawn", 2), 2u);
  EXPECT_GT(CommandTokens::editDistance("flaw", "lawn", 0), 0u);
  EXPECT_FALSE(CommandTokens::sameWord("abcde", "abcdx", s));
  EXPECT_TRUE(CommandTokens::sameWord("abcdefghij", "abcdefghix", s));
  EXPECT_FALSE(CommandTokens::sameWord("abcdefghij", "abcdefghxx", s));
  EXPECT_TRUE(CommandTokens::sameWord("abcdefghijklmnop", "abcdefghijklmnxx", s));
  auto tk = CommandTokens::tokens;
  EXPECT_TRUE(CommandTokens::same(tk("git commit -a -m x"), tk("git commit -m x"), s));
  EXPECT_FALSE(CommandTokens::same(tk("ls -la"), tk("ls"), s));
  EXPECT_FALSE(CommandTokens::same(tk("git push"), tk("push git"), s));
  EXPECT_TRUE(CommandTokens::isCut(tk("kubectl get"), tk("kubectl get pods"), s));
  EXPECT_TRUE(CommandTokens::isCut(tk("kubectl get po"), tk("kubectl get pods"), s));
  EXPECT_FALSE(CommandTokens::isCut(tk("kubectl get pods"), tk("kubectl get pods"), s));
  EXPECT_FALSE(CommandTokens::isScrap(T{"a", "b"}, T{"a", "b", "c", "d", "e"}, s));
  EXPECT_TRUE(CommandTokens::isScrap(T{"a", "c", "e"}, T{"a", "b", "c", "d", "e"}, s));
  EXPECT_FALSE(CommandTokens::isScrap(T{"x", "c", "e"}, T{"a", "b", "c", "d", "e"}, s));
  EXPECT_TRUE(CommandTokens::isNearCopy(T{"az", "prod"}, T{"az", "kv-prod"}, s));
  EXPECT_FALSE(CommandTokens::isNearCopy(T{"prod", "dev"}, T{"kv-prod", "kv-dev"}, s));
}

Reading reading(Kind kind, std::string value, std::string label = "", bool inList = false) {
  return Reading{kind, std::move(label), std::move(value), 0, false, inList};
}

TEST(KeyDetailClusters, KindPrecedenceBestValueAndCheck) {
  auto c = KeyDetailCandidates::Cluster::born(reading(Kind::domain, "contoso.com"), 0);
  c.add(reading(Kind::domain, "contoso.com"), 0);
  c.add(reading(Kind::url, "https://contoso.com"), 1);
  EXPECT_EQ(c.kind, Kind::url);
  EXPECT_EQ(c.label, "");
  EXPECT_EQ(c.sourceIndexes, (std::vector<int>{0, 1}));

  auto key = KeyDetailCandidates::Cluster::born(reading(Kind::secret, "Ab12Cd34"), 0);
  for (int i = 0; i < 3; ++i) key.add(reading(Kind::secret, "Ab12Cd34"), 0);
  key.add(reading(Kind::secret, "Ab12CdE4"), 0);
  EXPECT_EQ(key.bestValue(), "Ab12Cd34");
  EXPECT_TRUE(key.needsCheck());
  for (int i = 0; i < 5; ++i) key.add(reading(Kind::secret, "Ab12Cd34"), 0);
  EXPECT_FALSE(key.needsCheck());  // 8 against 1
  key.add(reading(Kind::secret, "Ab12CdE4"), 0);
  EXPECT_TRUE(key.needsCheck());  // 8 against 2
  auto tie = KeyDetailCandidates::Cluster::born(reading(Kind::secret, "bbbb"), 0);
  tie.add(reading(Kind::secret, "bbbb"), 0);
  tie.add(reading(Kind::secret, "aaaa"), 0);
  EXPECT_EQ(tie.bestValue(), "aaaa");
  auto folds = KeyDetailCandidates::Cluster::born(reading(Kind::secret, "ABC0"), 0);
  folds.add(reading(Kind::secret, "abcO"), 0);
  EXPECT_EQ(folds.foldedReadings(), std::vector<std::string>{"abc0"});
}

TEST(KeyDetailClusters, UrlsMergingAndCutCommands) {
  EXPECT_TRUE(KeyDetailCandidates::sameURL("https://www.a.io/abcd", "a.io/abce"));
  EXPECT_FALSE(KeyDetailCandidates::sameURL("a.io/ab", "a.io/ac"));
  EXPECT_FALSE(KeyDetailCandidates::sameURL("a.io/abcd", "b.io/abcd"));
  const auto rules = standardRules();
  auto a = KeyDetailCandidates::Cluster::born(reading(Kind::secret, "Qz7Xk2Lm9Pw4Rt6Yv8Bn"), 0);
  a.add(reading(Kind::secret, "Qz7Xk2Lm9Pw4Rt6Yv8Bn"), 0);
  auto b = KeyDetailCandidates::Cluster::born(reading(Kind::command, "git push origin main"), 1);
  b.add(reading(Kind::command, "git push origin main"), 1);
  auto c = KeyDetailCandidates::Cluster::born(reading(Kind::secret, "Qz7Xk2Lm9Pw4Rt6Yv8B0"), 2);
  c.add(reading(Kind::secret, "Qz7Xk2Lm9Pw4Rt6Yv8B0"), 2);
  const auto merged = rules.mergingSimilar({a, b, c});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].sourceIndexes, (std::vector<int>{0, 2}));
  EXPECT_EQ(merged[1].kind, Kind::command);

  auto whole = KeyDetailCandidates::Cluster::born(reading(Kind::command, "kubectl get pods -n prod"), 0);
  whole.add(reading(Kind::command, "kubectl get pods -n prod"), 0);
  auto cut = KeyDetailCandidates::Cluster::born(reading(Kind::command, "kubectl get po"), 3);
  cut.add(reading(Kind::command, "kubectl get po"), 3);
  auto out = rules.absorbingCutCommands({whole, cut});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].sourceIndexes, (std::vector<int>{0, 3}));
  auto other = KeyDetailCandidates::Cluster::born(reading(Kind::command, "kubectl get pods -n test"), 1);
  other.add(reading(Kind::command, "kubectl get pods -n test"), 1);
  out = rules.absorbingCutCommands({whole, other, cut});
  ASSERT_EQ(out.size(), 2u);  // fits both: dropped, its sources go nowhere
  EXPECT_EQ(out[0].sourceIndexes, std::vector<int>{0});
}

std::vector<Source> sourcesOf(const std::vector<std::string>& texts) {
  std::vector<Source> sources;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Source s;
    s.kind = KeyDetail::Source::slide;
    s.id = static_cast<std::int64_t>(i) + 1;
    s.ordinal = static_cast<int>(i) + 1;
    s.firstTimeMs = static_cast<std::int64_t>(i) * 60000;
    s.ocrText = texts[i];
    sources.push_back(s);
  }
  return sources;
}

// The clusters of the sources as the plain loops make them: a value not seen before is put to
// every cluster in order, and so is every cluster's best value when similar ones are merged.
std::vector<KeyDetailCandidates::Cluster> plainClusters(const KeyDetailCandidates& rules, const std::vector<Source>& sources) {
  using Cluster = KeyDetailCandidates::Cluster;
  std::vector<Cluster> found;
  std::map<std::string, std::size_t> grouping;
  for (std::size_t p = 0; p < sources.size(); ++p) {
    for (const auto& reading : rules.readings(KeyDetailCandidates::lines(sources[p].ocrText))) {
      const std::string key = std::string(rawValue(family(reading.kind))) + "|" + ScreenKeyReveals::fold(reading.value);
      std::size_t index = found.size();
      if (auto known = grouping.find(key); known != grouping.end()) {
        index = known->second;
      } else {
        for (std::size_t i = 0; i < found.size() && index == found.size(); ++i) {
          if (found[i].accepts(reading.kind, reading.value, rules)) index = i;
        }
        if (index == found.size()) found.push_back(Cluster::born(reading, static_cast<int>(p)));
        grouping.emplace(key, index);
      }
      found[index].add(reading, static_cast<int>(p));
    }
  }
  std::vector<Cluster> merged;
  for (auto& c : found) {
    const auto into = std::find_if(merged.begin(), merged.end(),
                                   [&](const Cluster& e) { return e.accepts(c.kind, c.bestValue(), rules); });
    if (into == merged.end()) merged.push_back(std::move(c));
    else into->merge(c);
  }
  return rules.absorbingCutCommands(std::move(merged));
}

std::string described(const KeyDetailCandidates::Cluster& c) {
  std::string out = std::string(rawValue(c.kind)) + "|" + c.label + "|" + c.folded + "|" + std::to_string(c.firstSource) +
                    "|" + std::to_string(c.firstLine) + "|" + std::to_string(c.isTemplate) + std::to_string(c.listOnly) + "|";
  for (const auto& [value, count] : c.readings) out += value + "=" + std::to_string(count) + ";";
  for (int index : c.sourceIndexes) out += std::to_string(index) + ",";
  for (const auto& words : c.commandWords) {
    for (const auto& word : words) out += word + " ";
    out += "/";
  }
  return out;
}

TEST(KeyDetailClusters, TheClusterSearchFindsWhatThePlainLoopFinds) {
  // Few values, each read many ways (O/0, l/1, I/1 misreads, one character off, cut commands,
  // one site's pages), so that most readings meet a cluster that should or nearly should take them.
  const auto rules = standardRules();
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 random(seed);
    auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    auto misread = [&](std::string value) {
      for (auto& c : value) {
        const auto roll = random() % 8;
        if (c == 'O' && roll < 3) c = '0';
        else if (c == 'l' && roll < 3) c = '1';
        else if (c == 'I' && roll < 2) c = 'l';
        else if (roll == 7 && random() % 6 == 0) c = static_cast<char>('a' + random() % 26);
      }
      return value;
    };
    const std::vector<std::string> secrets = {"Qz7OXk2Lm9IPw4lRt6Yv8B", "Ol7IXk2Lm9OPw4lRt6Yv8Z", "Ab3dEf6hIj9kLm0pQrOl", "Zz9yXw8vUt7sRq6pOnIl"};
    const std::vector<std::string> guids = {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "3f2504e0-4f89-11d3-9a0c-0305e82c3391",
                                            "9a0c0305-e82c-4f89-11d3-3f2504e03301"};
    const std::vector<std::string> sites = {"https://portal.contoso.com/setup/page", "https://portal.contoso.com/setup/pago",
                                            "https://www.portal.contoso.com/setup/page", "https://login.fabrikam.io/x/y"};
    const std::vector<std::string> commands = {"kubectl rollout restart deployment/api -n production",
                                               "kubectl rollout restart deployment/apl -n production",
                                               "az keyvault secret show --vault-name kv-prod --name db"};
    std::vector<std::string> texts;
    for (int s = 0; s < 40; ++s) {
      std::string text;
      for (int k = 0; k < 5; ++k) {
        switch (random() % 7) {
          case 0: text += "Client Secret: " + misread(pick(secrets)); break;
          case 1: text += "token " + misread(pick(secrets)); break;
          case 2: text += "Tenant ID: " + misread(pick(guids)); break;
          case 3: text += "Open " + misread(pick(sites)) + " now"; break;
          case 4: text += "Mail sam@" + misread("contoso.com") + " or see " + misread("fabrikam.io"); break;
          case 5: {
            const std::string c = misread(pick(commands));
            text += "$ " + (random() % 3 == 0 ? c.substr(0, c.size() - 1 - random() % 14) : c);
            break;
          }
          default: text += "The plan covers hiring and the roadmap"; break;
        }
        text += "\n";
      }
      texts.push_back(std::move(text));
    }
    const auto sources = sourcesOf(texts);
    std::vector<std::string> fast, plain;
    for (const auto& c : rules.clusters(sources)) fast.push_back(described(c));
    for (const auto& c : plainClusters(rules, sources)) plain.push_back(described(c));
    EXPECT_EQ(fast, plain) << "seed " << seed;
    EXPECT_GT(plain.size(), 5u);
  }
}

TEST(KeyDetailOffering, ScoresGarbledTextAndWhatIsWorthOffering) {
  const auto rules = standardRules();
  auto cluster = KeyDetailCandidates::Cluster::born(reading(Kind::credential, "x"), 0);
  cluster.add(reading(Kind::credential, "x"), 0);
  EXPECT_NEAR(rules.score(cluster), 0.92, 1e-9);
  cluster.kind = Kind::command;
  cluster.isTemplate = true;
  EXPECT_NEAR(rules.score(cluster), 0.452, 1e-9);
  EXPECT_TRUE(KeyDetailCandidates::looksGarbled("run ab12cd now"));
  EXPECT_FALSE(KeyDetailCandidates::looksGarbled("run a1b now"));
  EXPECT_TRUE(KeyDetailCandidates::looksGarbled("3f2504e0-4f89-11d3-9a0c-0305e82c33zz"));
  EXPECT_FALSE(KeyDetailCandidates::looksGarbled("3f2504e0-4f89-11d3-9a0c-0305e82c3301"));

  auto candidate = [](Kind kind, std::string value, std::string said = "", std::vector<int> sources = {0}) {
    KeyDetailCandidates::Candidate c;
    c.kind = kind;
    c.value = std::move(value);
    c.said = std::move(said);
    c.sourceIndexes = std::move(sources);
    return c;
  };
  auto portal = candidate(Kind::url, "https://portal.contoso.com/x", "open the portal");
  auto fabrikam = candidate(Kind::url, "https://fabrikam.com/x", "open fabrikam now");
  auto listed = candidate(Kind::email, "sam@contoso.com", "ask sam");
  listed.isFromList = true;
  auto twice = candidate(Kind::domain, "contoso.com", "", {0, 1});
  auto tool = candidate(Kind::command, "kubectl");
  auto templ = candidate(Kind::command, "kubectl get <pod>");
  templ.isTemplate = true;
  auto real = candidate(Kind::command, "kubectl get api-0");
  const auto kept = KeyDetailCandidates::worthOffering({portal, fabrikam, listed, twice, tool, templ, real});
  std::vector<std::string> values;
  for (const auto& k : kept) values.push_back(k.value);
  EXPECT_EQ(values, (std::vector<std::string>{"https://fabrikam.com/x", "sam@contoso.com", "contoso.com",
                                              "kubectl get api-0"}));
}

TEST(KeyDetailCandidateList, OneClusterPerValueWithContextAndWhatWasSaid) {
  const auto rules = standardRules();
  const auto sources = sourcesOf({"Setup\nClient Secret: Xy7~Qm2.Lk9_Pz4-Rt\nthen restart", "nothing", "x", "Client Secret: Xy7~Qm2.Lk9_Pz4-Rt"});
  const std::vector<ScreenCaptureRanker::TranscriptLine> transcript = {
      {-50, -45.0, "ends on the window"}, {-50, -45.01, "too early"}, {10, 12, "copy the secret"}};
  const auto candidates = rules.candidates(sources, transcript, NAN);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].sourceIndex, 0);
  EXPECT_EQ(candidates[0].sourceIndexes, (std::vector<int>{0, 3}));
  EXPECT_EQ(candidates[0].context, (std::vector<std::string>{"Setup", "then restart"}));
  EXPECT_EQ(candidates[0].said, "ends on the window copy the secret");
  EXPECT_EQ(candidates[0].kind, Kind::credential);
  auto none = rules;
  none.configuration.maximumCandidates = 0;
  EXPECT_TRUE(none.candidates(sources, transcript, 0).empty());
}

TEST(KeyDetailCandidateList, MisreadsAndCutCommandsAcrossSourcesGiveOneCandidateEach) {
  const auto rules = standardRules();
  const auto sources = sourcesOf({"API key: Ab3dEf6hIj9kLm0pQr", "API key: Ab3dEf6hIj9k1m0pQr",
                                  "API key: Ab3dEf6hIj9kLmOpQr", "$ kubectl rollout restart deploy/api -n prod",
                                  "$ kubectl rollout restart deploy/api", "$ kubectl rollout restart deploy/api -n prod"});
  const auto candidates = rules.candidates(sources, {}, 0);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].kind, Kind::credential);
  EXPECT_EQ(candidates[0].sourceIndexes, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(candidates[1].value, "kubectl rollout restart deploy/api -n prod");
  EXPECT_EQ(candidates[1].sourceIndexes, (std::vector<int>{3, 4, 5}));
  // Equal inputs give equal candidates.
  EXPECT_EQ(rules.candidates(sources, {}, 0), candidates);
}

}  // namespace
}  // namespace murmory::ai
