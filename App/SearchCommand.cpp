#include "App/SearchCommand.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "App/Commands/SearchRequests.h"
#include "Database/DatabaseManager.h"
#include "Intelligence/Connect/RecordingDeepLink.h"
#include "Intelligence/Search/UnifiedSearchEngine.h"
#include "Intelligence/Search/UnifiedSearchVisualMerge.h"
#include "Platform/Concurrency.h"
#include "Platform/Unicode.h"

namespace murmory::app {

namespace unicode = platform::unicode;

namespace {

// Each moment is one line.
std::string displayableText(std::string_view text) { return unicode::displayableText(text, unicode::TextLines::oneLine); }

std::string marked(const ai::FrameTextSnippet& snippet) {
  std::string text;
  for (const auto& part : snippet.parts) {
    const std::string shown = displayableText(part.text);
    text += part.isMatch ? "[" + shown + "]" : shown;
  }
  return text;
}

std::vector<std::string> stoppedSources(const ai::UnifiedSearchResults& results) {
  std::vector<std::string> sources;
  for (auto source : results.tookTooLong) sources.emplace_back(ai::rawValue(source));
  return sources;
}

std::int64_t wholeSeconds(double seconds) {
  return std::isfinite(seconds) && seconds > 0 ? static_cast<std::int64_t>(seconds) : 0;
}

}  // namespace

asio::awaitable<ai::UnifiedSearchResults> searchLibrary(std::shared_ptr<ai::UnifiedSearchEngine> engine,
                                                        std::string query) {
  auto results = co_await engine->search(query);
  if (auto visual = co_await engine->visualMoments(results, query))
    results = ai::UnifiedSearchVisualMerge::merge(results, *visual, false, engine->configuration());
  co_return results;
}

asio::awaitable<ShellReply> answerSearchRequest(std::shared_ptr<ai::UnifiedSearchEngine> engine, std::string query,
                                                bool asJSON) {
  const auto results = co_await searchLibrary(std::move(engine), std::move(query));
  if (asJSON) co_return ShellReply::ok(searchResultJSON(results));
  co_return ShellReply::ok(searchLinesReply(searchResultLines(results), stoppedSources(results)));
}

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
  // A source stopped at the readers' limit may hold moments: "no moments" would not be true.
  for (auto source : results.tookTooLong) lines.push_back(std::string(ai::rawValue(source)) + ": the search took too long");
  if (results.allMoments().empty() && results.tookTooLong.empty())
    lines.push_back(results.contentIsEmpty ? "nothing to search for" : "no moments found");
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
  nlohmann::json document{{"moments", std::move(moments)}, {"contentIsEmpty", results.contentIsEmpty},
                          {stoppedSourcesKey, stoppedSources(results)}};
  document["person"] = results.person ? nlohmann::json(displayableText(results.person->displayName())) : nlohmann::json(nullptr);
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int runSearchCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err,
                     std::shared_ptr<db::DatabaseManager> database, const ControlRequest& ask) {
  const auto words = parseSearchWords(arguments, err);
  if (!words) return 1;
  const std::string& query = words->query;
  const bool json = words->asJSON;
  auto answer = ask ? askSearch(*words, ask) : std::nullopt;
  if (!answer) {
    ai::UnifiedSearchResults results;
    // A search only reads: it never makes a library where none is.
    if (!database && !db::DatabaseManager::defaultLibraryExists()) {
      std::fputs("There is no library to search yet: Murmory makes one when it first runs.\n", err);
      return 1;
    }
    try {
      // Read only, as no application runs: the log and the marks of a run that was killed stay for
      // the next launch to judge.
      if (!database) database = db::DatabaseManager::openForReading();
      // No video search in this process: the words alone.
      ai::UnifiedSearchEngine engine(database);
      asio::io_context context;
      auto running = asio::co_spawn(context, engine.search(query), asio::use_future);
      context.run();
      results = running.get();
    } catch (const std::exception&) {
      std::fputs("The library cannot be read.\n", err);
      return 2;
    }
    answer = SearchAnswer{json ? std::vector<std::string>{searchResultJSON(results)} : searchResultLines(results),
                          results.tookTooLong.empty()};
  }
  for (const auto& line : answer->lines) std::fprintf(out, "%s\n", line.c_str());
  return answer->complete ? 0 : 1;
}

}  // namespace murmory::app
