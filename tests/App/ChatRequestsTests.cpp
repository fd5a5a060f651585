// The application's side of `murmory ask`: each bad question or state gets its own answer before any
// work starts, an answer streams through the AI service's transcript agent, and a client that leaves
// stops it.
#include "App/ChatCommand.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "Database/DatabaseManager.h"
#include "Intelligence/AIService/FakeGenerationFront.h"
#include "Intelligence/AIService/FakeRAGPipeline.h"
#include "Intelligence/RAG/AIService.h"
#include "Platform/Keychain.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "support/Eventually.h"
#include "support/FakeLLMEngine.h"
#include "support/TempFolder.h"

namespace murmory::app {
namespace {

using namespace std::chrono_literals;
using murmory::testing::eventually;

// What the control socket's connection would have sent.
class RecordedStream final : public ControlStream {
 public:
  void piece(std::string json) override {
    std::lock_guard lock(mutex_);
    if (!last_) pieces_.push_back(std::move(json));
  }
  void finish(ShellReply reply) override {
    {
      std::lock_guard lock(mutex_);
      if (last_) return;
      last_ = std::move(reply);
    }
    changed_.notify_all();
  }
  void onCancel(std::function<void()> cancel) override {
    std::lock_guard lock(mutex_);
    cancel_ = std::move(cancel);
  }
  void leave() {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mutex_);
      cancel = cancel_;
    }
    if (cancel) cancel();
  }
  ShellReply reply() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 20s, [&] { return last_.has_value(); })) throw std::runtime_error("no reply");
    return *last_;
  }
  std::vector<std::string> pieces() {
    std::lock_guard lock(mutex_);
    return pieces_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> pieces_;
  std::optional<ShellReply> last_;
  std::function<void()> cancel_;
};

class ChatRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { context_.run(); });
    database_ = std::make_shared<db::DatabaseManager>(folder_ / "library.db");
    recordingId_ = database_->saveRecording("Budget review", std::chrono::system_clock::now(), 60.0, folder_ / "a.m4a",
                                            1000, std::nullopt, std::nullopt, std::nullopt, false);
  }
  void TearDown() override {
    if (service_) asio::co_spawn(context_, service_->prepareForTermination(), asio::use_future).get();
    chat_.reset();
    service_.reset();
    work_.reset();
    thread_.join();
  }
  // The service on a hosted model (or none) with the scripted pipeline, chat up unless the
  // embedding model is missing.
  void startService(bool languageModel = true, bool embeddingModel = true) {
    // A front of its own: a quit's claim on the front outranks every later service's activation.
    front_ = std::make_shared<ai::testing::FakeGenerationFront>();
    measure_->backend = ai::SummarizerEngine::BackendKind::gemini;
    ai::AIServiceDependencies a;
    a.executor = context_.get_executor();
    // Fresh settings each time: a service never starts on an earlier one's provider.
    defaults_.push_back(std::make_unique<platform::UserDefaults>(folder_ / ("settings" + std::to_string(defaults_.size()) + ".json")));
    a.defaults = defaults_.back().get();
    a.keychain = keychain_.get();
    a.notifications = &center_;
    a.front = front_;
    a.measure = measure_;
    a.roots = {folder_ / "llm", folder_ / "legacy", folder_ / "models", folder_ / "hub"};
    a.localComputeAvailable = [] { return false; };
    a.retrieval.makeEmbeddingEngine = [this, embeddingModel]() -> std::shared_ptr<ai::EmbeddingEngine> {
      if (!embeddingModel) throw std::runtime_error(std::string(ai::missingEmbeddingModelMessage));
      return embeddings_;
    };
    a.retrieval.makePipeline = [this](auto&&...) -> std::shared_ptr<ai::RAGPipeline> { return pipeline_; };
    service_ = ai::AIService::create(std::move(a));
    if (languageModel) {
      ai::AIConfig gemini = ai::AIConfig::defaults();
      gemini.provider = ai::Provider::gemini;
      gemini.geminiKey = "g-key";
      asio::co_spawn(context_, service_->applyConfig(gemini), asio::use_future).get();
    }
    asio::co_spawn(context_, service_->initialize(), asio::use_future).get();
    chat_ = std::make_shared<ChatRequests>(service_, context_.get_executor(), [this] { return database_; });
  }
  ShellReply ask(ControlCommand command, std::shared_ptr<RecordedStream> stream = std::make_shared<RecordedStream>()) {
    chat_->answer(command, stream);
    return stream->reply();
  }
  static ControlCommand question(std::string text, std::optional<std::string> recording = std::nullopt) {
    ControlCommand command{ControlCommand::Kind::ask};
    command.question = std::move(text);
    command.recording = std::move(recording);
    return command;
  }

  murmory::testing::TempFolder folder_;
  std::vector<std::unique_ptr<platform::UserDefaults>> defaults_;
  std::unique_ptr<platform::Keychain> keychain_ = platform::makeMemoryKeychain();
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread thread_;
  platform::NotificationCenter center_{context_.get_executor()};
  std::shared_ptr<ai::testing::FakeGenerationFront> front_ = std::make_shared<ai::testing::FakeGenerationFront>();
  std::shared_ptr<murmory::testing::FakeLLMEngine> measure_ =
      std::make_shared<murmory::testing::FakeLLMEngine>(context_.get_executor());
  std::shared_ptr<ai::testing::ScriptedEmbeddingEngine> embeddings_ = std::make_shared<ai::testing::ScriptedEmbeddingEngine>();
  std::shared_ptr<ai::testing::ScriptedRAGPipeline> pipeline_ =
      std::make_shared<ai::testing::ScriptedRAGPipeline>(context_.get_executor());
  std::shared_ptr<db::DatabaseManager> database_;
  std::int64_t recordingId_ = 0;
  std::shared_ptr<ai::AIService> service_;
  std::shared_ptr<ChatRequests> chat_;
};

