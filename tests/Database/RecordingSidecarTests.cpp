#include "Database/RecordingSidecar.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include "Platform/FileUtil.h"
#include "support/TempFolder.h"

namespace murmory::db {
namespace {

namespace fs = std::filesystem;
using Kind = RecordingSidecar::ReadResult::Kind;
using namespace std::chrono_literals;

// Dates in a sidecar are kept to the microsecond.
platform::Date at(double seconds) {
  auto micros = std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
  return platform::Date(std::chrono::duration_cast<platform::Date::duration>(micros));
}

RecordingSidecar minimal() {
  return RecordingSidecar(1, at(1735812000.25), "Standup.mov", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt);
}

RecordingSidecar full() {
  RecordingSidecar::CalendarEvent event;
  event.calendarItemID = "item-1";
  event.externalID = "ext/1";
  event.occurrenceStart = at(1735812000);
  event.title = "Weekly \"sync\"";
  event.notesExcerpt = "Agenda: budget";
  event.attendeesJSON = R"([{"name":"Ana"}])";
  event.organizer = "Ana";
  event.organizerIsCurrentUser = true;
  event.platform = "zoom";
  event.linkedBy = "join";
  event.createdAt = at(1735811999.5);

  RecordingSidecar::Roster roster;
  roster.platform = "teams";
  roster.source = "accessibility";
  roster.coverage = 0.75;
  roster.participants = {{"Ana", "host", true, false, 0.5, 120.25}, {"Bo", "", false, true, 3, 99}};
  roster.events = {{0.5, "join", "Ana"}, {3, "join", "Bo"}};
  roster.speakingIntervals = {{"Ana", 1.5, 4.75}};

  return RecordingSidecar(1, at(1735812300.123456), "Standup.mov", "Zoom", "zoom", 0.125, event, roster);
}

class RecordingSidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = murmory::testing::makeTempDir("murmory-sidecar-");
    audio_ = folder_ / "Standup_2025-01-02T10-00-00Z.mov";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  void put(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
  std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void putSidecar(const std::string& content) { put(RecordingSidecar::url(audio_), content); }

  fs::path folder_;
  fs::path audio_;
};

TEST(RecordingSidecarNames, SidecarReplacesOnlyTheLastExtension) {
  EXPECT_EQ(RecordingSidecar::url("/r/Call.mov"), fs::path("/r/Call.murmory.json"));
  EXPECT_EQ(RecordingSidecar::url("/r/Call"), fs::path("/r/Call.murmory.json"));
  EXPECT_EQ(RecordingSidecar::url("/r/Call.final.mov"), fs::path("/r/Call.final.murmory.json"));
  EXPECT_EQ(RecordingSidecar::url("/r/Standup_2025-01-02T10-00-00Z.mov"),
            fs::path("/r/Standup_2025-01-02T10-00-00Z.murmory.json"));
  EXPECT_EQ(RecordingSidecar::corruptURL("/r/Standup_2025-01-02T10-00-00Z.mov"),
            fs::path("/r/Standup_2025-01-02T10-00-00Z.murmory.json.corrupt"));
}

TEST(RecordingSidecarRecord, InitializerDropsNonFiniteLeadTime) {
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    RecordingSidecar s(1, at(0), "a.mov", std::nullopt, std::nullopt, bad, std::nullopt, std::nullopt);
    EXPECT_FALSE(s.audioLeadTime.has_value());
  }
}

TEST(RecordingSidecarEncoding, MinimalRecordHoldsOnlyRequiredKeysInOrder) {
  const std::string text = RecordingSidecar::encode(minimal());
  const auto document = nlohmann::json::parse(text);
  ASSERT_EQ(document.size(), 3u);
  auto keys = std::vector<std::string>();
  for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"audioFileName", "schemaVersion", "writtenAt"}));
  EXPECT_LT(text.find("audioFileName"), text.find("schemaVersion"));
  EXPECT_LT(text.find("schemaVersion"), text.find("writtenAt"));
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_NE(text.find('\n'), std::string::npos);  // pretty-printed
  EXPECT_EQ(document["writtenAt"].get<double>(), 1735812000.25);
}

