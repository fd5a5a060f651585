#include "App/ChatCommand.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "App/Commands/Verbs.h"
#include "Database/DatabaseManager.h"
#include "Intelligence/RAG/AIService.h"
#include "Intelligence/RAG/EmbeddingModelTable.h"
#include "Platform/RandomId.h"
#include "Intelligence/RAG/TranscriptChunk.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "Platform/Runtime/SharedLanguageModels.h"
#include "Platform/Unicode.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

namespace {

const platform::Logger& log() {
  static const platform::Logger logger("Chat");
  return logger;
}

constexpr std::string_view noLanguageModelMessage = "No AI model is set up: run `murmory ai install`.";
constexpr std::string_view chatStartingMessage = "Chat is still starting. Try again in a moment.";
constexpr std::size_t maxSessionBytes = 200;

std::string dumpJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A user's text named back in a reply: valid UTF-8, one line, short.
std::string namedBack(std::string_view text) {
  std::string shown(text);
  if (!platform::unicode::isValidUtf8(shown)) shown = nlohmann::json(shown).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  if (platform::unicode::characterCount(shown) > 40) shown = platform::unicode::prefixCharacters(shown, 40) + "…";
  return shown;
}

// Where a chunk may be cut without splitting a character: before a last sequence that is not complete.
std::size_t completeLength(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto byte = static_cast<unsigned char>(text[n - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return needed > back ? n - back : n;
  }
  return n;
}

// Library and model text as the terminal shows it.
std::string oneLine(std::string_view text) {
  return platform::unicode::displayableText(text, platform::unicode::TextLines::oneLine);
}

std::string errorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ai::AIError& e) {
    if (e.code() == ai::AIErrorCode::notInitialized) return std::string(chatStartingMessage);
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the answer failed";
  }
}

}  // namespace

std::optional<std::string> questionProblem(std::string_view question) {
  if (!platform::unicode::isValidUtf8(question) || question.find('\0') != std::string_view::npos)
    return "Questions must be plain text.";
  if (platform::unicode::trim(question).empty()) return "Ask a question.";
  if (platform::unicode::characterCount(question) > maxQuestionCharacters) return "Questions are at most 4,000 characters.";
  return std::nullopt;
}

std::optional<std::int64_t> parseRecordingId(std::string_view text) {
  std::int64_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
  return id;
}

std::string answerSummary(const std::string& session, const std::vector<ai::AnswerSource>& sources) {
  nlohmann::json cited = nlohmann::json::array();
  for (const auto& source : sources)
    cited.push_back({{"recording", source.recordingId},
                     {"title", source.recordingTitle},
                     {"start", source.startTime},
                     {"speaker", source.speaker}});
  return dumpJson({{"session", session}, {"sources", cited}});
}

std::vector<std::string> sourceLines(std::string_view summary, std::string* session) {
  std::vector<std::string> lines;
  const auto parsed = nlohmann::json::parse(summary, nullptr, false);
  if (!parsed.is_object()) return lines;
  if (session) *session = parsed.value("session", std::string());
  const auto sources = parsed.find("sources");
  if (sources == parsed.end() || !sources->is_array()) return lines;
  for (const auto& source : *sources) {
    if (!source.is_object()) continue;
    const double start = source.value("start", 0.0);
    lines.push_back(oneLine(source.value("title", std::string())) + ", " + ai::TranscriptChunk::formatTime(start) + ", " +
                    oneLine(source.value("speaker", std::string())));
  }
  return lines;
}

std::string pieceText(std::string_view json) {
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_object()) return {};
  return parsed.value("text", std::string());
}

std::string pieceWaiting(std::string_view json) {
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_object()) return {};
  const auto waiting = parsed.find("waiting");
  return waiting != parsed.end() && waiting->is_string() ? waiting->get<std::string>() : std::string();
}

// ---- The application's side ----

ChatRequests::ChatRequests(std::shared_ptr<ai::AIService> service, asio::any_io_executor executor,
                           std::function<std::shared_ptr<db::DatabaseManager>()> database)
    : service_(std::move(service)), executor_(std::move(executor)), database_(std::move(database)) {}

