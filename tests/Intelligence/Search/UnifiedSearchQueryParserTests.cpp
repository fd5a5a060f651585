#include <gtest/gtest.h>

#include <algorithm>

#include "Intelligence/Search/UnifiedSearchConfiguration.h"
#include "Intelligence/Search/UnifiedSearchQueryParser.h"

namespace murmory::ai {
namespace {

using Strings = std::vector<std::string>;
const auto& standard = UnifiedSearchConfiguration::standard;

UnifiedSearchQuery parse(std::string_view query, const Strings& names = {}) {
  return UnifiedSearchQueryParser::parse(query, names, standard);
}

TEST(UnifiedSearchValuesTest, SourcesReadTheirRawValuesAndSortScreenBeforeFrame) {
  EXPECT_EQ(momentSourceFromRawValue("screen"), MomentSource::screen);
  for (const char* raw : {"Screen", "SCREEN", "screens", ""}) EXPECT_EQ(momentSourceFromRawValue(raw), std::nullopt) << raw;
  for (auto source : allMomentSources) EXPECT_EQ(momentSourceFromRawValue(rawValue(source)), source);
  std::vector<MomentSource> sources{MomentSource::frame, MomentSource::screen, MomentSource::slide, MomentSource::transcript};
  std::sort(sources.begin(), sources.end(), MomentSourceOrder{});
  EXPECT_EQ(sources, (std::vector<MomentSource>{MomentSource::transcript, MomentSource::slide, MomentSource::screen,
                                                MomentSource::frame}));
  EXPECT_TRUE(standard.hintWords(MomentSource::frame).contains("shared"));
  EXPECT_TRUE(standard.hintWords(MomentSource::screen).contains("shared"));
  EXPECT_TRUE(standard.hintWords(MomentSource::slide).contains("deck"));
  EXPECT_FALSE(standard.hintWords(MomentSource::frame).contains("deck"));
  EXPECT_EQ(standard.commonWordNames.size(), 29u);
  EXPECT_EQ(standard.fillerWords.size(), 27u);
  EXPECT_EQ(standard.transcriptHintWords.size(), 10u);
}

TEST(UnifiedSearchValuesTest, MomentsEndNoEarlierThanTheyStart) {
  struct Case {
    double start, end, stored;
  };
  for (const auto& c : {Case{12, 10, 12}, Case{12, std::nan(""), 12}, Case{12, 12, 12}, Case{12, 15, 15}}) {
    const MomentHit hit("transcript-1-1", 1, MomentSource::transcript, c.start, c.end, {}, std::nullopt, std::nullopt,
                        0, std::nullopt, {});
    EXPECT_EQ(hit.audioEndTime, c.stored) << c.end;
  }
  EXPECT_EQ((PersonMatch{"sarah", {}}).displayName(), "sarah");
  EXPECT_EQ((PersonMatch{"sarah", {"Sarah Lee", "Sarah Park"}}).displayName(), "Sarah Lee");
  EXPECT_TRUE(UnifiedSearchResults::empty().allMoments().empty());
  EXPECT_TRUE(UnifiedSearchResults::empty().contentIsEmpty);
  auto hit = [](std::string id) { return MomentHit(id, 1, MomentSource::slide, 0, 0, {}, {}, {}, 0, {}, {}); };
  UnifiedSearchResults two{{{1, {hit("a"), hit("b")}, 1}, {2, {hit("c")}, 0.5}}, std::nullopt, false, false, {}, {}};
  Strings ids;
  for (const auto& m : two.allMoments()) ids.push_back(m.id);
  EXPECT_EQ(ids, (Strings{"a", "b", "c"}));
}

TEST(UnifiedSearchQueryParserTest, Tokenizes) {
  struct Case {
    std::string text;
    Strings words;
  };
  const Case cases[] = {
      {"Sarah\u2019s budget,", {"Sarah", "budget"}},
      {"O'Brien's", {"O", "Brien"}},
      {"SARAH'S", {"SARAH"}},
      {"James'", {"James"}},
      {"--", {}},
      {"well-known 2024/25", {"well", "known", "2024", "25"}},
      {"don't e-mail Q3", {"don", "t", "e", "mail", "Q3"}},
      {"budget?!  \n review", {"budget", "review"}},
      {"caf\u00e9 \u00fcber", {"caf\u00e9", "\u00fcber"}},
      {std::string("a\0b", 3) + " \xEE\x80\x80x\xEE\x80\x81", {"a", "b", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(UnifiedSearchQueryParser::tokenize(c.text), c.words) << c.text;
}

TEST(UnifiedSearchQueryParserTest, ReadsTheExampleQuestion) {
  const auto query = parse("  When did Sarah mention the Q3 budget on the slides?\n", {"Sarah Lee", "Tom Brandt"});
  EXPECT_EQ(query.raw, "When did Sarah mention the Q3 budget on the slides?");
  EXPECT_EQ(query.contentTerms, (Strings{"q3", "budget"}));
  EXPECT_EQ(query.hints, (MomentSources{MomentSource::transcript, MomentSource::slide}));
  EXPECT_EQ(query.person, (PersonMatch{"Sarah", {"Sarah Lee"}}));
  EXPECT_EQ(query.visualText, "mention the Q3 budget on the slides");
}

TEST(UnifiedSearchQueryParserTest, NamesAPersonOnlyByTheNameRules) {
  struct Case {
    std::string query;
    Strings names;
    std::optional<PersonMatch> person;
    Strings terms;
  };
  const Case cases[] = {
      {"Al budget", {"Al Jones"}, std::nullopt, {"al", "budget"}},
      {"will the budget pass", {"Will Okafor"}, std::nullopt, {"budget", "pass"}},
      {"what did Will say", {"Will Okafor"}, PersonMatch{"Will", {"Will Okafor"}}, {}},
      {"Sarah", {"Sarah Park", "Sarah Lee"}, PersonMatch{"Sarah", {"Sarah Lee", "Sarah Park"}}, {}},
      {"Sarah", {"Sarah Park", "Sarah", "Sarah Lee"}, PersonMatch{"Sarah", {"Sarah", "Sarah Lee", "Sarah Park"}}, {}},
      {"sarah lee", {"Sarah Lee"}, PersonMatch{"sarah lee", {"Sarah Lee"}}, {}},
      {"José-Luis roadmap", {"jose luis"}, PersonMatch{"José Luis", {"jose luis"}}, {"roadmap"}},
      {"speaker budget", {"Speaker 1", "SPK 2", "You", "Unknown participant", "12345", "--"}, std::nullopt,
       {"speaker", "budget"}},
      {"you budget", {"You"}, std::nullopt, {"budget"}},
  };
  for (const auto& c : cases) {
    const auto query = parse(c.query, c.names);
    EXPECT_EQ(query.person, c.person) << c.query;
    EXPECT_EQ(query.contentTerms, c.terms) << c.query;
  }
  // A pair wins over the single word at the same place, and later mentions of the person are no terms.
  const auto repeated = parse("Sarah Lee budget and Sarah", {"Sarah Lee", "Sarah"});
  EXPECT_EQ(repeated.person, (PersonMatch{"Sarah Lee", {"Sarah Lee"}}));
  EXPECT_EQ(repeated.contentTerms, Strings{"budget"});
  EXPECT_EQ(repeated.visualText, "budget and");
  const auto onlyName = parse("Sarah Lee", {"Sarah Lee"});
  EXPECT_TRUE(onlyName.contentIsEmpty());
  EXPECT_TRUE(onlyName.hints.empty());
  EXPECT_EQ(onlyName.visualText, "");
  // A duplicated known name gives one match.
  EXPECT_EQ(parse("Dana", {"Dana Reyes", "Dana Reyes"}).person, (PersonMatch{"Dana", {"Dana Reyes"}}));
}

TEST(UnifiedSearchQueryParserTest, SortsWordsIntoTermsHintsAndVisualText) {
  struct Case {
    std::string query;
    Strings terms;
    MomentSources hints;
    std::string visual;
  };
  const Case cases[] = {
      {"budget Budget budget", {"budget"}, {}, "budget Budget budget"},
      {"a x budget", {"budget"}, {}, "a x budget"},
      {"shared roadmap", {"roadmap"}, {MomentSource::frame, MomentSource::screen}, "shared roadmap"},
      {"meeting about the deck", {}, {MomentSource::slide}, "about the deck"},
      {"", {}, {}, ""},
      {" \n\t ", {}, {}, ""},
  };
  for (const auto& c : cases) {
    const auto query = parse(c.query);
    EXPECT_EQ(query.contentTerms, c.terms) << c.query;
    EXPECT_EQ(query.hints, c.hints) << c.query;
    EXPECT_EQ(query.visualText, c.visual) << c.query;
    EXPECT_FALSE(query.person) << c.query;
  }
}

TEST(UnifiedSearchQueryParserTest, ReadsOnlyTheFirst256CharactersOfAnyBytes) {
  const std::string first = std::string(250, ' ') + "alpha ";  // 256 characters
  EXPECT_EQ(parse(first + "omega").contentTerms, Strings{"alpha"});
  EXPECT_TRUE(parse(std::string(255, ' ') + "zz").contentTerms.empty());  // the 257th character is not read
  EXPECT_EQ(parse(std::string(254, ' ') + "zz").contentTerms, Strings{"zz"});
  // Megabytes, invalid UTF-8, NUL, markers and direction marks: an answer, no crash.
  std::string junk(4 << 20, '\xff');
  junk.replace(0, 20, std::string("\0\xEE\x80\x80\xE2\x80\x8E" "budget\xC3", 15));
  const auto query = parse(junk);
  EXPECT_LE(query.raw.size(), 256u * 4);
  EXPECT_EQ(query.contentTerms.front(), "budget");
}

TEST(UnifiedSearchFTSTest, QuotesTermsAndKeepsTheFirstSixteen) {
  using Mode = UnifiedSearchFTS::Mode;
  EXPECT_EQ(UnifiedSearchFTS::expression({"budget", "q3"}, Mode::all, 3), "\"budget\"* AND \"q3\"");
  EXPECT_EQ(UnifiedSearchFTS::expression({"budget", "q3"}, Mode::any, std::nullopt), "\"budget\" OR \"q3\"");
  EXPECT_EQ(UnifiedSearchFTS::expression({}, Mode::all, 3), std::nullopt);
  EXPECT_EQ(UnifiedSearchFTS::expression({"", ""}, Mode::any, 3), std::nullopt);
  EXPECT_EQ(UnifiedSearchFTS::expression({"say \"hi\""}, Mode::all, std::nullopt), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(UnifiedSearchFTS::expression({"ab", "", "abc"}, Mode::any, 3), "\"ab\" OR \"abc\"*");
  Strings many;
  for (int i = 0; i < 17; ++i) many.push_back("t" + std::to_string(i));
  const auto expression = *UnifiedSearchFTS::expression(many, Mode::any, std::nullopt);
  EXPECT_NE(expression.find("\"t15\""), std::string::npos);
  EXPECT_EQ(expression.find("\"t16\""), std::string::npos);
}

// Every term of three characters or more matches the longer forms of its word, wherever it stands
// in the query, but for the terms the search takes whole.
TEST(UnifiedSearchFTSTest, EveryTermOfThreeCharactersOrMoreIsAPrefix) {
  using Mode = UnifiedSearchFTS::Mode;
  const struct {
    Strings terms;
    std::set<std::string> whole;
    std::optional<std::string> expected;
  } cases[] = {
      {{"budget", "review"}, {}, "\"budget\"* OR \"review\"*"},
      {{"invoice", "review"}, {}, "\"invoice\"* OR \"review\"*"},
      {{"ter", "budg", "review"}, {}, "\"ter\"* OR \"budg\"* OR \"review\"*"},
      {{"déjà", "vu"}, {}, "\"déjà\"* OR \"vu\""},  // four characters, six bytes
      {{"budget", ""}, {}, "\"budget\"*"},
      {{"budget", "ter", "budg", "vu"}, {"budget"}, "\"budget\" OR \"ter\"* OR \"budg\"* OR \"vu\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnifiedSearchFTS::expression(c.terms, Mode::any, 3, c.whole), c.expected) << c.terms.front();
  }
}

// A person types a few words; more than 32, or more than the characters a search reads, is a
// pasted page.
TEST(UnifiedSearchQueryParserTest, TellsAPastedPageFromTypedWords) {
  const auto words = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "w" + std::to_string(i) + " ";
    return text;
  };
  const struct {
    const char* name;
    std::string query;
    bool pasted;
  } cases[] = {
      {"two words", "budget plans", false},
      {"32 words", words(32), false},
      {"33 words", words(33), true},
      {"256 characters of three words", "budget plans " + std::string(240, 'x'), false},
      {"trailing spaces past what is read", "budget plans" + std::string(400, ' '), false},
      {"a word past what is read", std::string(250, ' ') + "alpha omega", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.query).pasted, c.pasted) << c.name;
}

}  // namespace
}  // namespace murmory::ai
