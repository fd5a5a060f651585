#include "App/Intents/RecordingIntents.h"

#include "Intelligence/Connect/ConnectShortcutsReader.h"

namespace murmory::app {

namespace {

template <class Record>
std::vector<RecordingEntity> entitiesOf(const std::vector<Record>& records) {
  std::vector<RecordingEntity> result;
  result.reserve(records.size());
  for (const auto& record : records) result.emplace_back(record);
  return result;
}

ai::ConnectActionItemFilter filterOf(ActionItemStatusOption option) {
  switch (option) {
    case ActionItemStatusOption::open: return ai::ConnectActionItemFilter::open;
    case ActionItemStatusOption::done: return ai::ConnectActionItemFilter::done;
    case ActionItemStatusOption::all: break;
  }
  return ai::ConnectActionItemFilter::all;
}

std::string curlyQuoted(const std::string& title) { return "\u201C" + title + "\u201D"; }

}  // namespace

RecordingEntity::RecordingEntity(const ai::ConnectRecordingSummary& summary)
    : id(summary.id),
      title(summary.title),
      date(ai::ConnectShortcutsReader::date(summary).value_or(platform::Date{})),
      duration(summary.durationSeconds),
      platform(summary.platform ? summary.platform : summary.appName) {}

RecordingEntity::RecordingEntity(const ai::ConnectSpotlightItem& item)
    : id(item.id), title(item.title), date(item.date), duration(item.durationSeconds), platform(item.platform) {}

std::string RecordingEntity::subtitle(const std::string& locale, const std::string& timeZone) const {
  return platform::formatMediumDateShortTime(date, locale, timeZone);
}

RecordingEntity::AttributeSet RecordingEntity::attributeSet(const std::string& locale, const std::string& timeZone) const {
  AttributeSet set;
  set.title = title;
  set.displayName = title;
  set.contentDescription = subtitle(locale, timeZone);
  set.contentCreationDate = date;
  set.duration = duration;
  set.keywords = {"meeting", "recording"};
  if (platform && !platform->empty()) set.keywords.push_back(*platform);
  return set;
}

ai::Json RecordingEntity::json() const {
  ai::Json j{{"id", id},
             {"title", title},
             {"date", platform::formatISO8601(date)},
             {"durationSeconds", duration},
             {"subtitle", subtitle()},
             {"link", ai::RecordingDeepLink::text(id, 0)}};
  if (platform) j["platform"] = *platform;
  return j;
}

std::vector<RecordingEntity> RecordingEntityQuery::entities(const std::vector<std::int64_t>& ids) const {
  return environment.run([&](ai::ConnectShortcutsReader& reader) { return entitiesOf(reader.recordingListings(ids)); });
}

std::vector<RecordingEntity> RecordingEntityQuery::entities(const std::string& matching) const {
  return environment.run(
      [&](ai::ConnectShortcutsReader& reader) { return entitiesOf(reader.findRecordings(matching, matchLimit)); });
}

std::vector<RecordingEntity> RecordingEntityQuery::suggestedEntities() const {
  return environment.run(
      [&](ai::ConnectShortcutsReader& reader) { return entitiesOf(reader.findRecordings(std::nullopt, suggestionLimit)); });
}

std::string_view rawValue(ActionItemStatusOption option) {
  switch (option) {
    case ActionItemStatusOption::open: return "open";
    case ActionItemStatusOption::done: return "done";
    case ActionItemStatusOption::all: break;
  }
  return "all";
}

std::optional<ActionItemStatusOption> actionItemStatusOption(std::string_view raw) {
  for (auto option : {ActionItemStatusOption::open, ActionItemStatusOption::done, ActionItemStatusOption::all}) {
    if (rawValue(option) == raw) return option;
  }
  return std::nullopt;
}

IntentResult<std::vector<RecordingEntity>> FindRecordingsIntent::perform(ConnectIntentsEnvironment& environment) const {
  auto found = environment.run([&](ai::ConnectShortcutsReader& reader) { return entitiesOf(reader.findRecordings(query, limit)); });
  std::string dialog;
  if (found.empty()) {
    dialog = "No recordings match.";
  } else if (found.size() == 1) {
    dialog = "Found " + curlyQuoted(found.front().title) + ".";
  } else {
    dialog = "Found " + std::to_string(found.size()) + " recordings. The best match is " + curlyQuoted(found.front().title) + ".";
  }
  return {std::move(found), std::move(dialog)};
}

IntentResult<RecordingEntity> GetLatestRecordingIntent::perform(ConnectIntentsEnvironment& environment) const {
  auto latest = environment.run([](ai::ConnectShortcutsReader& reader) { return RecordingEntity(reader.latestRecording()); });
  std::string dialog = "Your latest recording is " + curlyQuoted(latest.title) + ".";
  return {std::move(latest), std::move(dialog)};
}

IntentResult<std::string> GetSummaryIntent::perform(ConnectIntentsEnvironment& environment) const {
  auto text = environment.run([&](ai::ConnectShortcutsReader& reader) {
    const std::int64_t id = recording ? *recording : reader.latestRecording().id;
    return reader.summaryText(id);
  });
  return {text, text};
}

IntentResult<std::string> GetTranscriptIntent::perform(ConnectIntentsEnvironment& environment) const {
  return {environment.run([&](ai::ConnectShortcutsReader& reader) { return reader.transcriptText(recording); }), std::nullopt};
}

IntentResult<std::vector<std::string>> GetActionItemsIntent::perform(ConnectIntentsEnvironment& environment) const {
  auto items = environment.run([&](ai::ConnectShortcutsReader& reader) { return reader.actionItems(recording, filterOf(status)); });
  std::string dialog;
  if (items.empty()) {
    const std::string word = status == ActionItemStatusOption::open ? "open " : status == ActionItemStatusOption::done ? "done " : "";
    dialog = "You have no " + word + "action items.";
  } else {
    for (std::size_t i = 0; i < std::min(items.size(), dialogLines); ++i) {
      if (i > 0) dialog += "\n";
      dialog += "\u2022 " + items[i];
    }
    if (items.size() > dialogLines) dialog += "\n\u2026 and " + std::to_string(items.size() - dialogLines) + " more.";
  }
  return {std::move(items), std::move(dialog)};
}

void OpenRecordingIntent::perform(const std::function<void(const ai::RecordingDeepLink&)>& open) const {
  open(ai::RecordingDeepLink{target, 0});
}

const std::vector<MurmoryShortcuts::Shortcut>& MurmoryShortcuts::appShortcuts() {
  static const std::vector<Shortcut> shortcuts{
      {"Summarize Last Meeting",
       "text.append",
       {{"Summarize my last meeting in ", ""}, {"Summarize my last ", " meeting"}, {"Get my latest ", " summary"}},
       "summary"},
      {"Open Action Items",
       "checklist",
       {{"Show my open action items in ", ""}, {"What are my ", " action items"}, {"Show my ", " action items"}},
       "action-items"},
      {"Find a Meeting", "magnifyingglass", {{"Find a meeting in ", ""}, {"Search ", " recordings"}}, "find"},
  };
  return shortcuts;
}

}  // namespace murmory::app
