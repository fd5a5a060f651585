#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Intelligence/ActionItems/ActionItemFilter.h"
#include "Intelligence/ActionItems/ActionItemOwnership.h"
#include "Intelligence/ActionItems/ActionItemPrompt.h"
#include "Intelligence/ActionItems/ActionItemQuality.h"
#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"

namespace murmory::ai {
namespace {

using std::nullopt;
using Kind = ActionItemMeetingKind;
using Rejection = ActionItemQuality::Rejection;
using Ownership = ActionItemOwnership;
using Opt = std::optional<std::string>;

// MARK: Prompt and meeting kind

TEST(ActionItemPromptTest, QueryTexts) {
  EXPECT_EQ(ActionItemPrompt::baseQuery.size(), 2093u);
  EXPECT_TRUE(ActionItemPrompt::baseQuery.starts_with("Find action items in this meeting"));
  EXPECT_TRUE(ActionItemPrompt::baseQuery.ends_with("- Do NOT add headers, notes, or explanations"));
  EXPECT_EQ(ActionItemPrompt::query({}, Kind::general), ActionItemPrompt::baseQuery);
  EXPECT_EQ(ActionItemPrompt::query({" "}, Kind::interview),
            ActionItemPrompt::baseQuery + "\n\n" + ActionItemPrompt::interviewGuidance);
  EXPECT_EQ(ActionItemPrompt::query({"Sam"}, Kind::general),
            ActionItemPrompt::baseQuery + "\n\nPeople in this meeting: Sam.");
}

TEST(ActionItemPromptTest, PeopleLine) {
  EXPECT_EQ(ActionItemPrompt::peopleLine({"  Sam Lee ", "sam lee", "", "Priya"}), "People in this meeting: Sam Lee, Priya.");
  std::vector<std::string> thirteen;
  for (char c = 'A'; c < 'A' + 13; ++c) thirteen.push_back(std::string(1, c) + "x");
  EXPECT_EQ(ActionItemPrompt::peopleLine(thirteen),
            "People in this meeting: Ax, Bx, Cx, Dx, Ex, Fx, Gx, Hx, Ix, Jx, Kx, Lx.");
  EXPECT_EQ(ActionItemPrompt::peopleLine({std::string(301, 'a'), "Sam"}), nullopt);
  EXPECT_EQ(ActionItemPrompt::peopleLine({std::string(300, 'a')}), "People in this meeting: " + std::string(300, 'a') + ".");
  EXPECT_EQ(ActionItemPrompt::peopleLine({std::string(297, 'a'), "Sam"}), "People in this meeting: " + std::string(297, 'a') + ".");
  EXPECT_EQ(ActionItemPrompt::peopleLine({}), nullopt);
}

TEST(ActionItemPromptTest, PeopleNamesLeaveOutTheUserAndPhoneCallers) {
  MeetingRosterTimeline roster;
  roster.participants = {{"Me", MeetingRosterTimeline::Role::host, true},
                         {"Dial-in 1", MeetingRosterTimeline::Role::participant, false, true},
                         {"Priya", MeetingRosterTimeline::Role::participant, false}};
  EXPECT_EQ(ActionItemPrompt::peopleNames(&roster), std::vector<std::string>{"Priya"});
  roster.participants.pop_back();
  EXPECT_TRUE(ActionItemPrompt::peopleNames(&roster).empty());
  EXPECT_TRUE(ActionItemPrompt::peopleNames(nullptr).empty());
}

TEST(ActionItemMeetingKindTest, Classify) {
  struct Case {
    Opt title, summary, sample;
    Kind kind;
  };
  for (const auto& c : std::vector<Case>{
           {"Backend Engineer role", nullopt, "What is your notice period?", Kind::interview},
           {"Weekly sync", nullopt, "What is your notice period?", Kind::general},
           {"Weekly sync", nullopt, "Walk me through your design; the candidate said", Kind::interview},
           {"Sync", "We talked about hiring more people.", nullopt, Kind::interview},
           {"Sync", "We talked about rehiring more people.", nullopt, Kind::general},
           {"Final Round with Dana", nullopt, nullopt, Kind::interview},
           {nullopt, nullopt, nullopt, Kind::general}})
    EXPECT_EQ(classifyMeetingKind(c.title, c.summary, c.sample), c.kind) << c.title.value_or("");
  EXPECT_EQ(actionItemMeetingKind("interview"), Kind::interview);
  EXPECT_EQ(actionItemMeetingKind("Interview"), nullopt);
}

// MARK: Quality

TEST(ActionItemQualityTest, Rejections) {
  struct Case {
    std::string text;
    Opt owner, due;
    std::optional<Rejection> rejection;
  };
  for (const auto& c : std::vector<Case>{
           {"", nullopt, nullopt, Rejection::acknowledgement},
           {"...!", nullopt, nullopt, Rejection::acknowledgement},
           {"Okay, thanks!", "Sam", nullopt, Rejection::acknowledgement},
           {"ok send the deck", nullopt, nullopt, nullopt},
           {"Um, send the deck to the client", "Sam", "Friday", Rejection::spokenFiller},
           {"I usually review the pull requests", nullopt, nullopt, Rejection::habitual},
           {"I usually review them, can you send the link", nullopt, nullopt, nullopt},
           {"Send the report", "You", "Friday", Rejection::promptExample},
           {"Send the report", "Sam", "Friday", nullopt},
           {"Send the report", "You", nullopt, nullopt},
           {"Book the room", "David", "Thursday.", Rejection::promptExample}}) {
    EXPECT_EQ(ActionItemQuality::rejection(ParsedActionItem(c.text, c.owner, c.due)), c.rejection) << c.text;
  }
}

TEST(ActionItemQualityTest, TranscriptQuotes) {
  const std::string transcript = "so we said the vendor should finish the migration of every table before the launch party";
  const ParsedActionItem eight("the vendor should finish the migration of every");
  const ParsedActionItem nine("Then: the vendor should finish the migration of every table");
  EXPECT_EQ(ActionItemQuality::rejection(eight, transcript), nullopt);
  EXPECT_EQ(ActionItemQuality::rejection(nine, transcript), Rejection::transcriptQuote);
  EXPECT_EQ(ActionItemQuality::rejection(nine, nullopt), nullopt);
  EXPECT_FALSE(ActionItemQuality::copiesTranscript("please the vendor should finish the migration of every table",
                                                   "please " + transcript));
  // Nine words found only as the start of longer words do not count.
  EXPECT_FALSE(ActionItemQuality::copiesTranscript("the vendor should finish the migration of every tab",
                                                   transcript));
}

TEST(ActionItemQualityTest, HiddenAndVisible) {
  ActionItem thanks;
  thanks.text = "Thanks!";
  ActionItem real;
  real.text = "Send the deck";
  ActionItem doneThanks = thanks;
  doneThanks.status = ActionItem::Status::done;
  EXPECT_TRUE(ActionItemQuality::isHidden(thanks));
  EXPECT_FALSE(ActionItemQuality::isHidden(doneThanks));
  EXPECT_EQ(ActionItemQuality::visible({thanks, real, doneThanks}), (std::vector<ActionItem>{real, doneThanks}));
  EXPECT_TRUE(ActionItemQuality::visible({}).empty());
}

// MARK: Filter

TEST(ActionItemFilterTest, Dues) {
  for (const char* due : {"next Friday", "Q3", "end of sprint", "3/14", "9:30", "2pm", "2026", "Tomorrow", "21st"})
    EXPECT_TRUE(ActionItemFilter::isValidDue(due)) << due;
  for (const char* due : {"soon", "", "whenever possible", "friday friday friday friday friday friday friday",
                          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa friday"})
    EXPECT_FALSE(ActionItemFilter::isValidDue(due)) << due;
}

TEST(ActionItemFilterTest, Owners) {
  ActionItemFilter::Context context{{"Sam Lee", "Priya Nair"}, nullopt, Kind::general};
  struct Case {
    std::string owner;
    std::optional<std::string> transcript;
    bool known;
  };
  for (const auto& c : std::vector<Case>{{"Sam & Priya", nullopt, true},
                                         {"Sam and Bob", nullopt, false},
                                         {"Sam and Bob", "then bob said fine", true},
                                         {"QA", "the qa team", false},
                                         {"we", nullopt, true},
                                         {"the team", nullopt, false},
                                         {"the team", "over to the team", true}}) {
    context.transcriptText = c.transcript;
    EXPECT_EQ(ActionItemFilter::isKnownOwner(c.owner, context), c.known) << c.owner;
  }
  EXPECT_TRUE(ActionItemFilter::isKnownOwner("QA", {{"Dana QA"}, nullopt, Kind::general}));
}

TEST(ActionItemFilterTest, NearDuplicates) {
  EXPECT_TRUE(ActionItemFilter::isNearDuplicate("Send the slides", "Sending the slides"));
  EXPECT_FALSE(ActionItemFilter::isNearDuplicate("Review 3 pull requests", "Review 4 pull requests"));
  EXPECT_EQ(ActionItemFilter::stem("meetings"), "meeting");
  EXPECT_EQ(ActionItemFilter::stem("sending"), "send");
  EXPECT_EQ(ActionItemFilter::stem("slides"), "slid");
  EXPECT_EQ(ActionItemFilter::stem("goes"), "goes");
}

TEST(ActionItemFilterTest, FiltersItems) {
  const ActionItemFilter::Context open{{}, nullopt, Kind::general};
  auto kept = ActionItemFilter::filter({ParsedActionItem("Send the slides", "Sam", "soon"),
                                        ParsedActionItem("Sending the slides", "Priya"),
                                        ParsedActionItem("Sending the slides", "Sam"),
                                        ParsedActionItem("Sending the slides"), ParsedActionItem("Okay, thanks")},
                                       open);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].due, nullopt);
  EXPECT_EQ(kept[0].owner, "Sam");  // no people, no transcript: owners are kept as answered
  EXPECT_EQ(kept[1].owner, "Priya");

  // An unknown owner is removed and the key follows.
  kept = ActionItemFilter::filter({ParsedActionItem("Book the room", "Bob")}, {{"Sam"}, nullopt, Kind::general});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].owner, nullopt);
  EXPECT_EQ(kept[0].matchKey, "|book the room");