TEST(RecordingSidecarEncoding, KeysOfEveryObjectAreSorted) {
  const std::string text = RecordingSidecar::encode(full());
  const auto position = [&](const char* key) { return text.find(std::string("\"") + key + "\""); };
  EXPECT_LT(position("appName"), position("audioFileName"));
  EXPECT_LT(position("audioFileName"), position("audioLeadTime"));
  EXPECT_LT(position("audioLeadTime"), position("calendarEvent"));
  EXPECT_LT(position("calendarEvent"), position("meetingPlatform"));
  EXPECT_LT(position("meetingPlatform"), position("roster"));
  EXPECT_LT(position("roster"), position("schemaVersion"));
  EXPECT_LT(position("attendeesJSON"), position("calendarItemID"));
  EXPECT_LT(position("coverage"), position("events"));
  EXPECT_LT(position("firstSeen"), position("isPhone"));
}

TEST(RecordingSidecarEncoding, NonFiniteNumbersAreRefusedNeverWrittenAsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<std::pair<const char*, std::function<void(RecordingSidecar&)>>> cases = {
      {"lead time set directly", [&](RecordingSidecar& s) { s.audioLeadTime = nan; }},
      {"coverage", [&](RecordingSidecar& s) { s.roster->coverage = inf; }},
      {"participant first seen", [&](RecordingSidecar& s) { s.roster->participants[0].firstSeen = nan; }},
      {"participant last seen", [&](RecordingSidecar& s) { s.roster->participants[1].lastSeen = -inf; }},
      {"event time", [&](RecordingSidecar& s) { s.roster->events[0].time = nan; }},
      {"interval start", [&](RecordingSidecar& s) { s.roster->speakingIntervals[0].start = inf; }},
      {"interval end", [&](RecordingSidecar& s) { s.roster->speakingIntervals[0].end = nan; }},
  };
  for (auto& [name, spoil] : cases) {
    RecordingSidecar s = full();
    spoil(s);
    try {
      RecordingSidecar::encode(s);
      ADD_FAILURE() << name << " was encoded";
    } catch (const RecordingSidecarError& error) {
      EXPECT_EQ(error.code(), RecordingSidecarErrorCode::nonFiniteNumber) << name;
    }
  }
}

TEST_F(RecordingSidecarTest, WrittenRecordReadsBackEqual) {
  for (const RecordingSidecar& record : {minimal(), full()}) {
    ASSERT_TRUE(RecordingSidecar::write(record, audio_));
    auto result = RecordingSidecar::read(audio_);
    ASSERT_EQ(result.kind(), Kind::valid);
    EXPECT_EQ(result, RecordingSidecar::ReadResult::valid(record));
    EXPECT_EQ(*result.sidecar(), record);
  }
}

// A sidecar written as a recording starts says so in a key of its own, which older readers skip
// and a library's write (any record it makes) leaves out.
TEST_F(RecordingSidecarTest, ASidecarWrittenAtTheStartSaysSoAndReadsBack) {
  RecordingSidecar started = minimal();
  started.writtenAtStart = true;
  const auto document = nlohmann::json::parse(RecordingSidecar::encode(started));
  EXPECT_EQ(document.value("writtenAtStart", false), true);
  EXPECT_FALSE(nlohmann::json::parse(RecordingSidecar::encode(minimal())).contains("writtenAtStart"));
  ASSERT_TRUE(RecordingSidecar::write(started, audio_));
  const auto read = RecordingSidecar::read(audio_);
  ASSERT_EQ(read.kind(), Kind::valid);
  EXPECT_TRUE(read.sidecar()->writtenAtStart);
  EXPECT_EQ(*read.sidecar(), started);
}

TEST_F(RecordingSidecarTest, FailedWriteKeepsTheOldFile) {
  ASSERT_TRUE(RecordingSidecar::write(full(), audio_));
  const std::string before = get(RecordingSidecar::url(audio_));
  RecordingSidecar bad = full();
  bad.roster->coverage = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(RecordingSidecar::write(bad, audio_), RecordingSidecarError);
  EXPECT_EQ(get(RecordingSidecar::url(audio_)), before);
  for (const auto& entry : fs::directory_iterator(folder_)) {
    EXPECT_EQ(entry.path(), RecordingSidecar::url(audio_)) << "left behind: " << entry.path();
  }
}

