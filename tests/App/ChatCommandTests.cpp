// `murmory ask` and `murmory chat`: what a question may be, how the cited passages come back and are
// printed, and how the client keeps a conversation going.
#include "App/ChatCommand.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "Platform/Unicode.h"

using namespace murmory;
using app::ControlCommand;

namespace {

TEST(ChatQuestions, BadQuestionsGetTheirOwnAnswer) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // one character, four bytes
  std::string fourThousandEmoji;
  for (int i = 0; i < 4000; ++i) fourThousandEmoji += emoji;
  struct Case {
    const char* name;
    std::string question;
    std::optional<std::string> problem;
  } cases[] = {
      {"empty", "", "Ask a question."},
      {"blanks only", " \t\n ", "Ask a question."},
      {"a question", "What did Ann decide?", std::nullopt},
      {"4,000 characters", std::string(4000, 'a'), std::nullopt},
      {"4,001 characters", std::string(4001, 'a'), "Questions are at most 4,000 characters."},
      {"4,000 characters of four bytes", fourThousandEmoji, std::nullopt},
      {"4,001 characters of four bytes", fourThousandEmoji + emoji, "Questions are at most 4,000 characters."},
      {"invalid UTF-8", "caf\xC3", "Questions must be plain text."},
      {"a NUL", std::string("a\0b", 3), "Questions must be plain text."},
  };
  for (const auto& c : cases) EXPECT_EQ(app::questionProblem(c.question), c.problem) << c.name;
}

