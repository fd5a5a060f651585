#include "App/SearchCommand.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "Database/DatabaseManager.h"
#include "Intelligence/Connect/RecordingDeepLink.h"
#include "Intelligence/Search/UnifiedSearchEngine.h"
#include "Platform/Concurrency.h"
#include "Platform/Unicode.h"

namespace murmory::app {

namespace unicode = platform::unicode;

std::string displayableText(std::string_view text) {
  std::u32string kept;
  for (char32_t c : unicode::toCodePoints(unicode::sanitizeUtf8(text))) {
    if (c == U'\n' || c == U'\r' || c == U'\t') {
      kept += U' ';
    } else if (!unicode::isControl(c) && !(c >= 0xE000 && c <= 0xF8FF)) {
      kept += c;
    }
  }
  return unicode::fromCodePoints(kept);
}

namespace {

std::string marked(const ai::FrameTextSnippet& snippet) {
  std::string text;
  for (const auto& part : snippet.parts) {
    const std::string shown = displayableText(part.text);
    text += part.isMatch ? "[" + shown + "]" : shown;
  }
  return text;
}

std::int64_t wholeSeconds(double seconds) {
  return std::isfinite(seconds) && seconds > 0 ? static_cast<std::int64_t>(seconds) : 0;
}

}  // namespace

std::vector<std::string> searchResultLines(const ai::UnifiedSearchResults& results) {
  std::vector<std::string> lines;
  if (results.person) lines.push_back("person: " + displayableText(results.person->displayName()));
  for (const auto& moment : results.allMoments()) {
    std::string line = "t=" + std::to_string(wholeSeconds(moment.audioTime)) + " " +
                       std::string(ai::rawValue(moment.source)) + " recording " + std::to_string(moment.recordingId);
    if (moment.speaker && !moment.speaker->empty()) line += " (" + displayableText(*moment.speaker) + ")";
    line += ": " + marked(moment.snippet) + "  " + ai::RecordingDeepLink::text(moment.recordingId, moment.audioTime);
    lines.push_back(std::move(line));
  }
  if (results.allMoments().empty()) lines.push_back(results.contentIsEmpty ? "nothing to search for" : "no moments found");
  return lines;
}

std::string searchResultJSON(const ai::UnifiedSearchResults& results) {
  nlohmann::json moments = nlohmann::json::array();
  for (const auto& moment : results.allMoments()) {
    nlohmann::json entry{{"recordingId", moment.recordingId},
                         {"source", std::string(ai::rawValue(moment.source))},
                         {"time", moment.audioTime},
                         {"endTime", moment.audioEndTime},
                         {"snippet", marked(moment.snippet)},
                         {"score", moment.score},
                         {"link", ai::RecordingDeepLink::text(moment.recordingId, moment.audioTime)}};
    entry["speaker"] = moment.speaker ? nlohmann::json(displayableText(*moment.speaker)) : nlohmann::json(nullptr);
    if (moment.personLabel) entry["person"] = displayableText(*moment.personLabel);
    moments.push_back(std::move(entry));
  }
  nlohmann::json document{{"moments", std::move(moments)}, {"contentIsEmpty", results.contentIsEmpty}};
  document["person"] = results.person ? nlohmann::json(displayableText(results.person->displayName())) : nlohmann::json(nullptr);
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int runSearchCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err,
                     std::shared_ptr<db::DatabaseManager> database) {
  bool json = false;
  std::string query;
  for (const auto& word : arguments) {
    if (word == "--json") {
      json = true;
      continue;
    }
    if (!query.empty()) query += ' ';
    query += word;
  }
  if (query.empty()) {
    std::fputs("usage: murmory search <words…> [--json]\n", err);
    return 1;
  }
  ai::UnifiedSearchResults results;
  try {
    if (!database) database = db::DatabaseManager::shared();
    ai::UnifiedSearchEngine engine(database);
    asio::io_context context;
    auto running = asio::co_spawn(context, engine.search(query), asio::use_future);
    context.run();
    results = running.get();
  } catch (const std::exception&) {
    std::fputs("The library cannot be read.\n", err);
    return 2;
  }
  if (json) {
    std::fprintf(out, "%s\n", searchResultJSON(results).c_str());
  } else {
    for (const auto& line : searchResultLines(results)) std::fprintf(out, "%s\n", line.c_str());
  }
  return 0;
}

}  // namespace murmory::app