TEST_F(RecordingSidecarTest, WriteWithoutFolderReturnsFalseAndCreatesNothing) {
  EXPECT_FALSE(RecordingSidecar::write(minimal(), folder_ / "gone" / "a.mov"));
  EXPECT_FALSE(fs::exists(folder_ / "gone"));
  put(folder_ / "plain", "x");
  EXPECT_FALSE(RecordingSidecar::write(minimal(), folder_ / "plain" / "a.mov"));
  EXPECT_EQ(get(folder_ / "plain"), "x");
}

TEST_F(RecordingSidecarTest, ReadResultsFollowVersionAndDamageRules) {
  const struct {
    const char* name;
    std::string content;
    Kind kind;
    std::int64_t version;
  } cases[] = {
      {"only a newer version", R"({"schemaVersion": 2})", Kind::newerVersion, 2},
      {"newer version with anything", R"({"schemaVersion": 7, "writtenAt": "x", "roster": 3})", Kind::newerVersion, 7},
      {"current version missing keys", R"({"schemaVersion": 1})", Kind::unreadable, 0},
      {"version as string", R"({"schemaVersion": "2"})", Kind::unreadable, 0},
      {"version as fraction", R"({"schemaVersion": 1.5})", Kind::unreadable, 0},
      {"empty file", "", Kind::unreadable, 0},
      {"broken json", R"({"schemaVersion": 1,)", Kind::unreadable, 0},
      {"array", "[1]", Kind::unreadable, 0},
      {"required key wrong type", R"({"schemaVersion":1,"writtenAt":"now","audioFileName":"a.mov"})", Kind::unreadable, 0},
      {"optional key wrong type", R"({"schemaVersion":1,"writtenAt":1,"audioFileName":"a.mov","appName":3})",
       Kind::unreadable, 0},
      {"roster missing a key", R"({"schemaVersion":1,"writtenAt":1,"audioFileName":"a.mov",
         "roster":{"platform":"zoom","source":"video","coverage":1,"participants":[],"events":[]}})",
       Kind::unreadable, 0},
      {"number too large for a double", R"({"schemaVersion":1,"writtenAt":1e999,"audioFileName":"a.mov"})",
       Kind::unreadable, 0},
      {"invalid utf-8", "{\"schemaVersion\":1,\"writtenAt\":1,\"audioFileName\":\"\xff\"}", Kind::unreadable, 0},
  };
  for (const auto& c : cases) {
    putSidecar(c.content);
    auto result = RecordingSidecar::read(audio_);
    EXPECT_EQ(result.kind(), c.kind) << c.name;
    EXPECT_EQ(result.version(), c.version) << c.name;
    EXPECT_FALSE(result.sidecar().has_value()) << c.name;
  }
}

TEST_F(RecordingSidecarTest, ReaderIgnoresUnknownKeysNullsAndUncheckedTexts) {
  putSidecar(R"({"schemaVersion": 0, "writtenAt": 12.5, "audioFileName": "a.mov", "appName": null,
                 "futureKey": {"x": [1, 2]},
                 "calendarEvent": {"calendarItemID": "c", "occurrenceStart": 1, "title": "t",
                   "attendeesJSON": "[]", "organizerIsCurrentUser": false, "platform": "meet",
                   "linkedBy": "manual", "createdAt": 2, "externalID": null}})");
  auto result = RecordingSidecar::read(audio_);
  ASSERT_EQ(result.kind(), Kind::valid);
  const RecordingSidecar& s = *result.sidecar();
  EXPECT_EQ(s.schemaVersion, 0);
  EXPECT_EQ(s.writtenAt, at(12.5));
  EXPECT_FALSE(s.appName.has_value());
  ASSERT_TRUE(s.calendarEvent.has_value());
  EXPECT_EQ(s.calendarEvent->linkedBy, "manual");
  EXPECT_FALSE(s.calendarEvent->externalID.has_value());
}

TEST_F(RecordingSidecarTest, MissingFolderOrFileReadsAsNone) {
  EXPECT_EQ(RecordingSidecar::read(audio_), RecordingSidecar::ReadResult::none());
  EXPECT_EQ(RecordingSidecar::read(folder_ / "nowhere" / "a.mov").kind(), Kind::none);
}

