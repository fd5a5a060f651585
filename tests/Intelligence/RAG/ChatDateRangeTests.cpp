#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Intelligence/RAG/ChatDateRange.h"
#include "Intelligence/RAG/ChatPeriodPlan.h"
#include "Platform/TimeUtil.h"

namespace murmory::ai {
namespace {

using platform::Calendar;
using platform::Date;

Date at(const char* iso) {
  auto d = platform::parseISO8601(iso);
  EXPECT_TRUE(d.has_value()) << iso;
  return d.value_or(Date{});
}

Calendar calendar(const char* zone, int firstWeekday = 2, const char* locale = "en_GB") {
  Calendar::Settings s;
  s.timeZone = zone;
  s.locale = locale;
  s.firstWeekday = firstWeekday;
  return Calendar(s);
}

struct Case {
  const char* question;
  const char* now;
  const char* zone;
  int firstWeekday;
  const char* start;   // nullptr: no match
  const char* end;
  const char* phrase;  // the matched words as they stand in the question
};

TEST(ChatDateRangeTest, MatchesThePhrasesItKnowsAndNothingElse) {
  const char* Z = "Europe/Berlin";
  const std::vector<Case> cases = {
      {"", "2026-12-16T12:00:00+01:00", Z, 2, nullptr, nullptr, nullptr},
      {"what did we decide about pricing?", "2026-12-16T12:00:00+01:00", Z, 2, nullptr, nullptr, nullptr},
      {"What did we decide LAST WEEK?", "2026-12-16T12:00:00+01:00", Z, 2, "2026-12-07T00:00:00+01:00",
       "2026-12-14T00:00:00+01:00", "LAST WEEK"},
      {"todays notes", "2026-12-16T12:00:00+01:00", Z, 2, nullptr, nullptr, nullptr},
      {"yesterdays notes", "2026-12-16T12:00:00+01:00", Z, 2, nullptr, nullptr, nullptr},
      {"today’s notes", "2026-12-16T12:00:00+01:00", Z, 2, "2026-12-16T00:00:00+01:00", "2026-12-17T00:00:00+01:00",
       "today’s"},
      {"What happened last week of March?", "2026-12-16T12:00:00+01:00", Z, 2, nullptr, nullptr, nullptr},
      {"What did we decide in the last week?", "2026-12-16T12:00:00+01:00", Z, 2, "2026-12-09T00:00:00+01:00",
       "2026-12-17T00:00:00+01:00", "in the last week"},
      {"over the past month", "2026-12-16T12:00:00+01:00", Z, 2, "2026-11-16T00:00:00+01:00",
       "2026-12-17T00:00:00+01:00", "over the past month"},
      {"the last 0 days", "2026-12-16T12:00:00+01:00", Z, 2, nullptr, nullptr, nullptr},
      {"past 400 days", "2026-12-16T12:00:00+01:00", Z, 2, nullptr, nullptr, nullptr},
      {"last 53 weeks", "2026-12-16T12:00:00+01:00", Z, 2, nullptr, nullptr, nullptr},
      {"last 1000 days", "2026-12-16T12:00:00+01:00", Z, 2, nullptr, nullptr, nullptr},
      {"last 52 weeks", "2026-12-16T12:00:00+01:00", Z, 2, "2025-12-17T00:00:00+01:00", "2026-12-17T00:00:00+01:00",
       "last 52 weeks"},
      {"the past 1 day", "2026-12-16T12:00:00+01:00", Z, 2, "2026-12-15T00:00:00+01:00", "2026-12-17T00:00:00+01:00",
       "the past 1 day"},
      {"budget in March", "2026-03-10T12:00:00+01:00", Z, 2, "2026-03-01T00:00:00+01:00", "2026-04-01T00:00:00+02:00",
       "in March"},
      {"budget in December", "2026-03-10T12:00:00+01:00", Z, 2, "2025-12-01T00:00:00+01:00",
       "2026-01-01T00:00:00+01:00", "in December"},
      {"in Sept. 2024", "2026-03-10T12:00:00+01:00", Z, 2, "2024-09-01T00:00:00+02:00", "2024-10-01T00:00:00+02:00",
       "in Sept. 2024"},
      {"Sept 2024 review", "2026-03-10T12:00:00+01:00", Z, 2, "2024-09-01T00:00:00+02:00",
       "2024-10-01T00:00:00+02:00", "Sept 2024"},
      {"pricing in March 2024", "2026-03-10T12:00:00+01:00", Z, 2, "2024-03-01T00:00:00+01:00",
       "2024-04-01T00:00:00+02:00", "in March 2024"},
      {"plans for March 2030", "2026-03-10T12:00:00+01:00", Z, 2, nullptr, nullptr, nullptr},
      {"may I ask about the roadmap", "2026-03-10T12:00:00+01:00", Z, 2, nullptr, nullptr, nullptr},
      {"what did we say yesterday and today?", "2026-12-16T12:00:00+01:00", Z, 2, "2026-12-15T00:00:00+01:00",
       "2026-12-16T00:00:00+01:00", "yesterday"},
      {"last month", "2026-03-31T12:00:00+02:00", Z, 2, "2026-02-01T00:00:00+01:00", "2026-03-01T00:00:00+01:00",
       "last month"},
      // The day before a spring-forward Monday has 23 hours; this week holds it whole.
      {"yesterday", "2026-03-30T12:00:00+02:00", Z, 2, "2026-03-29T00:00:00+01:00", "2026-03-30T00:00:00+02:00",
       "yesterday"},
      {"this week", "2026-03-27T12:00:00+01:00", Z, 2, "2026-03-23T00:00:00+01:00", "2026-03-30T00:00:00+02:00",
       "this week"},
      // Sao Paulo skipped midnight on 4 November 2018: that day began at 01:00.
      {"today", "2018-11-04T12:00:00-02:00", "America/Sao_Paulo", 1, "2018-11-04T01:00:00-02:00",
       "2018-11-05T00:00:00-02:00", "today"},
      // Weeks from Monday and from Sunday.
      {"this week", "2026-12-16T12:00:00+01:00", Z, 2, "2026-12-14T00:00:00+01:00", "2026-12-21T00:00:00+01:00",
       "this week"},
      {"this week", "2026-12-16T12:00:00+01:00", Z, 1, "2026-12-13T00:00:00+01:00", "2026-12-20T00:00:00+01:00",
       "this week"},
      {"🙂 what about last week?", "2026-12-16T12:00:00+01:00", Z, 2, "2026-12-07T00:00:00+01:00",
       "2026-12-14T00:00:00+01:00", "last week"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.question) + " @ " + c.now);
    const std::string question = c.question;
    const auto match = ChatDateRange::match(question, at(c.now), calendar(c.zone, c.firstWeekday));
    if (!c.start) {
      EXPECT_FALSE(match.has_value());
      continue;
    }
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(platform::formatISO8601(match->range.start), platform::formatISO8601(at(c.start)));
    EXPECT_EQ(platform::formatISO8601(match->range.end), platform::formatISO8601(at(c.end)));
    EXPECT_EQ(question.substr(match->phrase.begin, match->phrase.end - match->phrase.begin), c.phrase);
  }
}

TEST(ChatDateRangeTest, LabelsADayWithOneDateAndALongerPeriodWithTwo) {
  const auto berlin = calendar("Europe/Berlin");
  const ChatDateRange day{at("2026-12-16T00:00:00+01:00"), at("2026-12-17T00:00:00+01:00")};
  EXPECT_EQ(day.label(berlin), "16 December 2026");
  const ChatDateRange week{at("2026-12-14T00:00:00+01:00"), at("2026-12-21T00:00:00+01:00")};
  EXPECT_EQ(week.label(berlin), "14 December 2026 to 20 December 2026");
  // English names whatever the user's language.
  EXPECT_EQ(ChatDateContext::format(ChatDateContext::todayPattern, at("2025-12-16T10:00:00+01:00"),
                                    calendar("Europe/Berlin", 2, "de_DE")),
            "Tuesday, 16 December 2025");
  EXPECT_EQ(ChatDateContext::format(ChatDateContext::recordingDayPattern, at("2025-06-03T10:00:00+02:00"), berlin),
            "Tue 3 Jun 2025");
}

TEST(ChatDateRangeTest, CoverageLineOnlyWhenSomeButNotAllAreRead) {
  EXPECT_EQ(ChatDateContext::coverageLine(0, 5), std::nullopt);
  EXPECT_EQ(ChatDateContext::coverageLine(5, 5), std::nullopt);
  EXPECT_EQ(ChatDateContext::coverageLine(3, 5), "Showing 3 of 5 recordings from that period.");
}

TEST(ChatPeriodPlanTest, ContextLinesByCase) {
  const auto berlin = calendar("Europe/Berlin");
  const ChatDateRange pastWeek{at("2026-12-08T00:00:00+01:00"), at("2026-12-16T00:00:00+01:00")};
  const ChatPeriodPlan within{ChatPeriodPlan::Within{pastWeek, 12}};
  EXPECT_EQ(within.contextLines(5, berlin),
            (std::vector<std::string>{"The question is about 8 December 2026 to 15 December 2026.",
                                      "Showing 5 of 12 recordings from that period."}));
  EXPECT_EQ(within.contextLines(12, berlin).size(), 1u);
  EXPECT_EQ(within.contextLines(0, berlin).size(), 1u);
  const ChatPeriodPlan empty{ChatPeriodPlan::Empty{{at("2026-12-15T00:00:00+01:00"), at("2026-12-16T00:00:00+01:00")}}};
  EXPECT_EQ(empty.contextLines(0, berlin),
            (std::vector<std::string>{"No recordings were found for 15 December 2026. The passages below are the "
                                      "closest matches from other dates."}));
  EXPECT_TRUE(ChatPeriodPlan{}.contextLines(3, berlin).empty());
}

TEST(ChatRetrievalQueryTest, RetrievalQueryDropsThePhraseUnlessNothingIsLeft) {
  const auto berlin = calendar("Europe/Berlin");
  const auto now = at("2026-12-16T12:00:00+01:00");
  struct Q {
    const char* question;
    const char* query;
  };
  for (const auto& q : std::vector<Q>{{"What happened last week?", "What happened?"},
                                      {"Show me everything from yesterday", "Show me everything from yesterday"},
                                      {"Any meetings today?", "Any meetings today?"},
                                      {"Q3 roadmap in March", "Q3 roadmap"},
                                      {"pricing\n\n  and   hiring last week ?", "pricing and hiring?"},
                                      {"🙂 budget last week?", "🙂 budget?"},
                                      {"🙂 what about last week?", "🙂 what about last week?"},
                                      {"no period here  ", "no period here  "}}) {
    SCOPED_TRACE(q.question);
    const std::string question = q.question;
    EXPECT_EQ(ChatRetrievalQuery::retrievalQuery(question, ChatDateRange::match(question, now, berlin)), q.query);
  }
}

TEST(ChatRetrievalQueryTest, ContentWordsAndTidying) {
  EXPECT_FALSE(ChatRetrievalQuery::hasContent("a 5 x"));
  EXPECT_FALSE(ChatRetrievalQuery::hasContent(""));
  EXPECT_TRUE(ChatRetrievalQuery::hasContent("don’t know"));
  EXPECT_FALSE(ChatRetrievalQuery::hasContent("don't"));
  EXPECT_TRUE(ChatRetrievalQuery::hasContent("don’t"));
  EXPECT_FALSE(ChatRetrievalQuery::hasContent("it’s"));
  EXPECT_EQ(ChatRetrievalQuery::words("Ana's budget, Q3’s plan"), (std::vector<std::string>{"ana", "budget", "q3", "plan"}));
  EXPECT_EQ(ChatRetrievalQuery::tidied("  what\n\tabout  this , then ?  "), "what about this, then?");
  // A closing bracket is not one of the marks that lose the space before them.
  EXPECT_EQ(ChatRetrievalQuery::tidied("(see this )"), "(see this )");
}

}  // namespace
}  // namespace murmory::ai
