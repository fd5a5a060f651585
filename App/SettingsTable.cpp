#include "App/SettingsTable.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <set>

#include <pwd.h>

#include <cerrno>

#include "App/MeetingDetector.h"
#include "Intelligence/Connect/ConnectSettings.h"
#include "Intelligence/FrameSearch/FrameSearchModelCatalog.h"
#include "Intelligence/GeminiSOCKSProxy.h"
#include "Intelligence/LiveRecap/LiveRecapConfiguration.h"
#include "Intelligence/LiveRecap/LiveRecapSettingsStore.h"
#include "Intelligence/RAG/AIServiceTypes.h"
#include "Intelligence/RAG/AISettingsStore.h"
#include "Intelligence/RAG/LocalModelFiles.h"
#include "Intelligence/RAG/ModelRegistry.h"
#include "Intelligence/RAG/UserIdentity.h"
#include "Intelligence/SummaryTemplates/SummaryTemplateStore.h"
#include "Intelligence/Transcription/SpeechModels.h"
#include "Intelligence/Transcription/TranscriptionProvider.h"
#include "Intelligence/VoiceProfiles/VoiceProfileConfiguration.h"
#include "Platform/Unicode.h"
#include "Sonvelt/VideoExpiryOption.h"
#include "UI/CalendarReminderSettings.h"
#include "UI/MeetingAppSettings.h"
#include "UI/WindowPickerSettings.h"