  // An interview keeps next steps and dated items, at most two.
  kept = ActionItemFilter::filter({ParsedActionItem("Review the design doc"), ParsedActionItem("Send over the references"),
                                   ParsedActionItem("Schedule the next round"), ParsedActionItem("Share your portfolio")},
                                  {{}, nullopt, Kind::interview});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].text, "Send over the references");
}

TEST(ActionItemFilterTest, CapKeepsTheStrongestInAnswerOrder) {
  std::vector<ParsedActionItem> items;
  const char* tasks[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet",
                         "kilo", "lima", "mike"};
  for (int i = 0; i < 13; ++i) items.emplace_back(std::string("Email ") + tasks[i], "Sam");
  items[2].due = "Friday";
  items[5].text = "Please email foxtrot";
  const auto kept = ActionItemFilter::filter(items, {{}, nullopt, Kind::general});
  ASSERT_EQ(kept.size(), 12u);
  EXPECT_EQ(kept.back().text, "Email lima");  // equal scores: the last one goes
  EXPECT_EQ(kept[2].due, "Friday");
}

TEST(ActionItemFilterTest, TextForm) {
  const ActionItemFilter::Context context{{"Sam"}, nullopt, Kind::general};
  EXPECT_EQ(ActionItemFilter::filter("- Unassigned: Send the deck (Due: Friday)\n- Sam: Book the room\n- Bob: Order lunch",
                                     context),
            "- Send the deck (Due: Friday)\n- Sam: Book the room\n- Order lunch");
  EXPECT_EQ(ActionItemFilter::filter("NONE", context), nullopt);
  EXPECT_EQ(ActionItemFilter::filter(std::vector<ParsedActionItem>{}, context), std::vector<ParsedActionItem>{});
}