void ChatRequests::answer(const ControlCommand& command, std::shared_ptr<ControlStream> stream) {
  auto self = shared_from_this();
  auto work = [self, command, stream]() -> asio::awaitable<void> { co_await self->run(command, stream); };
  auto done = [stream](std::exception_ptr error) {
    if (error) stream->finish(ShellReply::refused(platform::isCancellation(error) ? "the answer was stopped" : errorText(error)));
  };
  auto task = platform::Task::spawn(executor_, std::move(work), std::move(done));
  // The client gave up: reading stops, and with it the generation; nothing of the answer is stored.
  stream->onCancel([task, executor = executor_]() mutable { asio::post(executor, [task]() mutable { task.cancel(); }); });
}

asio::awaitable<void> ChatRequests::run(ControlCommand command, std::shared_ptr<ControlStream> stream) {
  auto refuse = [&](std::string why) { stream->finish(ShellReply::refused(std::move(why))); };
  if (auto problem = questionProblem(command.question)) co_return refuse(*problem);
  if (!platform::unicode::isValidUtf8(command.session) || command.session.size() > maxSessionBytes ||
      command.session.find('\0') != std::string::npos)
    co_return refuse("Session ids are at most 200 bytes of text.");
  std::optional<std::int64_t> recording;
  if (command.recording) {
    recording = parseRecordingId(*command.recording);
    if (!recording) co_return refuse("No recording " + namedBack(*command.recording) + ".");
    auto database = database_ ? database_() : nullptr;
    if (!database) co_return refuse(std::string(chatStartingMessage));
    auto exists = [database, id = *recording] {
      try {
        database->getRecording(id);
        return true;
      } catch (const db::DatabaseError& e) {
        if (e.code() == db::DatabaseErrorCode::notFound) return false;
        throw;
      }
    };
    if (!co_await platform::offload(std::move(exists))) co_return refuse("No recording " + std::to_string(*recording) + ".");
  }
  if (!service_ || service_->isTerminating()) co_return refuse("Murmory is quitting");
  if (!service_->isEnabled()) co_return refuse("AI is switched off in the settings.");
  if (service_->generationReadiness().kind == ai::GenerationReadiness::Kind::unavailable)
    co_return refuse(std::string(noLanguageModelMessage));
  const ai::RetrievalState retrieval = service_->retrievalState();
  switch (retrieval.kind) {
    case ai::RetrievalState::Kind::ready: break;
    case ai::RetrievalState::Kind::starting: co_return refuse(std::string(chatStartingMessage));
    case ai::RetrievalState::Kind::off:
    case ai::RetrievalState::Kind::unavailable: co_return refuse(retrieval.reason);
  }

  const std::string session = command.session.empty() ? platform::randomUUID() : command.session;
  auto sources = std::make_shared<ai::AnswerSources>();
  log().info("Question of {} characters about {}", platform::unicode::characterCount(command.question),
             recording ? "recording " + std::to_string(*recording) : std::string("all recordings"));
  // The local model runs one generation at a time: the question goes ahead of every background one
  // still waiting, but waits for the one running, and the person is told what for.
  if (service_->activeLocalBackend()) {
    if (auto work = platform::SharedLanguageModels::shared().runningBackgroundWork())
      stream->piece(dumpJson({{"waiting", *work}}));
  }
  ai::TextStream answer =
      service_->agentChat(command.question, session, recording, ai::LLMGenerationTask::chat,
                          ai::LLMExecutionMode::interactive, ai::GenerationParameters::chat, ai::SummaryBrief::standard(),
                          sources);
  std::size_t pieces = 0;
  // A character the model's chunks split is sent whole with the next piece.
  std::string held;
  try {
    while (auto chunk = co_await answer.next()) {
      held += *chunk;
      const std::size_t complete = completeLength(held);
      if (complete == 0) continue;
      ++pieces;
      stream->piece(dumpJson({{"text", held.substr(0, complete)}}));
      held.erase(0, complete);
    }
    if (!held.empty()) stream->piece(dumpJson({{"text", held}}));
  } catch (...) {
    const auto error = std::current_exception();
    if (platform::isCancellation(error)) throw;
    log().info("A question of {} characters was not answered after {} pieces", platform::unicode::characterCount(command.question),
               pieces);
    co_return refuse(errorText(error));
  }
  const auto cited = sources->all();
  log().info("Answered in {} pieces citing {} passages", pieces, cited.size());
  stream->finish(ShellReply::ok(answerSummary(session, cited)));
}