TEST_F(ChatRequestsTest, EachBadQuestionOrStateHasItsAnswerAndAsksNothing) {
  struct Case {
    const char* name;
    bool languageModel;
    bool embeddingModel;
    ControlCommand command;
    std::string answer;
  } cases[] = {
      {"empty", true, true, question(""), "Ask a question."},
      {"too long", true, true, question(std::string(4001, 'q')), "Questions are at most 4,000 characters."},
      {"a NUL", true, true, question(std::string("a\0b", 3)), "Questions must be plain text."},
      {"unknown recording", true, true, question("q", "777"), "No recording 777."},
      {"overflowing id", true, true, question("q", "99999999999999999999"), "No recording 99999999999999999999."},
      {"embedding model missing", true, false, question("q"),
       "Chat needs the text-embedding model: run `murmory ai install`."},
      {"language model missing", false, true, question("q"), "No AI model is set up: run `murmory ai install`."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startService(c.languageModel, c.embeddingModel);
    auto reply = ask(c.command);
    EXPECT_FALSE(reply.accepted);
    EXPECT_EQ(reply.text, c.answer);
    EXPECT_TRUE(pipeline_->calls().empty());
    asio::co_spawn(context_, service_->prepareForTermination(), asio::use_future).get();
    service_.reset();
  }
}

TEST_F(ChatRequestsTest, AnAnswerStreamsThroughTheAgentWithItsSession) {
  startService();
  ai::testing::ScriptedRAGPipeline::Reply answer;
  answer.chunks = {"Ann ", "decided."};
  pipeline_->script({answer});
  auto stream = std::make_shared<RecordedStream>();
  auto reply = ask(question("what was decided?", std::to_string(recordingId_)), stream);
  ASSERT_TRUE(reply.accepted) << reply.text;
  EXPECT_EQ(stream->pieces(), (std::vector<std::string>{"{\"text\":\"Ann \"}", "{\"text\":\"decided.\"}"}));
  std::string session;
  sourceLines(reply.text, &session);
  EXPECT_FALSE(session.empty());
  auto calls = pipeline_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].agent);
  EXPECT_EQ(calls[0].query, "what was decided?");
  EXPECT_EQ(calls[0].recordingFilter, recordingId_);
  EXPECT_EQ(calls[0].sessionId, session);
  // The next question continues the session.
  auto next = question("and then?");
  next.session = session;
  ASSERT_TRUE(ask(next).accepted);
  EXPECT_EQ(pipeline_->calls().at(1).sessionId, session);
  EXPECT_EQ(pipeline_->calls().at(1).recordingFilter, std::nullopt);
}

// A character split between the model's chunks travels whole, never as two replacement marks.
TEST_F(ChatRequestsTest, ACharacterSplitBetweenChunksIsSentWhole) {
  startService();
  ai::testing::ScriptedRAGPipeline::Reply answer;
  answer.chunks = {"caf\xC3", "\xA9 \xF0\x9F", "\x98", "\x80!"};
  pipeline_->script({answer});
  auto stream = std::make_shared<RecordedStream>();
  ASSERT_TRUE(ask(question("q"), stream).accepted);
  std::string text;
  for (const auto& piece : stream->pieces()) text += pieceText(piece);
  EXPECT_EQ(text, "caf\xC3\xA9 \xF0\x9F\x98\x80!");
}

TEST_F(ChatRequestsTest, AClientLeavingStopsTheAnswer) {
  startService();
  ai::testing::ScriptedRAGPipeline::Reply held;
  held.chunks = {"partial"};
  held.waitForCancel = true;
  pipeline_->script({held});
  auto stream = std::make_shared<RecordedStream>();
  chat_->answer(question("q"), stream);
  ASSERT_TRUE(eventually([&] { return pipeline_->waiting.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return stream->pieces().size() == 1; }));
  stream->leave();
  EXPECT_TRUE(eventually([&] { return pipeline_->cancelled.load() == 1; }));
  EXPECT_FALSE(stream->reply().accepted);
  EXPECT_TRUE(eventually([&] {
    return asio::post(context_, asio::use_future([&] { return service_->generationActivityCount(); })).get() == 0;
  }));
}

}  // namespace
}  // namespace murmory::app
