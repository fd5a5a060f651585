#include <gtest/gtest.h>

#include <asio.hpp>

#include <functional>
#include <string>
#include <vector>

#include "Intelligence/RAG/AppleFoundationModelBackendError.h"
#include "Intelligence/RAG/CrossRecordingAnswer.h"
#include "Platform/TimeUtil.h"

namespace murmory::ai {
namespace {

using Code = AppleFoundationModelBackendErrorCode;
using Rebuild = CrossRecordingAnswer::Rebuild;

// A model of a small window whose tokens are four characters each, exactly; each request's reply
// is scripted (pieces, then maybe an error).
class ScriptedCrossRecordingModel : public CrossRecordingModel {
 public:
  struct Sent {
    std::string context;
    std::vector<Message> history;
  };
  struct Reply {
    std::vector<std::string> pieces{"answer"};
    std::exception_ptr error;
  };
  long long window = 4096;
  std::vector<Reply> replies;  // by request; the default after the last
  std::vector<Sent> sent;
  int counts = 0;

  static long long tokens(const std::string& text) { return static_cast<long long>((text.size() + 3) / 4); }
  long long request(const std::string& prompt, const std::string& context, const std::optional<std::string>& system,
                    const std::vector<Message>& history) const {
    long long t = tokens(system.value_or("")) + tokens(prompt) + tokens(context);
    for (const auto& m : history) t += tokens(m.content);
    return t;
  }
  asio::awaitable<long long> requestAllowance(GenerationParameters p) override {
    co_return window - p.maxTokens - (window < 1600 ? 32 : window / 50);
  }
  asio::awaitable<long long> requestTokenCount(std::string prompt, std::string context, std::optional<std::string> system,
                                               std::vector<Message> history, LLMGenerationTask, bool) override {
    ++counts;
    co_return request(prompt, context, system, history);
  }
  asio::awaitable<long long> contextCapacity(std::string prompt, std::optional<std::string> system,
                                             std::vector<Message> history, GenerationParameters p,
                                             LLMGenerationTask) override {
    const long long allowance = window - p.maxTokens - (window < 1600 ? 32 : window / 50);
    co_return allowance - request(prompt, "", system, history) - tokens("Relevant context from the meeting transcript:\n\n");
  }
  TextStream generateStream(std::string, std::string context, std::optional<std::string>, std::vector<Message> history,
                            GenerationParameters, LLMGenerationTask, LLMExecutionMode) override {
    const auto k = sent.size();
    sent.push_back({context, history});
    Reply reply = k < replies.size() ? replies[k] : Reply{};
    auto pair = TextStreamPair::make();
    for (auto& piece : reply.pieces) pair.continuation.yield(piece);
    if (reply.error) {
      pair.continuation.finish(reply.error);
    } else {
      pair.continuation.finish();
    }
    return std::move(pair.stream);
  }
};

std::exception_ptr onDevice(Code code) { return std::make_exception_ptr(AppleFoundationModelBackendError::of(code)); }

CrossRecordingCandidate candidate(std::int64_t id, int passages, std::size_t words = 4) {
  CrossRecordingCandidate c;
  c.recordingId = id;
  c.title = "Sync " + std::to_string(id);
  c.date = *platform::parseISO8601("2025-06-03T10:00:00+02:00");
  c.appName = "Zoom";
  for (int i = 0; i < passages; ++i) {
    std::string text;
    for (std::size_t w = 0; w < words; ++w) text += "budget ";
    c.segments.push_back({id * 100 + i, "Ana", 60.0 * i, text});
  }
  return c;
}

class CrossRecordingAnswerTest : public ::testing::Test {
 protected:
  CrossRecordingAnswer::Outcome answer(std::vector<CrossRecordingCandidate> candidates, std::vector<Message> history = {},
                                       std::exception_ptr* failure = nullptr) {
    CrossRecordingAnswer::Request request;
    request.query = "What did we decide about the budget?";
    request.conversationHistory = std::move(history);
    request.systemPrompt = "You are an intelligent meeting assistant.";
    request.parameters.maxTokens = 768;
    request.preamble = [](long long n) {
      return std::vector<std::string>{"Today is Tuesday, 16 December 2025.", "Recordings: " + std::to_string(n)};
    };
    request.timestamp = [](double s) { return std::to_string(static_cast<long long>(s)); };
    std::function<void(std::string)> emit = [this](std::string piece) { emitted_ += piece; };
    auto work = CrossRecordingAnswer::stream(request, std::move(candidates), model_, sources_,
                                             CrossRecordingConfiguration::standard, emit);
    auto future = asio::co_spawn(context_, std::move(work), asio::use_future);
    context_.run();
    context_.restart();
    try {
      return future.get();
    } catch (...) {
      if (!failure) throw;
      *failure = std::current_exception();
      return {};
    }
  }

