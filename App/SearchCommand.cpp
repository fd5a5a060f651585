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

std::vector<std::string> sourceNames(const ai::MomentSources& sources) {
  std::vector<std::string> names;
  for (auto source : sources) names.emplace_back(ai::rawValue(source));
  return names;
}
std::vector<std::string> stoppedSources(const ai::UnifiedSearchResults& results) { return sourceNames(results.tookTooLong); }
std::vector<std::string> failedSources(const ai::UnifiedSearchResults& results) { return sourceNames(results.failed); }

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
  co_return ShellReply::ok(searchLinesReply(searchResultLines(results), stoppedSources(results), failedSources(results)));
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
  // Nor may a source whose search failed.
  for (auto source : results.failed) lines.push_back(std::string(ai::rawValue(source)) + ": the search failed");
  if (results.damagedIndex)
    lines.push_back(results.damagedIndexNoted
                        ? "A search index of the library is damaged: Murmory rebuilds it when it next starts."
                        : "A search index of the library is damaged, and Murmory could not note it for its rebuild "
                          "(its log says why).");
  if (results.allMoments().empty() && results.tookTooLong.empty() && results.failed.empty())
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
                          {stoppedSourcesKey, stoppedSources(results)},
                          {failedSourcesKey, failedSources(results)},
                          {"damagedIndex", results.damagedIndex}};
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
    } catch (const db::DatabaseError& e) {
      // A read of the whole library stopped at its limit is the search that took too long, as the
      // running application answers a source stopped so.
      if (e.code() != db::DatabaseErrorCode::tookTooLong) {
        std::fputs("The library cannot be read.\n", err);
        return 2;
      }
      std::fputs("The search took too long.\n", err);
      return 1;
    } catch (const std::exception&) {
      std::fputs("The library cannot be read.\n", err);
      return 2;
    }
    answer = SearchAnswer{json ? std::vector<std::string>{searchResultJSON(results)} : searchResultLines(results),
                          results.tookTooLong.empty() && results.failed.empty()};
  }
  for (const auto& line : answer->lines) std::fprintf(out, "%s\n", line.c_str());
  return answer->complete ? 0 : 1;
}

}  // namespace murmory::app