TEST(ChatQuestions, RecordingIdsAreWholePositiveNumbers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> id;
  } cases[] = {{"12", 12},
               {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", std::nullopt},  // overflows
               {"99999999999999999999999", std::nullopt},
               {"0", std::nullopt},
               {"-3", std::nullopt},
               {"12x", std::nullopt},
               {" 12", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(app::parseRecordingId(c.text), c.id) << c.text;
}

TEST(ChatAnswers, SourcesPrintAsTitleTimeAndSpeaker) {
  std::vector<ai::AnswerSource> sources{{3, "Budget review", 30, "Ann", 75.4, "we cut travel"},
                                        {4, "Weekly \"sync\"", 31, "Speaker 2", 3725, "ship it"},
                                        {5, "caf\xC3", 32, "Bo", 0, "x"},
                                        {6, "Q3\x1b[2J\nreview", 33, "Ann\xE2\x80\xAE\x07", 0, "x"}};
  const std::string summary = app::answerSummary("s-7", sources);
  EXPECT_TRUE(platform::unicode::isValidUtf8(summary));
  EXPECT_EQ(summary.find('\n'), std::string::npos);
  // The passages' text stays in the application.
  EXPECT_EQ(summary.find("we cut travel"), std::string::npos);
  std::string session;
  const auto lines = app::sourceLines(summary, &session);
  EXPECT_EQ(session, "s-7");
  EXPECT_EQ(lines, (std::vector<std::string>{"Budget review, 1:15, Ann", "Weekly \"sync\", 1:02:05, Speaker 2",
                                             "caf\xEF\xBF\xBD, 0:00, Bo", "Q3[2J review, 0:00, Ann"}));
  EXPECT_TRUE(app::sourceLines("not json").empty());
  EXPECT_EQ(app::pieceText("{\"text\":\"Ann \"}"), "Ann ");
  EXPECT_EQ(app::pieceText("[1]"), "");
}

// The running application as the client sees it: each request line it got, and scripted answers.
struct ScriptedApplication {
  struct Answer {
    std::vector<std::string> pieces;
    std::optional<std::string> last;  // none: not running
  };
  std::vector<Answer> answers;
  std::string waiting;  // the local model's work each answer waits for, sent first
  std::vector<ControlCommand> asked;
  app::StreamRequest request() {
    return [this](const std::string& line, const std::function<void(std::string_view)>& onPiece) -> std::optional<std::string> {
      auto command = ControlCommand::parse(line);
      EXPECT_TRUE(command) << line;
      if (command) asked.push_back(*command);
      Answer answer = answers.at(asked.size() - 1);
      if (!waiting.empty()) onPiece(nlohmann::json{{"waiting", waiting}}.dump());
      for (const auto& piece : answer.pieces) onPiece(nlohmann::json{{"text", piece}}.dump());
      return answer.last;
    };
  }
};

std::string readAll(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
  return text;
}

struct Output {
  Output() : out(std::tmpfile()), err(std::tmpfile()) {}
  ~Output() {
    std::fclose(out);
    std::fclose(err);
  }
  std::FILE* out;
  std::FILE* err;
};

TEST(AskCommand, PrintsTheAnswerAsItComesThenItsSources) {
  ScriptedApplication application;
  const std::string summary = app::answerSummary("s-1", {{3, "Budget review", 30, "Ann", 75, "t"}});
  application.answers = {{{"Ann ", "decided."}, "ok " + summary}};
  Output io;
  EXPECT_EQ(app::runAskCommand({"--recording", "3", "what", "was", "decided?"}, io.out, io.err, application.request()), 0);
  EXPECT_EQ(readAll(io.out), "Ann decided.\nSources:\n  Budget review, 1:15, Ann\n");
  EXPECT_EQ(readAll(io.err), "session s-1\n");
  ASSERT_EQ(application.asked.size(), 1u);
  EXPECT_EQ(application.asked[0].question, "what was decided?");
  EXPECT_EQ(application.asked[0].recording, std::optional<std::string>("3"));
  EXPECT_EQ(application.asked[0].session, "");
}

// An answer that must wait for the local model's running background work says what for, on
// stderr, apart from the answer.
TEST(AskCommand, SaysWhatTheAnswerWaitsFor) {
  ScriptedApplication application;
  application.answers = {{{"Friday."}, "ok " + app::answerSummary("s-2", {})}};
  application.waiting = "a summary";
  Output io;
  EXPECT_EQ(app::runAskCommand({"when", "is", "the", "launch?"}, io.out, io.err, application.request()), 0);
  EXPECT_EQ(readAll(io.out), "Friday.\n");
  EXPECT_EQ(readAll(io.err), "Waiting for the local AI model to finish a summary; your question is next.\nsession s-2\n");
  EXPECT_EQ(app::pieceWaiting(R"({"waiting":"a title"})"), "a title");
  EXPECT_EQ(app::pieceWaiting(R"({"text":"a title"})"), "");
}

TEST(AskCommand, RefusalsAndAMissingApplicationHaveTheirStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::optional<std::string> last;
    int status;
    std::string err;
  } cases[] = {
      {"refused", {"--recording", "99", "q"}, "refused No recording 99.", 1, "No recording 99.\n"},
      {"not running", {"q"}, std::nullopt, 2, "Murmory is not running.\n"},
      // Up to a "--" an option is an option wherever it stands, never words of the question.
      {"a flag without its value", {"q", "--recording"}, "ok {}", 1, "usage: murmory ask [--recording ID] [--session ID] QUESTION...\n"},
      {"a flag after two dashes", {"--", "q", "--recording"}, "ok {}", 0, ""},
      {"a session given", {"--session", "s-9", "more?"}, "ok {\"session\":\"s-9\"}", 0, "session s-9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedApplication application;
    application.answers = {{{}, c.last}};
    Output io;
    EXPECT_EQ(app::runAskCommand(c.words, io.out, io.err, application.request()), c.status);
    EXPECT_EQ(readAll(io.err), c.err);
  }
  Output io;
  ScriptedApplication application;
  EXPECT_EQ(app::runAskCommand({"--recording"}, io.out, io.err, application.request()), 1);
  EXPECT_TRUE(application.asked.empty());
}

TEST(ChatCommand, EachLineContinuesTheConversationTheFirstBegan) {
  ScriptedApplication application;
  application.answers = {{{"one"}, "ok " + app::answerSummary("s-1", {})},
                         {{}, "refused Questions are at most 4,000 characters."},
                         {{"three"}, "ok " + app::answerSummary("s-1", {})}};
  Output io;
  std::FILE* in = std::tmpfile();
  std::fputs("first question\n\n  \nsecond\r\nthird", in);
  std::rewind(in);
  // One refused question of three: the conversation's status is the refusal's.
  EXPECT_EQ(app::runChatCommand({"--recording", "4"}, in, io.out, io.err, application.request()), 1);
  std::fclose(in);
  ASSERT_EQ(application.asked.size(), 3u);  // blank lines ask nothing
  EXPECT_EQ(application.asked[0].question, "first question");
  EXPECT_EQ(application.asked[0].session, "");
  EXPECT_EQ(application.asked[1].question, "second");
  EXPECT_EQ(application.asked[1].session, "s-1");
  EXPECT_EQ(application.asked[2].session, "s-1");
  for (const auto& asked : application.asked) EXPECT_EQ(asked.recording, std::optional<std::string>("4"));
  EXPECT_EQ(readAll(io.out), "one\nthree\n");
  EXPECT_EQ(readAll(io.err), "Questions are at most 4,000 characters.\n");

  Output wrong;
  EXPECT_EQ(app::runChatCommand({"a", "question"}, in = std::tmpfile(), wrong.out, wrong.err, application.request()), 1);
  std::fclose(in);
}

}  // namespace