// MARK: Ownership

TEST(ActionItemOwnershipTest, Classify) {
  const UserIdentity identity("Alexandra Chen", {"Lexi"}, "");
  struct Case {
    Opt owner;
    std::optional<UserIdentity> identity;
    Opt rosterSelf;
    std::optional<bool> override;
    Ownership expected;
  };
  for (const auto& c : std::vector<Case>{
           {nullopt, nullopt, nullopt, nullopt, Ownership::unassigned},
           {"  ", nullopt, nullopt, nullopt, Ownership::unassigned},
           {nullopt, nullopt, nullopt, true, Ownership::mine},
           {"Me", nullopt, nullopt, nullopt, Ownership::mine},
           {"I", nullopt, nullopt, nullopt, Ownership::mine},
           {"myself", nullopt, nullopt, nullopt, Ownership::mine},
           {"You & the vendor", nullopt, nullopt, nullopt, Ownership::mine},
           {"Team", nullopt, nullopt, nullopt, Ownership::unassigned},
           {"the team", nullopt, nullopt, nullopt, Ownership::unassigned},
           {"Everyone", nullopt, nullopt, nullopt, Ownership::unassigned},
           {"TBD", nullopt, nullopt, nullopt, Ownership::unassigned},
           {"Everyone, Ops", nullopt, nullopt, nullopt, Ownership::others},
           {"Lexi", identity, nullopt, nullopt, Ownership::mine},
           {"Alexandra", identity, nullopt, nullopt, Ownership::mine},
           {"Lexi", nullopt, nullopt, nullopt, Ownership::others},
           {"Jo", nullopt, "Jo Park", nullopt, Ownership::mine},
           {"J", nullopt, "J Park", nullopt, Ownership::others},
           {"Jo Smith", nullopt, "Jo Park", nullopt, Ownership::others},
           {"Me", nullopt, nullopt, false, Ownership::unassigned},
           {"Sam", nullopt, nullopt, false, Ownership::others},
           {"Sandbox team", nullopt, nullopt, nullopt, Ownership::others}})
    EXPECT_EQ(ActionItemOwnerMatcher::classify(c.owner, c.identity, c.rosterSelf, c.override), c.expected)
        << c.owner.value_or("<none>");
}

TEST(ActionItemOwnershipTest, NamesSelfWordsAndTitles) {
  EXPECT_EQ(ActionItemOwnerMatcher::names("A and B, C & D/E+F"), (std::vector<std::string>{"A", "B", "C", "D", "E", "F"}));
  EXPECT_EQ(ActionItemOwnerMatcher::names("Sandbox team"), std::vector<std::string>{"Sandbox team"});
  EXPECT_TRUE(ActionItemOwnerMatcher::isSelfWord("I and the designer"));
  EXPECT_FALSE(ActionItemOwnerMatcher::isSelfWord("the designer"));
  EXPECT_FALSE(ActionItemOwnerMatcher::isSelfWord(nullopt));
  EXPECT_EQ(ActionItemOwnerMatcher::title(Ownership::mine), "For you");
  EXPECT_EQ(ActionItemOwnerMatcher::title(Ownership::others), "For others");
  EXPECT_EQ(ActionItemOwnerMatcher::title(Ownership::unassigned), "Unassigned");
  ActionItem item;
  item.owner = "me";
  item.mineOverride = false;
  EXPECT_EQ(ActionItemOwnerMatcher::classify(item, nullopt, nullopt), Ownership::unassigned);
}

}  // namespace
}  // namespace murmory::ai