  asio::io_context context_;
  std::shared_ptr<ScriptedCrossRecordingModel> model_ = std::make_shared<ScriptedCrossRecordingModel>();
  std::shared_ptr<AnswerSources> sources_ = std::make_shared<AnswerSources>();
  std::string emitted_;
};

TEST_F(CrossRecordingAnswerTest, NoCandidatesSendsTheHeadersOnlyOnce) {
  const auto outcome = answer({});
  ASSERT_EQ(model_->sent.size(), 1u);
  EXPECT_EQ(model_->sent[0].context,
            "Today is Tuesday, 16 December 2025.\nRecordings: 0\n\nNo relevant meeting content found.");
  EXPECT_EQ(outcome.recordings, 0);
  EXPECT_EQ(outcome.measurements, 1);
  // 4096 - 768 - 81 = 3247, held to the request limit.
  EXPECT_EQ(outcome.allowedTokens, 3200);
  EXPECT_TRUE(outcome.fitted);
  EXPECT_EQ(emitted_, "answer");
  EXPECT_TRUE(sources_->all().empty());
}

TEST_F(CrossRecordingAnswerTest, FitsThreeRecordingsAndRecordsTheirSources) {
  const auto outcome = answer({candidate(1, 3), candidate(2, 2), candidate(3, 1)});
  EXPECT_EQ(outcome.recordings, 3);
  EXPECT_EQ(outcome.passages, 6);
  EXPECT_TRUE(outcome.fitted);
  EXPECT_LE(outcome.requestTokens, outcome.allowedTokens);
  EXPECT_TRUE(outcome.rebuilds.empty());
  const auto cited = sources_->all();
  ASSERT_EQ(cited.size(), 5u);
  EXPECT_EQ(cited[0].recordingId, 1);
  EXPECT_NE(model_->sent[0].context.find("Recordings: 3\n\n=== Meeting: \"Sync 1\""), std::string::npos);
}

TEST_F(CrossRecordingAnswerTest, OldestHistoryGoesFirstUntilTheContextHasItsFloor) {
  std::vector<Message> history;
  for (int i = 0; i < 6; ++i) history.push_back({Message::Role::user, std::to_string(i) + std::string(2400, 'h')});
  const auto outcome = answer({candidate(1, 2)}, history);
  EXPECT_GT(outcome.historyDropped, 0);
  EXPECT_EQ(outcome.historyKept + outcome.historyDropped, 6);
  ASSERT_EQ(model_->sent.size(), 1u);
  ASSERT_EQ(static_cast<long long>(model_->sent[0].history.size()), outcome.historyKept);
  if (!model_->sent[0].history.empty()) {
    EXPECT_EQ(model_->sent[0].history.back().content[0], '5');
  }
  EXPECT_GE(outcome.allowedTokens - outcome.fixedTokens, 1650);
}

TEST_F(CrossRecordingAnswerTest, AContextThatNeverFitsIsSentHeadersOnlyAfterEightMeasures) {
  // A title longer than any room: every packing overflows.
  auto huge = candidate(1, 2);
  huge.title = std::string(20000, 't');
  const auto outcome = answer({huge});
  EXPECT_EQ(outcome.measurements, 8);
  EXPECT_EQ(outcome.budget, 0);
  EXPECT_FALSE(outcome.fitted);
  EXPECT_EQ(model_->sent.size(), 1u);
}

TEST_F(CrossRecordingAnswerTest, AnExceededWindowBeforeAnyTextRebuildsOnceSmaller) {
  model_->replies = {{{}, onDevice(Code::contextWindowExceeded)}};
  const auto outcome = answer({candidate(1, 15, 30), candidate(2, 15, 30)});
  ASSERT_EQ(model_->sent.size(), 2u);
  EXPECT_EQ(outcome.rebuilds, std::vector<Rebuild>{Rebuild::contextTooBig});
  EXPECT_LT(model_->sent[1].context.size(), model_->sent[0].context.size());
  EXPECT_LE(outcome.allowedTokens, 3200 * 7 / 10);
  EXPECT_EQ(emitted_, "answer");
}

TEST_F(CrossRecordingAnswerTest, ARefusalRebuildsOnceWithTwoRecordingsAndASecondIsPassedOn) {
  model_->replies = {{{}, onDevice(Code::refused)}};
  const auto outcome = answer({candidate(1, 2), candidate(2, 2), candidate(3, 2), candidate(4, 2)});
  EXPECT_EQ(outcome.rebuilds, std::vector<Rebuild>{Rebuild::refused});
  EXPECT_EQ(outcome.recordings, 2);
  EXPECT_LE(outcome.budget, 1500);
  EXPECT_EQ(model_->sent[1].context.find("Sync 3"), std::string::npos);

  model_->sent.clear();
  model_->replies = {{{}, onDevice(Code::guardrailViolation)}, {{}, onDevice(Code::refused)}};
  std::exception_ptr failure;
  answer({candidate(1, 2), candidate(2, 2)}, {}, &failure);
  EXPECT_TRUE(CrossRecordingAnswer::isRefusalARebuildCanHelp(failure));
  EXPECT_EQ(model_->sent.size(), 2u);
}

TEST_F(CrossRecordingAnswerTest, AFailureAfterTextIsPassedOnWithoutARebuild) {
  model_->replies = {{{"partial "}, onDevice(Code::refused)}};
  std::exception_ptr failure;
  answer({candidate(1, 2)}, {}, &failure);
  EXPECT_NE(failure, nullptr);
  EXPECT_EQ(model_->sent.size(), 1u);
  EXPECT_EQ(emitted_, "partial ");
  EXPECT_FALSE(CrossRecordingAnswer::isRefusalARebuildCanHelp(onDevice(Code::contextWindowExceeded)));
  EXPECT_FALSE(CrossRecordingAnswer::isRefusalARebuildCanHelp(std::make_exception_ptr(std::runtime_error("x"))));
}

}  // namespace
}  // namespace murmory::ai
