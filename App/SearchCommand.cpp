#include "App/SearchCommand.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "App/ControlSocket.h"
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

std::int64_t wholeSeconds(double seconds) {
  return std::isfinite(seconds) && seconds > 0 ? static_cast<std::int64_t>(seconds) : 0;
}

// The running application's answer as the lines to print; none when it gave no answer to print
// (it refused, or a reply cut at the socket's length bound no longer parses): the search then runs
// here.
std::optional<std::vector<std::string>> answeredLines(const std::optional<std::string>& reply, bool json) {
  constexpr std::string_view ok = "ok ";
  if (!reply || !reply->starts_with(ok)) return std::nullopt;
  const std::string text = reply->substr(ok.size());
  const auto answer = nlohmann::json::parse(text, nullptr, false);
  if (json) {
    if (!answer.is_object()) return std::nullopt;
    return std::vector<std::string>{text};
  }
  if (!answer.is_array()) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& line : answer) {
    if (!line.is_string()) return std::nullopt;
    lines.push_back(line.get<std::string>());
  }
  return lines;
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
  co_return ShellReply::ok(nlohmann::json(searchResultLines(results)).dump(-1, ' ', false,
                                                                         nlohmann::json::error_handler_t::replace));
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
                     std::shared_ptr<db::DatabaseManager> database, const ControlRequest& ask) {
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
  auto lines = ask ? answeredLines(ask(ControlCommand::searchLine(query, json)), json) : std::nullopt;
  if (!lines) {
    ai::UnifiedSearchResults results;
    // A search only reads: it never makes a library where none is.
    if (!database && !db::DatabaseManager::defaultLibraryExists()) {
      std::fputs("There is no library to search yet: Murmory makes one when it first runs.\n", err);
      return 1;
    }
    try {
      if (!database) database = db::DatabaseManager::shared();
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
    lines = json ? std::vector<std::string>{searchResultJSON(results)} : searchResultLines(results);
  }
  for (const auto& line : *lines) std::fprintf(out, "%s\n", line.c_str());
  return 0;
}

}  // namespace murmory::app