TEST_F(RecordingSidecarTest, FolderOrFifoAtSidecarPathIsUnreadable) {
  fs::create_directory(RecordingSidecar::url(audio_));
  EXPECT_EQ(RecordingSidecar::read(audio_).kind(), Kind::unreadable);
  fs::remove(RecordingSidecar::url(audio_));
  // Opening a FIFO for reading would wait for a writer forever.
  ASSERT_EQ(mkfifo(RecordingSidecar::url(audio_).c_str(), 0600), 0);
  EXPECT_EQ(RecordingSidecar::read(audio_).kind(), Kind::unreadable);
  // A link to nothing is no sidecar.
  fs::remove(RecordingSidecar::url(audio_));
  fs::create_symlink(folder_ / "nowhere.json", RecordingSidecar::url(audio_));
  EXPECT_EQ(RecordingSidecar::read(audio_).kind(), Kind::none);
}

TEST_F(RecordingSidecarTest, OversizedSidecarIsUnreadableWithoutBeingParsed) {
  // A valid document padded beyond the cap with whitespace: a reader that read it whole would
  // find it valid.
  std::string content = R"({"schemaVersion":1,"writtenAt":1,"audioFileName":"a.mov"})";
  content.append(RecordingSidecar::maxFileBytes, ' ');
  putSidecar(content);
  EXPECT_EQ(RecordingSidecar::read(audio_).kind(), Kind::unreadable);
}

// Dates follow the one rule for stored dates: a value beyond the clock's range is damage, never
// clamped or overflowed into some other date.
TEST_F(RecordingSidecarTest, FarDatesAreDamageNotClampedOrOverflowed) {
  const struct {
    const char* writtenAt;
    Kind kind;
  } cases[] = {{"1e300", Kind::unreadable}, {"-1e300", Kind::unreadable}, {"9000000001", Kind::unreadable},
               {"8999999999", Kind::valid}, {"-8999999999", Kind::valid}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writtenAt);
    putSidecar(std::string(R"({"schemaVersion":1,"writtenAt":)") + c.writtenAt + R"(,"audioFileName":"a.mov"})");
    auto result = RecordingSidecar::read(audio_);
    ASSERT_EQ(result.kind(), c.kind);
    if (c.kind == Kind::valid) {
      EXPECT_EQ(result.sidecar()->writtenAt, at(std::atof(c.writtenAt)));
    }
  }
}

TEST_F(RecordingSidecarTest, RemoveDeletesAndFailsWhenThereIsNone) {
  ASSERT_TRUE(RecordingSidecar::write(minimal(), audio_));
  RecordingSidecar::remove(audio_);
  EXPECT_FALSE(fs::exists(RecordingSidecar::url(audio_)));
  EXPECT_THROW(RecordingSidecar::remove(audio_), platform::FileError);
}

TEST_F(RecordingSidecarTest, MoveReplacesTargetAndLeavesItWhenNothingToMove) {
  const fs::path renamed = folder_ / "Weekly sync.mov";
  ASSERT_TRUE(RecordingSidecar::write(full(), audio_));
  put(RecordingSidecar::url(renamed), "old target");
  RecordingSidecar::move(audio_, renamed);
  EXPECT_FALSE(fs::exists(RecordingSidecar::url(audio_)));
  EXPECT_EQ(RecordingSidecar::read(renamed), RecordingSidecar::ReadResult::valid(full()));

  // No sidecar at the old path: the existing target stays as it is.
  const std::string target = get(RecordingSidecar::url(renamed));
  RecordingSidecar::move(folder_ / "Other.mov", renamed);
  EXPECT_EQ(get(RecordingSidecar::url(renamed)), target);

  // Same sidecar path (only the audio extension differs): nothing happens.
  RecordingSidecar::move(renamed, folder_ / "Weekly sync.m4a");
  EXPECT_EQ(get(RecordingSidecar::url(renamed)), target);
}

TEST_F(RecordingSidecarTest, SettingAsideKeepsOnlyTheLatestUnreadableCopy) {
  putSidecar("first broken");
  RecordingSidecar::setAsideUnreadable(audio_);
  putSidecar("second broken");
  RecordingSidecar::setAsideUnreadable(audio_);
  EXPECT_FALSE(fs::exists(RecordingSidecar::url(audio_)));
  EXPECT_EQ(get(RecordingSidecar::corruptURL(audio_)), "second broken");
  RecordingSidecar::setAsideUnreadable(audio_);  // nothing left to set aside: no failure
  EXPECT_EQ(get(RecordingSidecar::corruptURL(audio_)), "second broken");
}

}  // namespace
}  // namespace murmory::db
