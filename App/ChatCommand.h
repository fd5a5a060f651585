#pragma once
// `murmory ask [--recording ID] [--session ID] QUESTION…` and `murmory chat [--recording ID]` (a
// question per line of standard input): questions about one recording or the whole library, answered
// by the running application's transcript agent as a stream over the control socket, with the
// passages the answer cites. The application's side checks the question and the recording, and says
// why chat cannot answer (no language model, no text-embedding model, still starting) before any
// work starts; the client closing its end stops the answer, and nothing of it is stored.
//
// Questions, passages and titles never go into the log: only lengths, ids and counts.
#include <asio.hpp>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "App/ControlSocket.h"
#include "Intelligence/RAG/AnswerSources.h"

namespace murmory::ai {
class AIService;
}
namespace murmory::db {
class DatabaseManager;
}

namespace murmory::app {

inline constexpr std::size_t maxQuestionCharacters = 4000;

// Why the question cannot be asked; none when it can. Blank, too long, not text.
std::optional<std::string> questionProblem(std::string_view question);
// The recording id as written; none when it is no id (then "No recording <text>.").
std::optional<std::int64_t> parseRecordingId(std::string_view text);
// The text of the final "ok" line: the session to continue and the passages cited.
std::string answerSummary(const std::string& session, const std::vector<ai::AnswerSource>& sources);
// What the client prints of a final ok line: one line per source, "title, m:ss, speaker", without
// control characters; and the session it names (empty when none).
std::vector<std::string> sourceLines(std::string_view summary, std::string* session = nullptr);
// The text of one piece line's JSON; empty when it carries none.
std::string pieceText(std::string_view json);
// What the answer waits for, from a piece line that says so ({"waiting": "a summary"}): the
// local model's background work running when the question came; empty for any other piece.
std::string pieceWaiting(std::string_view json);

// The application's side, on the AI service's executor (the main loop).
class ChatRequests : public std::enable_shared_from_this<ChatRequests> {
 public:
  ChatRequests(std::shared_ptr<ai::AIService> service, asio::any_io_executor executor,
               std::function<std::shared_ptr<db::DatabaseManager>()> database);
  // Refuses or streams the answer; never blocks the caller.
  void answer(const ControlCommand& command, std::shared_ptr<ControlStream> stream);

 private:
  asio::awaitable<void> run(ControlCommand command, std::shared_ptr<ControlStream> stream);

  std::shared_ptr<ai::AIService> service_;
  asio::any_io_executor executor_;
  std::function<std::shared_ptr<db::DatabaseManager>()> database_;
};

// The client side. `arguments` are the words after "ask" or "chat"; `stream` sends one request line
// and hands each piece's JSON to its callback, returning the final line (none: no application runs).
// Exit status: 0 answered (chat: every question), 1 refused (chat: any question) or wrong words, 2 no
// application runs (chat: it went before a question).
using StreamRequest = std::function<std::optional<std::string>(const std::string& line,
                                                               const std::function<void(std::string_view)>& onPiece)>;
int runAskCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err, const StreamRequest& stream);
int runChatCommand(const std::vector<std::string>& arguments, std::FILE* in, std::FILE* out, std::FILE* err,
                   const StreamRequest& stream);

}  // namespace murmory::app