// ---- The client side ----

namespace {

struct AskWords {
  std::optional<std::string> recording;
  std::string session;
  std::string question;
};

// The options, anywhere before a "--", and the question's words (with every word after the "--");
// none for an option without its value, or words after the options where no question is asked.
std::optional<AskWords> parseAskWords(const std::vector<std::string>& arguments, bool withQuestion) {
  const auto read = readOptionWords(arguments, {}, {"--recording", "--session"});
  if (!read || (!withQuestion && (read->value("--session") || !read->values.empty()))) return std::nullopt;
  AskWords words;
  if (const auto* recording = read->value("--recording")) words.recording = *recording;
  if (const auto* session = read->value("--session")) words.session = *session;
  for (const auto& value : read->values) {
    if (!words.question.empty()) words.question += ' ';
    words.question += value;
  }
  return words;
}

// Asks one question, printing the answer as it comes; the session to continue with. Exit status as
// runAskCommand's.
int askOnce(const AskWords& words, std::FILE* out, std::FILE* err, const StreamRequest& stream, std::string* session) {
  bool printed = false;
  auto onPiece = [&](std::string_view json) {
    if (const std::string waiting = pieceWaiting(json); !waiting.empty()) {
      std::fprintf(err, "Waiting for the local AI model to finish %s; your question is next.\n",
                   platform::unicode::displayableText(waiting).c_str());
      std::fflush(err);
      return;
    }
    // The model may echo what a transcript holds: escape sequences never reach the terminal.
    const std::string text = platform::unicode::displayableText(pieceText(json));
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    printed = true;
  };
  const auto reply = stream(ControlCommand::askLine(words.question, words.recording, words.session), onPiece);
  if (!reply) {
    std::fputs("Murmory is not running.\n", err);
    return 2;
  }
  if (printed) std::fputs("\n", out);
  if (reply->rfind("ok", 0) != 0) {
    const std::string why = oneLine(reply->substr(std::min<std::size_t>(reply->size(), 8)));
    std::fprintf(err, "%s\n", why.c_str());
    return 1;
  }
  const std::string summary = reply->substr(std::min<std::size_t>(reply->size(), 3));
  std::string named;
  const auto lines = sourceLines(summary, &named);
  if (!lines.empty()) std::fputs("Sources:\n", out);
  for (const auto& line : lines) std::fprintf(out, "  %s\n", line.c_str());
  if (session) *session = named;
  std::fflush(out);
  return 0;
}

}  // namespace

int runAskCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err, const StreamRequest& stream) {
  auto words = parseAskWords(arguments, true);
  if (!words) {
    std::fputs("usage: murmory ask [--recording ID] [--session ID] QUESTION...\n", err);
    return 1;
  }
  std::string session;
  const int status = askOnce(*words, out, err, stream, &session);
  if (status == 0 && !session.empty()) std::fprintf(err, "session %s\n", session.c_str());
  return status;
}

int runChatCommand(const std::vector<std::string>& arguments, std::FILE* in, std::FILE* out, std::FILE* err,
                   const StreamRequest& stream) {
  auto words = parseAskWords(arguments, false);
  if (!words) {
    std::fputs("usage: murmory chat [--recording ID]\n", err);
    return 1;
  }
  std::string line;
  // One refused question makes the whole conversation's status a refusal.
  int status = 0;
  for (;;) {
    line.clear();
    int c;
    while ((c = std::fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (c == EOF && line.empty()) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (platform::unicode::trim(line).empty()) continue;
    words->question = line;
    std::string session;
    const int asked = askOnce(*words, out, err, stream, &session);
    if (asked == 2) return asked;
    status = std::max(status, asked);
    // Each answer continues the conversation the first one began.
    if (asked == 0 && !session.empty()) words->session = session;
    if (c == EOF) break;
  }
  return status;
}

}  // namespace murmory::app