namespace murmory::app {

using Json = nlohmann::json;
using Kind = SettingDefinition::Kind;
using Effect = SettingDefinition::Effect;
using Choices = std::function<std::vector<std::string>(const platform::UserDefaults&)>;

namespace {

Choices fixed(std::vector<std::string> values) {
  return [values = std::move(values)](const platform::UserDefaults&) { return values; };
}

SettingDefinition boolean(std::string key, bool fallback, std::string summary, Effect effect = Effect::none) {
  SettingDefinition row;
  row.key = std::move(key);
  row.kind = Kind::boolean;
  row.defaultValue = fallback;
  row.summary = std::move(summary);
  row.effect = effect;
  return row;
}

SettingDefinition integer(std::string key, std::int64_t fallback, double minimum, double maximum, std::string summary) {
  SettingDefinition row;
  row.key = std::move(key);
  row.kind = Kind::integer;
  row.defaultValue = fallback;
  row.minimum = minimum;
  row.maximum = maximum;
  row.summary = std::move(summary);
  return row;
}

SettingDefinition integerChoice(std::string key, std::int64_t fallback, std::vector<std::string> values,
                                std::string summary) {
  SettingDefinition row;
  row.key = std::move(key);
  row.kind = Kind::integer;
  row.defaultValue = fallback;
  row.choices = fixed(std::move(values));
  row.summary = std::move(summary);
  return row;
}

SettingDefinition number(std::string key, double fallback, double minimum, double maximum, std::string summary) {
  SettingDefinition row;
  row.key = std::move(key);
  row.kind = Kind::number;
  row.defaultValue = fallback;
  row.minimum = minimum;
  row.maximum = maximum;
  row.summary = std::move(summary);
  return row;
}

SettingDefinition choice(std::string key, std::string fallback, Choices choices, std::string summary,
                         Effect effect = Effect::none) {
  SettingDefinition row;
  row.key = std::move(key);
  row.kind = Kind::choice;
  row.defaultValue = std::move(fallback);
  row.choices = std::move(choices);
  row.summary = std::move(summary);
  row.effect = effect;
  return row;
}

SettingDefinition text(std::string key, std::string fallback, std::function<std::optional<std::string>(const std::string&)> check,
                       std::string summary, std::string rule = "text") {
  SettingDefinition row;
  row.textRule = std::move(rule);
  row.key = std::move(key);
  row.kind = Kind::text;
  row.defaultValue = std::move(fallback);
  row.check = std::move(check);
  row.summary = std::move(summary);
  return row;
}

// A choice row that can say why a value outside its choices is refused.
SettingDefinition withReason(SettingDefinition row, std::function<std::optional<std::string>(const std::string&)> why) {
  row.check = std::move(why);
  return row;
}

// A member of the AI service's record, which the service owns while it runs.
SettingDefinition aiMember(SettingDefinition row, std::string member) {
  row.storage = SettingDefinition::Storage::aiConfig;
  row.member = std::move(member);
  row.effect = Effect::aiService;
  row.defaultValue = ai::AIConfig::defaults().toJson().at(row.member);
  return row;
}

// Plain text of at most `limit` bytes without control characters; empty only when allowed.
std::function<std::optional<std::string>(const std::string&)> plainText(std::size_t limit, bool mayBeEmpty) {
  return [limit, mayBeEmpty](const std::string& value) -> std::optional<std::string> {
    if (value.empty() && !mayBeEmpty) return "an empty value (use reset)";
    if (value.size() > limit) return fmt::format("longer than {} bytes", limit);
    if (platform::unicode::hasControlCharacter(value)) return std::string("control characters");
    return std::nullopt;
  };
}

constexpr const char* kHttpsRule = "an https address, or empty";

// An address a download or a key may go to: https, or plain http to this computer only.
std::optional<std::string> httpsAddress(const std::string& value) {
  if (value.empty() || ai::AIConfig::acceptableOpenAIBaseURL(value)) return std::nullopt;
  return std::string("not an https address (plain http only to this computer)");
}

std::vector<std::string> meetingAppChoices(const platform::UserDefaults& defaults) {
  std::vector<std::string> ids;
  for (const auto& app : MeetingDetector::supportedApps()) ids.push_back(app.id);
  ids.push_back(MeetingDetector::browserMeetingsID);
  // The user's added apps count by their identifier; the manager only reads.
  // An id with a control or format character is no app's (and would steer the terminal that lists
  // it): it is neither offered nor accepted.
  ui::CustomMeetingAppsManager custom(const_cast<platform::UserDefaults&>(defaults));
  for (const auto& app : custom.apps()) {
    if (app.bundleId == platform::unicode::displayableText(app.bundleId, platform::unicode::TextLines::oneLine))
      ids.push_back(app.bundleId);
  }
  return ids;
}

std::vector<std::string> transcriptionProviders() {
  std::vector<std::string> values;
  for (auto provider : ai::TranscriptionProviders::allCases)
    values.emplace_back(ai::TranscriptionProviders::rawValue(provider));
  return values;
}

std::vector<std::string> geminiTranscriptionModels() {
  std::vector<std::string> values;
  for (const auto& model : ai::GeminiModel::allCases()) values.push_back(model.rawValue);
  return values;
}

std::vector<std::string> aiProviders() {
  std::vector<std::string> values;
  for (auto provider : ai::allProviders) values.emplace_back(ai::providerRawValue(provider));
  return values;
}

// The catalog's models this build can install: those its table of GGUF builds names.
std::vector<std::string> localModels() {
  std::vector<std::string> values;
  const auto& builds = ai::standardModelDownloadTable();
  for (const auto& model : ai::ModelRegistry::supportedModels())
    if (builds.contains(model.id)) values.push_back(model.id);
  return values;
}

// Why a model the catalog names is not offered; none for an id the catalog does not name.
std::optional<std::string> whyNotOffered(const std::string& id) {
  const auto entry = ai::ModelRegistry::model(id);
  if (!entry) return std::nullopt;
  if (!ai::ModelRegistry::isSupported(*entry, ai::ModelRegistry::runningAppVersion()))
    return "the model catalog names it for Murmory " + entry->minAppVersion.value_or("") + " or later";
  if (!ai::standardModelDownloadTable().contains(id))
    return "the model catalog names it, but this build of Murmory has no GGUF download of it, so it cannot install it";
  return std::nullopt;
}

std::vector<std::string> geminiAIModels() {
  std::vector<std::string> values;
  for (auto model : ai::GeminiAIModels::allCases) values.emplace_back(ai::GeminiAIModels::rawValue(model));
  return values;
}

std::vector<std::string> summaryTemplates(const platform::UserDefaults& defaults) {
  ai::SummaryTemplateStore store(const_cast<platform::UserDefaults&>(defaults));
  std::vector<std::string> ids;
  for (const auto& summaryTemplate : store.allTemplates()) ids.push_back(summaryTemplate.id());
  return ids;
}

std::vector<SettingDefinition> makeRows() {
  namespace sonvelt = murmory::sonvelt;
  const auto& recap = ai::LiveRecapConfiguration::standard;
  const auto recapInitial = ai::LiveRecapSettings::initial();
  std::vector<std::string> recapWindows;
  for (auto minutes : recap.windowMinutes) recapWindows.push_back(std::to_string(minutes));
  std::vector<std::string> expiryDays;
  for (auto option : sonvelt::kAllVideoExpiryOptions) expiryDays.push_back(std::to_string(sonvelt::rawValue(option)));

  return {
      // Recording and meeting detection
      boolean(ui::AutoRecordPreference::key, ui::AutoRecordPreference::resolvedDefault(),
              "Record calls in the enabled meeting apps by themselves"),
      [] {
        SettingDefinition row;
        row.key = ui::CustomMeetingAppsManager::enabledAppsKey;
        row.kind = Kind::choiceList;
        row.defaultValue = ui::CustomMeetingAppsManager::enabledAppsDefault;
        row.choices = meetingAppChoices;
        row.summary = "Meeting apps whose calls are recorded by themselves (meet: calls in a web browser)";
        return row;
      }(),
      boolean("autoRecordOnWake", true, "Look for a call again when the computer wakes"),
      boolean("recordVideoEnabled", false, "Film the meeting window beside the audio"),
      choice("windowSelectionMode", "smart", fixed({"smart", "alwaysAsk", "auto"}),
             "Which window is filmed: smart asks only when unsure, alwaysAsk whenever there are several, auto takes "
             "the largest"),
      integer(ui::WindowPickerSettings::timeoutKey, ui::WindowPickerSettings::defaultTimeoutSeconds,
              ui::WindowPickerSettings::minimumTimeoutSeconds, ui::WindowPickerSettings::maximumTimeoutSeconds,
              "Seconds the window question waits before the preselected window is filmed"),
      integerChoice(std::string(sonvelt::VideoExpiryPreferences::expiryOptionKey), 0, expiryDays,
                    "Days a window video is kept (0: always)"),
      // After a recording
      boolean("autoTranscribe", true, "Transcribe each recording when it is saved"),
      boolean("autoGenerateSummary", true, "Write a summary after each transcription"),
      boolean("autoGenerateActionItems", false, "Write action items after each transcription"),
      boolean("autoIndexTranscripts", true, "Index transcripts and videos for search and chat"),
      boolean(ai::AISettingsStore::aiEnabledKey, true, "AI features: summaries, action items, titles, chat"),
      boolean(std::string(ai::VoiceProfileAccess::enabledKey), true, "Learn voices and name speakers by them"),
      choice(ai::SummaryTemplateStore::defaultIDKey, std::string(ai::SummaryTemplate::defaultID), summaryTemplates,
             "The summary template used when none matches"),
      boolean(ai::SummaryTemplateStore::autoMatchKey, false, "Choose the summary template that fits each meeting"),
      // Transcription
      choice("transcriptionProvider", std::string(ai::TranscriptionProviders::rawValue(
                                          ai::TranscriptionProviders::defaultProvider())),
             fixed(transcriptionProviders()),
             "Who transcribes: apple-speech (system, PocketSphinx), whisperkit (local Whisper), murmory-cloud, "
             "gemini-cloud, deepgram",
             Effect::transcription),
      choice("whisperModel", "small.en", fixed(ai::SpeechModelCatalog::whisperVariants()),
             "The Whisper model of local transcription", Effect::transcription),
      choice("geminiModel", ai::GeminiModel::gemini35Transcribe().rawValue, fixed(geminiTranscriptionModels()),
             "The Gemini model of cloud transcription", Effect::transcription),
      text("modelHubEndpoint", {}, httpsAddress, "Where the speech models, the local AI models and the visual search model are downloaded from (empty: the public hub)",
           kHttpsRule),
      text("frameSearchModelHost", {}, httpsAddress,
           "A mirror of the visual search model, tried before the hub (empty: the hub alone)", kHttpsRule),
      text("frameSearchModelCatalog", {},
           [](const std::string& value) -> std::optional<std::string> {
             if (value.empty() || !ai::FrameSearchModelCatalog::fromJSON(value).files.empty()) return std::nullopt;
             return "not a catalog of files with their sizes and digests at https (or loopback) addresses";
           },
           "A developer's own visual search model (empty: the pinned one)",
           "a JSON catalog (version, baseURLs, dimension, files with path, size and sha256), or empty"),
      // The AI service
      aiMember(choice("ai.provider", {}, fixed(aiProviders()),
                      "Who writes summaries and answers chat: local-mlx (this computer), murmory-cloud, "
                      "openai (an OpenAI-compatible API), gemini"),
               "provider"),
      aiMember(withReason(choice("ai.model", {}, [](const platform::UserDefaults&) { return localModels(); },
                                 "The local AI model (murmory ai install downloads it)"),
                          whyNotOffered),
               "selectedModelId"),
      aiMember(text("ai.openAIBaseURL", {}, httpsAddress, "Address of the OpenAI-compatible API (empty: OpenAI's own)",
                    kHttpsRule),
               "openAIBaseURL"),
      aiMember(text("ai.openAIModel", {}, plainText(200, false), "The model the OpenAI-compatible API runs"),
               "openAIModel"),
      aiMember(choice("ai.geminiModel", {}, fixed(geminiAIModels()), "The Gemini model that writes summaries"),
               "geminiAIModel"),
      aiMember(boolean("ai.autoUnloadEnabled", true, "Unload the local AI model when it has been idle"),
               "autoUnloadEnabled"),
      aiMember(integer("ai.autoUnloadMinutes", 2, 1, 1440, "Idle minutes before the local AI model is unloaded"),
               "autoUnloadMinutes"),
      // Who the user is
      text(ai::UserIdentity::nameKey, {}, plainText(240, false), "Your name, as transcripts and summaries call you"),
      text(ai::UserIdentity::nicknamesKey, {}, plainText(240, true), "Other names you go by, separated by commas"),
      text(ai::UserIdentity::roleKey, {}, plainText(320, true), "Your role, for summaries"),
      // Cloud
      text(ai::GeminiSOCKSProxy::defaultsKey, {},
           [](const std::string& value) -> std::optional<std::string> {
             if (ai::GeminiSOCKSProxy::endpoint(value)) return std::nullopt;
             return std::string("not host:port");
           },
           "SOCKS proxy for every Gemini request, as host:port", "host:port"),
      // Live recap
      boolean(ai::LiveRecapSettingsStore::enabledKey, recapInitial.enabled, "Live recap during recordings"),
      integerChoice(ai::LiveRecapSettingsStore::windowMinutesKey, recapInitial.windowMinutes, recapWindows,
                    "Minutes of the call the live recap sums up"),
      number(ai::LiveRecapSettingsStore::refreshSecondsKey, recapInitial.refreshSeconds, 10, 600,
             "Seconds between live recap refreshes"),
      boolean(ai::LiveRecapSettingsStore::pauseInLowPowerKey, recapInitial.pauseInLowPower,
              "Pause the live recap on battery saver"),
      boolean(ai::LiveRecapSettingsStore::nameAlertKey, recapInitial.nameAlert,
              "Notify when your name is said during a call"),
      // Calendar reminders
      boolean(ui::CalendarReminderSettings::enabledKey, ui::CalendarReminderSettings::defaults().enabled,
              "Remind of meetings in the calendar, with Record Now, Join and Skip"),
      integer(ui::CalendarReminderSettings::minutesBeforeKey, ui::CalendarReminderSettings::defaults().minutesBefore,
              0, 30, "Minutes before a meeting its reminder comes"),
      // Other apps
      boolean(std::string(ai::ConnectSettings::enabledKey), false,
              "AI Apps: AI apps (through murmory-mcp) and the desktop search may read your recordings"),
      boolean("hasCompletedPermissionSetup", false, "The recording permissions were all granted once"),
  };
}

bool isWholeNumber(const Json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

std::vector<std::string> splitList(const std::string& text) { return ui::parseEnabledMeetingApps(text); }

// A value the user gave or the file holds, as a message quotes it: it may be of any length.
std::string shortened(const std::string& text) {
  constexpr std::size_t shown = 60;
  if (platform::unicode::characterCount(text) <= shown) return text;
  return platform::unicode::prefixCharacters(text, shown) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string joinAlternatives(const std::vector<std::string>& values) {
  if (values.empty()) return "nothing";
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += i + 1 == values.size() ? " or " : ", ";
    text += values[i];
  }
  return text;
}

std::string numberText(double value) {
  if (std::floor(value) == value && std::fabs(value) < 1e15) return std::to_string(static_cast<std::int64_t>(value));
  return fmt::format("{}", value);
}

// The whole record `stored` stands for: its own members over the defaults' (the defaults' alone
// for a damaged one).
Json aiRecordOf(const std::optional<Json>& stored) {
  auto decoded = stored ? ai::AIConfig::fromJson(*stored) : std::nullopt;
  return (decoded ? *decoded : ai::AIConfig::defaults()).toJson();
}

Json aiRecord(const platform::UserDefaults& defaults) { return aiRecordOf(defaults.value(ai::AISettingsStore::configKey)); }

}  // namespace

const std::vector<SettingDefinition>& SettingsTable::all() {
  static const std::vector<SettingDefinition> rows = makeRows();
  return rows;
}

const SettingDefinition* SettingsTable::find(std::string_view key) {
  for (const auto& row : all())
    if (row.key == key) return &row;
  return nullptr;
}

bool SettingsTable::allows(const SettingDefinition& row, const Json& value, const platform::UserDefaults& defaults) {
  auto inRange = [&](double number) {
    return std::isfinite(number) && (!row.minimum || number >= *row.minimum) && (!row.maximum || number <= *row.maximum);
  };
  switch (row.kind) {
    case Kind::boolean: return value.is_boolean();
    case Kind::integer: {
      if (!isWholeNumber(value)) return false;
      const auto number = value.get<std::int64_t>();
      if (row.choices) {
        const auto values = row.choices(defaults);
        return std::find(values.begin(), values.end(), std::to_string(number)) != values.end();
      }
      return inRange(static_cast<double>(number));
    }
    case Kind::number: return value.is_number() && inRange(value.get<double>());
    case Kind::text: return value.is_string() && (!row.check || !row.check(value.get<std::string>()));
    case Kind::choice: {
      if (!value.is_string()) return false;
      const auto values = row.choices(defaults);
      return std::find(values.begin(), values.end(), value.get<std::string>()) != values.end();
    }
    case Kind::choiceList: {
      if (!value.is_string()) return false;
      const auto values = row.choices(defaults);
      std::set<std::string> seen;
      for (const auto& item : splitList(value.get<std::string>())) {
        if (std::find(values.begin(), values.end(), item) == values.end() || !seen.insert(item).second) return false;
      }
      return true;
    }
  }
  return false;
}

SettingsTable::Parsed SettingsTable::parse(const SettingDefinition& row, std::string_view input,
                                           const platform::UserDefaults& defaults) {
  const std::string text(input);
  auto refuse = [&](const std::string& why) {
    const std::string shown = shortened(platform::unicode::displayableText(text, platform::unicode::TextLines::oneLine));
    return Parsed{std::nullopt, fmt::format("{} is not allowed for {} ({}); allowed: {}", text.empty() ? "\"\"" : shown,
                                            row.key, why, allowedText(row, defaults))};
  };
  // Stored settings are JSON text, which holds UTF-8 only.
  if (!platform::unicode::isValidUtf8(text)) return refuse("not UTF-8 text");
  Json value;
  switch (row.kind) {
    case Kind::boolean: {
      const auto word = platform::UserDefaults::booleanWord(text);
      if (!word) return refuse("not a yes or no");
      value = *word;
      break;
    }
    case Kind::integer: {
      std::int64_t number = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (text.empty() || error != std::errc() || end != text.data() + text.size()) return refuse("not a whole number");
      value = number;
      break;
    }
    case Kind::number: {
      double number = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(number))
        return refuse("not a number");
      value = number;
      break;
    }
    case Kind::text: {
      if (row.check) {
        if (auto why = row.check(text)) return refuse(*why);
      }
      value = text;
      break;
    }
    case Kind::choice: value = text; break;
    case Kind::choiceList: {
      // Stored the way the settings screen writes it: the pieces joined by "," alone.
      std::string joined;
      for (const auto& item : splitList(text)) joined += (joined.empty() ? "" : ",") + item;
      value = joined;
      break;
    }
  }
  if (!allows(row, value, defaults)) {
    if (row.kind == Kind::choice && row.check) {
      if (auto why = row.check(text)) return refuse(*why);
    }
    return refuse(row.kind == Kind::choiceList ? "an unknown or repeated item" : "outside what it allows");
  }
  return {value, {}};
}

Json SettingsTable::current(const SettingDefinition& row, const platform::UserDefaults& defaults) {
  std::optional<Json> stored;
  if (row.storage == SettingDefinition::Storage::aiConfig) {
    stored = aiRecord(defaults).at(row.member);
  } else {
    stored = defaults.value(row.key);
  }
  if (stored) {
    if (auto read = readable(row, *stored, defaults)) return *read;
  }
  return row.defaultValue;
}

std::optional<Json> SettingsTable::readable(const SettingDefinition& row, const Json& stored,
                                            const platform::UserDefaults& defaults) {
  if (allows(row, stored, defaults)) return stored;
  // Only where the settings' own typed reads take the same text, so that what is shown is what
  // the application uses.
  std::optional<std::string> text;
  if (stored.is_string() && (row.kind == Kind::boolean || row.kind == Kind::integer || row.kind == Kind::number)) {
    text = stored.get<std::string>();
  } else if (row.kind == Kind::boolean && stored.is_number_integer()) {
    text = stored.dump();
  }
  if (!text || row.storage != SettingDefinition::Storage::key) return std::nullopt;
  return parse(row, *text, defaults).value;
}

namespace {

// Why the file can't be read and how to make it readable; the path is the user's own, shown to them.
std::string unreadableText(const platform::UserDefaults::Unreadable& unreadable, const std::filesystem::path& file) {
  const std::string shown = platform::unicode::displayableText(file.string(), platform::unicode::TextLines::oneLine);
  std::string owner;
  if (unreadable.owner) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(4096);
    owner = ::getpwuid_r(*unreadable.owner, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr
                ? std::string(found->pw_name)
                : "user " + std::to_string(*unreadable.owner);
  }
  std::string cause = unreadable.cause;
  if (!owner.empty()) cause += "; it belongs to " + owner;
  std::string fix;
  if (unreadable.error == EISDIR) {
    fix = fmt::format("a folder stands in its place: move it away (`mv {0} {0}.folder`)", shown);
  } else if ((unreadable.error == EACCES || unreadable.error == EPERM) && !owner.empty()) {
    fix = fmt::format("give it back to yourself with `sudo chown \"$(id -un)\" {}` (a `sudo murmory ...` leaves it {}'s)", shown, owner);
  } else if (unreadable.error == EACCES || unreadable.error == EPERM) {
    fix = fmt::format("`chmod u+rw {}`", shown);
  } else {
    fix = fmt::format("`ls -l {}` shows it; check the disk it is on", shown);
  }
  return fmt::format("The settings file can't be read ({}): every setting reads as its default, and nothing is written "
                     "over it, so what it holds is kept. Automatic recording waits until it reads again. To fix it, {}.",
                     cause, fix);
}

}  // namespace

std::vector<std::string> SettingsTable::problems(const platform::UserDefaults& defaults) {
  std::vector<std::string> lines;
  // Keys the file named: shown, never obeyed, and short.
  auto join = [](const std::vector<std::string>& keys) {
    std::string text;
    for (std::size_t i = 0; i < keys.size(); ++i)
      text += (i == 0 ? "" : i + 1 == keys.size() ? " and " : ", ") +
              shortened(platform::unicode::displayableText(keys[i], platform::unicode::TextLines::oneLine));
    return text;
  };
  const std::string answer = fmt::format("`murmory settings set {} true` (or false)", ui::AutoRecordPreference::key);
  if (const auto unreadable = defaults.unreadable()) lines.push_back(unreadableText(*unreadable, defaults.file()));
  // Recorded from the read that found it until the user answers it.
  if (const auto damage = defaults.unansweredDamage()) {
    std::string line = "The settings file was damaged";
    line += damage->copyName ? " (what it held is kept as " + *damage->copyName + ")" : " (no copy of it could be kept)";
    if (!damage->lostSomething()) {
      line += ": every setting in it was read (the next `murmory settings set` ends this note).";
    } else {
      line += ":";
      if (!damage->lostKeys.empty())
        line += " " + join(damage->lostKeys) + " could not be read, and " +
                (damage->lostKeys.size() == 1 ? "its default is" : "their defaults are") + " used.";
      if (damage->lostText) line += " A part of it could not be read: a setting it held reads as its default.";
      line += " Automatic recording waits for your answer: " + answer + ".";
    }
    lines.push_back(std::move(line));
  }
  for (const auto& row : all()) {
    if (row.storage != SettingDefinition::Storage::key) continue;
    const auto stored = defaults.value(row.key);
    if (!stored || readable(row, *stored, defaults)) continue;
    // Whatever the file holds, shown short: it may be anything of any length.
    // JSON escapes the C0 controls only: bidi and other format characters go through the filter.
    const std::string shown = shortened(platform::unicode::displayableText(
        stored->dump(-1, ' ', false, Json::error_handler_t::replace), platform::unicode::TextLines::oneLine));
    // Automatic recording would record what the user may have switched off.
    const std::string used = row.key == ui::AutoRecordPreference::key
                                 ? "automatic recording waits for your answer: " + answer
                                 : fmt::format("the default {} is used", display(row.defaultValue));
    lines.push_back(fmt::format("{}: the settings file holds {}, which is not {}; {}.", row.key, shown, allowedText(row, defaults), used));
  }
  // A key one edit from a setting's is most likely that setting, mistyped by hand.
  for (const auto& stored : defaults.keys()) {
    if (find(stored) != nullptr) continue;
    for (const auto& row : all()) {
      if (row.storage != SettingDefinition::Storage::key || !platform::UserDefaults::oneEditApart(stored, row.key)) continue;
      std::string line = fmt::format("{} is not a setting; did you mean {}?", join({stored}), row.key);
      if (row.key == ui::AutoRecordPreference::key && !defaults.contains(row.key))
        line += " Automatic recording waits for your answer: " + answer + ".";
      lines.push_back(std::move(line));
      break;
    }
  }
  for (const auto& key : defaults.unsavedKeys())
    lines.push_back(fmt::format("{} could not be saved to the settings file: the change counts until Murmory quits, and is "
                                "saved with the next change that can be.",
                                join({key})));
  return lines;
}

bool SettingsTable::isStored(const SettingDefinition& row, const platform::UserDefaults& defaults) {
  if (row.storage == SettingDefinition::Storage::aiConfig) {
    auto stored = defaults.value(ai::AISettingsStore::configKey);
    return stored && stored->is_object() && stored->contains(row.member);
  }
  return defaults.contains(row.key);
}

bool SettingsTable::write(const SettingDefinition& row, const std::optional<Json>& value, platform::UserDefaults& defaults) {
  if (row.storage == SettingDefinition::Storage::aiConfig) {
    // The record keeps its other members (and any the service added), as the file holds them at
    // the write; a damaged one starts afresh.
    return defaults.update(ai::AISettingsStore::configKey, [&](const std::optional<Json>& stored) -> std::optional<Json> {
      Json record = stored && ai::AIConfig::fromJson(*stored) ? *stored : Json::object();
      const Json full = aiRecordOf(stored);
      for (const auto& [member, memberValue] : full.items()) {
        if (!record.contains(member)) record[member] = memberValue;
      }
      record[row.member] = value.value_or(row.defaultValue);
      return record;
    });
  }
  if (!defaults.store(row.key, value)) return false;
  // The user has looked at the settings: a damage that lost nothing is answered by any change of
  // theirs, one that lost values by the answer automatic recording waits for.
  const auto damage = defaults.unansweredDamage();
  if (!damage || (damage->lostSomething() && row.key != ui::AutoRecordPreference::key)) return true;
  return defaults.answerDamage();
}

std::string SettingsTable::allowedText(const SettingDefinition& row, const platform::UserDefaults& defaults) {
  switch (row.kind) {
    case Kind::boolean: return "true or false";
    case Kind::integer:
    case Kind::number:
      if (row.choices) return joinAlternatives(row.choices(defaults));
      return fmt::format("{} to {}", numberText(row.minimum.value_or(0)), numberText(row.maximum.value_or(0)));
    case Kind::text:
      return row.textRule;
    case Kind::choice: return joinAlternatives(row.choices(defaults));
    case Kind::choiceList: return "a comma-separated list of " + joinAlternatives(row.choices(defaults));
  }
  return {};
}

std::string SettingsTable::typeName(const SettingDefinition& row) {
  switch (row.kind) {
    case Kind::boolean: return "boolean";
    case Kind::integer: return row.choices ? "choice" : "integer";
    case Kind::number: return "number";
    case Kind::text: return "text";
    case Kind::choice: return "choice";
    case Kind::choiceList: return "list";
  }
  return {};
}

std::string SettingsTable::display(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) return numberText(value.get<double>());
  return value.dump();
}

}  // namespace murmory::app
