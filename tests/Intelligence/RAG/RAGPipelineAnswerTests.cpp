#include <gtest/gtest.h>

#include <cerrno>

#include "Intelligence/RAG/AppleFoundationModelBackendError.h"
#include "Intelligence/RAG/PipelineFixture.h"
#include "Intelligence/RAG/RecordingDiscovery.h"
#include "Intelligence/RAG/RecordingEmbeddingText.h"
#include "Intelligence/RAG/TranscriptAgent.h"
#include "Platform/FileUtil.h"

namespace murmory::ai::testing {
namespace {

using namespace std::chrono_literals;
using Engine = murmory::testing::FakeLLMEngine;
using Kind = SummarizerEngine::BackendKind;

bool isRAGError(std::exception_ptr error, RAGErrorCode code) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const RAGError& e) {
    return e.code() == code;
  } catch (...) {
  }
  return false;
}

class PipelineAnswerTest : public PipelineTest {
 protected:
  void SetUp() override {
    start();
    std::tie(budget_, std::ignore) = transcribed("Budget review", {"The budget for the launch is ten thousand",
                                                                  "We cut the travel budget", "Dana owns the budget sheet"});
    std::tie(hiring_, std::ignore) =
        transcribed("Hiring sync", {"We hire two engineers in March", "The hiring panel meets on Friday"});
    run(index(budget_));
    run(index(hiring_));
  }
  TextStream chat(std::string q, std::optional<std::int64_t> filter, bool persist = true) {
    return pipeline_->chat(std::move(q), "s", filter, persist, persist, LLMGenerationTask::chat,
                           LLMExecutionMode::interactive, GenerationParameters::chat);
  }
  TextStream agent(std::string q, std::optional<std::int64_t> filter, std::shared_ptr<AnswerSources> sources = nullptr,
                   LLMGenerationTask task = LLMGenerationTask::chat) {
    return pipeline_->agentChat(std::move(q), "s", filter, true, task, LLMExecutionMode::interactive,
                                GenerationParameters::chat, SummaryBrief::standard(), std::move(sources));
  }
  std::int64_t budget_ = 0;
  std::int64_t hiring_ = 0;
};

TEST_F(PipelineAnswerTest, SearchFindsSegmentsWithinARecordingAndSkipsWhatIsGone) {
  EXPECT_TRUE(run(pipeline_->search(" \n ", 5, std::nullopt)).empty());
  const auto hits = run(pipeline_->search("travel budget", 5, std::nullopt));
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].segment.text, "We cut the travel budget");
  EXPECT_EQ(hits[0].recording.title, "Budget review");
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
  for (const auto& hit : run(pipeline_->search("budget hiring", 10, hiring_))) EXPECT_EQ(hit.recording.id, hiring_);
  // A limit far out of range is held to 50; a recording deleted but not yet evicted is skipped.
  EXPECT_LE(run(pipeline_->search("budget", 1 << 30, std::nullopt)).size(), 50u);
  database_->deleteRecording(budget_);
  for (const auto& hit : run(pipeline_->search("budget", 10, std::nullopt))) EXPECT_NE(hit.recording.id, budget_);
  // The query stays out of the logs.
  murmory::testing::LogCapture logs;
  run(pipeline_->search("Dana's secret project", 5, std::nullopt));
  for (const auto& record : logs.records()) EXPECT_EQ(record.message.find("secret"), std::string::npos) << record.message;
}

TEST_F(PipelineAnswerTest, ChatAnswersFromTheBestSegmentsAndStoresBothTurns) {
  engine_->reply = [](const Engine::Request&, std::size_t) { return Engine::Reply{{"The budget ", "is ten thousand."}, nullptr, false}; };
  auto [text, error] = read(chat("What is the budget?", budget_));
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(text, "The budget is ten thousand.");
  const auto request = engine_->requests().back();
  EXPECT_EQ(request.systemPrompt, LocalRAGPipeline::systemPrompt);
  EXPECT_NE(request.context.find("[Recording: Budget review]\n[Speaker: Ana] [Time: 0:00]\nThe budget for the launch is ten thousand"),
            std::string::npos);
  ASSERT_EQ(request.conversationHistory.size(), 1u);
  EXPECT_EQ(request.conversationHistory[0].content, "What is the budget?");
  const auto stored = database_->getChatHistory("s");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, "The budget is ten thousand.");
  ASSERT_TRUE(stored[1].citations);
  EXPECT_FALSE(stored[1].citations->empty());
}

TEST_F(PipelineAnswerTest, ChatWithoutAModelStoresNothingAndWithoutHitsSaysSo) {
  engine_->backend.reset();
  auto [text, error] = read(chat("What is the budget?", budget_));
  EXPECT_TRUE(isRAGError(error, RAGErrorCode::llmError));
  EXPECT_TRUE(database_->getChatHistory("s").empty());
  engine_->backend = Kind::mlx;
  read(chat("xylophone quokka", std::nullopt));
  EXPECT_EQ(engine_->requests().back().context, "No relevant meeting content found.");
  const auto stored = database_->getChatHistory("s");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].citations, std::optional<std::vector<std::int64_t>>(std::vector<std::int64_t>{}));
}

TEST_F(PipelineAnswerTest, HistoryHoldsTheLastTurnsOfTheSession) {
  for (int i = 0; i < 15; ++i) database_->saveChatMessage("s", std::nullopt, i == 3 ? "tool" : (i % 2 ? "assistant" : "user"), "turn " + std::to_string(i), std::nullopt);
  read(chat("the budget", std::nullopt));
  const auto history = engine_->requests().back().conversationHistory;
  // The last 10 after the question was stored: turns 6 to 14 and the question.
  ASSERT_EQ(history.size(), 10u);
  EXPECT_EQ(history.front().content, "turn 6");
  EXPECT_EQ(history.back().content, "the budget");
  // The agent leaves the newest stored turn (its own question) out: of 25, the 16th to the 24th.
  database_->saveChatMessage("a", std::nullopt, "user", "x", std::nullopt);
  for (int i = 0; i < 24; ++i) database_->saveChatMessage("a", std::nullopt, "user", "m" + std::to_string(i), std::nullopt);
  read(pipeline_->agentChat("the budget", "a", budget_, false, LLMGenerationTask::chat, LLMExecutionMode::interactive,
                            GenerationParameters::chat, SummaryBrief::standard(), nullptr));
  const auto agentHistory = engine_->requests().back().conversationHistory;
  ASSERT_EQ(agentHistory.size(), 9u);
  EXPECT_EQ(agentHistory.front().content, "m14");
  EXPECT_EQ(agentHistory.back().content, "m22");
}

TEST_F(PipelineAnswerTest, AConsumerLeavingMidAnswerStoresOnlyTheQuestion) {
  engine_->reply = [](const Engine::Request&, std::size_t) { return Engine::Reply{{"first "}, nullptr, false}; };
  engine_->reply = [](const Engine::Request&, std::size_t) { return Engine::Reply::hung(); };
  auto stream = agent("What is the budget?", budget_);
  auto reader = [](TextStream* s) -> asio::awaitable<void> {
    (void)co_await s->next();
  };
  auto reading = start(reader(&stream));
  ASSERT_TRUE(murmory::testing::eventually([&] { return engine_->inFlight() == 1; }));
  auto cancel = [&stream]() -> asio::awaitable<void> {
    stream.cancel();
    co_return;
  };
  run(cancel());
  ASSERT_TRUE(murmory::testing::eventually([&] { return engine_->inFlight() == 0; }));
  const auto stored = database_->getChatHistory("s");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].role, "user");
  reading.wait_for(5s);
}

TEST_F(PipelineAnswerTest, TheAgentReadsAWholeTranscriptThatFitsAndStoresTheAnswer) {
  engine_->reply = [](const Engine::Request&, std::size_t) { return Engine::Reply{{"<think>hidden</think>", "Ten thousand."}, nullptr, false}; };
  auto [text, error] = read(agent("What is the budget?", budget_));
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(text, "Ten thousand.");
  const auto request = engine_->requests().back();
  EXPECT_NE(request.context.find("[0:00] Ana: The budget for the launch is ten thousand\n"), std::string::npos);
  EXPECT_EQ(request.systemPrompt, TranscriptAgent::baseFullTranscriptSystemPrompt("Budget review"));
  const auto stored = database_->getChatHistory("s");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, "Ten thousand.");
}

// The local model refuses the whole transcript as too long before any text: the agent map-reduces.
TEST_F(PipelineAnswerTest, AnExceededWindowBeforeAnyTextIsAnsweredByMapReduce) {
  murmory::testing::LogCapture logs;
  engine_->reply = [](const Engine::Request&, std::size_t k) {
    if (k == 0) return Engine::Reply::failure(AppleFoundationModelBackendError::of(AppleFoundationModelBackendErrorCode::contextWindowExceeded));
    return Engine::Reply::text("The budget is ten thousand.");
  };
  auto [text, error] = read(agent("What is the budget?", budget_));
  EXPECT_EQ(error, nullptr);
  // The one section's summary is the answer, character by character.
  EXPECT_EQ(text, "The budget is ten thousand.");
  EXPECT_GE(engine_->requests().size(), 2u);
  EXPECT_TRUE(logs.contains("TranscriptAgent", "Model refused the full transcript -> using mapReduce"));
}

TEST_F(PipelineAnswerTest, AnEmptyTranscriptIsAnsweredWithoutTheModel) {
  auto [id, transcript] = transcribed("Silent", {});
  (void)transcript;
  auto [text, error] = read(agent("Summarize", id));
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(text, "This recording doesn't have a transcript yet. The transcription may still be in progress, or there "
                  "was no speech detected in the audio.");
  auto [none, missing] = read(agent("Summarize", std::int64_t{999}));
  try {
    if (missing) std::rethrow_exception(missing);
    ADD_FAILURE() << "answered";
  } catch (const AgentError& e) {
    EXPECT_EQ(e.code(), AgentErrorCode::transcriptNotFound);
  }
}

TEST_F(PipelineAnswerTest, AcrossRecordingsTheLocalModelReadsACompactContextWithSources) {
  run(pipeline_->indexRecordingSummary(budget_));
  run(pipeline_->indexRecordingSummary(hiring_));
  auto sources = std::make_shared<AnswerSources>();
  engine_->reply = [](const Engine::Request&, std::size_t) { return Engine::Reply::text("Ten thousand, per Budget review."); };
  auto [text, error] = read(agent("What budget did we set?", std::nullopt, sources));
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(text, "Ten thousand, per Budget review.");
  const auto request = engine_->requests().back();
  EXPECT_EQ(request.systemPrompt, LocalRAGPipeline::crossRecordingSystemPrompt);
  EXPECT_EQ(request.context.rfind("Today is ", 0), 0u);
  EXPECT_NE(request.context.find("=== Meeting: \"Budget review\""), std::string::npos);
  const auto cited = sources->all();
  ASSERT_FALSE(cited.empty());
  EXPECT_EQ(cited[0].recordingId, budget_);
}

TEST_F(PipelineAnswerTest, AcrossRecordingsTheOnDeviceModelGetsTheFittedAnswer) {
  run(pipeline_->indexRecordingSummary(budget_));
  engine_->backend = Kind::appleFoundationModels;
  engine_->window = 4096;
  murmory::testing::LogCapture logs;
  auto [text, error] = read(agent("What budget did we set?", std::nullopt));
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(logs.countStartingWith("RAGPipeline", "[CrossRecordingSearch] Fitted context: "), 1u);
  EXPECT_EQ(logs.countStartingWith("RAGPipeline", "[CrossRecordingSearch] Passages by recording (id:first search+keyword): "), 1u);
}

TEST_F(PipelineAnswerTest, NothingRelevantFallsBackToChatOverTheWholeIndexWithoutStoring) {
  auto sources = std::make_shared<AnswerSources>();
  sources->replace({AnswerSource{1, "x", 1, "s", 0, "t"}});
  auto stream = pipeline_->crossRecordingSearch("xylophone quokka", "fallback", {}, LLMGenerationTask::chat,
                                                LLMExecutionMode::interactive, GenerationParameters::chat, sources);
  auto [text, error] = read(std::move(stream));
  EXPECT_EQ(error, nullptr);
  EXPECT_TRUE(sources->all().empty());
  EXPECT_TRUE(database_->getChatHistory("fallback").empty());
  EXPECT_EQ(engine_->requests().back().context, "No relevant meeting content found.");
}

// A cloud server's error body and a path of the user's home folder ride in the failures' texts, and
// a recording's title is the user's: no line of chat or retrieval shows any of them.
TEST_F(PipelineAnswerTest, FailedAnswersAndAFailedStoreLogNoServerBodyPathOrTitle) {
  const auto marked = transcribed("Layoffs with Jane", {"The cuts start in March", "Dana tells the team"}).first;
  run(index(marked));
  run(pipeline_->indexRecordingSummary(marked));
  const std::string body =
      "Murmory Cloud returned HTTP 500: {\"error\":\"quota of ann@example.com\"} at /home/ann/.local/share/Murmory";
  engine_->reply = [body](const Engine::Request&, std::size_t) {
    return Engine::Reply::failure(LLMError::generationFailed(body));
  };
  murmory::testing::LogCapture logs;
  EXPECT_NE(read(agent("When do the cuts start?", marked)).second, nullptr);  // the whole transcript
  EXPECT_NE(read(agent("When do the cuts start?", std::nullopt)).second, nullptr);  // across recordings
  EXPECT_NE(read(chat("When do the cuts start?", marked)).second, nullptr);  // its passages
  auto configuration = LocalRAGPipeline::Configuration::standard;
  configuration.openStore = [](const std::filesystem::path&, const std::string&,
                               const platform::VectorStoreConfiguration&) -> std::shared_ptr<platform::VectorStore> {
    throw platform::FileError(platform::FileErrorCode::permissionDenied,
                              "Cannot open /home/ann/.local/share/Murmory/VectorDB", EACCES);
  };
  auto failing = makePipeline(configuration);
  EXPECT_THROW(run(failing->initialize()), RAGError);

  EXPECT_TRUE(logs.mentions("Agent error: "));
  EXPECT_TRUE(logs.mentions("Failed to initialize RAG pipeline: "));
  for (const auto& record : logs.records()) {
    for (const char* marker : {"ann@example.com", "/home/ann", "Jane", "Layoffs"})
      EXPECT_EQ(record.message.find(marker), std::string::npos) << record.category << ": " << record.message;
  }
}

TEST(RecordingDiscoveryTest, MergesTheTwoSignalsWithinThePeriod) {
  using RecordingDiscovery::Candidate;
  const auto now = std::chrono::system_clock::now();
  // Found by both with the top keyword count and a cosine of 0.5: (0.35 + 0.3) × 1.3.
  auto both = RecordingDiscovery::merge({{1, 0.5f}}, {{1, 40}, {2, 20}}, std::nullopt, std::nullopt, 5);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].recordingId, 1);
  EXPECT_NEAR(both[0].score, 0.845f, 1e-6);
  EXPECT_NEAR(both[1].score, 0.15f, 1e-6);
  // A period admits only its recordings, and every one of them; equal scores go by later date.
  const std::vector<std::pair<std::int64_t, platform::Date>> period{{3, now - 1h}, {4, now}, {3, now - 9h}};
  const auto ranked = RecordingDiscovery::merge({{1, 0.9f}}, {}, period, std::nullopt, 5);
  EXPECT_EQ(ranked, (std::vector<Candidate>{{4, 0}, {3, 0}}));
  EXPECT_TRUE(RecordingDiscovery::merge({{1, 0.9f}}, {}, std::vector<std::pair<std::int64_t, platform::Date>>{}, std::nullopt, 5).empty());
  EXPECT_TRUE(RecordingDiscovery::merge({{1, 0.9f}}, {}, std::nullopt, std::set<std::int64_t>{}, 5).empty());
  EXPECT_TRUE(RecordingDiscovery::merge({{1, 0.9f}}, {}, std::nullopt, std::nullopt, 0).empty());
  // Vectors of other lengths, without length or with a NaN compare as nothing.
  EXPECT_FALSE(RecordingDiscovery::cosine({1, 0}, {1, 0, 0}));
  EXPECT_FALSE(RecordingDiscovery::cosine({0, 0}, {1, 0}));
  EXPECT_FALSE(RecordingDiscovery::cosine({std::nanf(""), 1}, {1, 0}));
  EXPECT_NEAR(*RecordingDiscovery::cosine({1, 0}, {2, 0}), 1.0f, 1e-6);
}

TEST(RecordingEmbeddingTextTest, TheTextOfARecordingsVector) {
  const std::string transcript(600, 't');
  EXPECT_EQ(RecordingEmbeddingText::make("Title", std::nullopt, std::nullopt, std::nullopt), "Title");
  EXPECT_EQ(RecordingEmbeddingText::make("Title", "[No summary yet]", "- Ana: send it", transcript),
            "Title\n" + std::string(500, 't') + "\n- Ana: send it");
  EXPECT_EQ(RecordingEmbeddingText::make("Title", "", std::nullopt, ""), "Title");
  EXPECT_EQ(RecordingEmbeddingText::make("", "Sum", std::nullopt, std::nullopt), "\nSum");
  EXPECT_EQ(RecordingEmbeddingText::make("T", "   ", "[No action items] x", std::nullopt), "T\n   ");
  std::vector<db::Recording> recordings(3);
  recordings[0].id = 1;
  recordings[0].hasTranscript = true;
  recordings[1].id = 2;
  recordings[2].id = 3;
  recordings[2].hasTranscript = true;
  EXPECT_EQ(RecordingEmbeddingBackfill::recordingsToEmbed(recordings, {}), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(RecordingEmbeddingBackfill::recordingsToEmbed(recordings, {3}), (std::vector<std::int64_t>{1}));
}

TEST(TranscriptAgentTextsTest, LeftOutNotesAndStrategies) {
  EXPECT_EQ(TranscriptAgent::leftOutNote({}), std::nullopt);
  EXPECT_EQ(*TranscriptAgent::leftOutNote({"0:00 - 5:00"}), "Left out: 0:00 - 5:00. The model couldn't process that part of the meeting.");
  const auto note = *TranscriptAgent::leftOutNote({"W1", "W2"});
  EXPECT_EQ(note, "Left out: W1, W2. The model couldn't process those parts of the meeting.");
  for (const auto& [text, expected] : std::vector<std::pair<std::string, bool>>{{"Summary\n\n" + note, true},
                                                                               {"Summary\n" + note + "\n\n   \n", true},
                                                                               {note + "\nMore text", false},
                                                                               {"left out: x", false},
                                                                               {"", false}})
    EXPECT_EQ(TranscriptAgent::hasLeftOutNote(text), expected) << text;
  EXPECT_EQ(TranscriptAgent::describe({AgentStrategy::DirectFullText{std::string(812, 'x'), "Weekly sync"}}),
            "directFullText(chars=812)");
  EXPECT_EQ(TranscriptAgent::describe({AgentStrategy::RollingWindows{std::vector<TranscriptChunk>(7)}}), "rollingWindows(windows=7)");
  EXPECT_EQ(TranscriptAgent::describe({AgentStrategy::RagSearch{}}), "ragSearch");
  db::TranscriptSegment spoken, note1;
  spoken.startTime = 90;
  spoken.speaker = "Ana";
  spoken.text = "hello";
  note1 = spoken;
  note1.id = -4;
  note1.speaker = "(Your note)";
  EXPECT_EQ(TranscriptAgent::transcriptText({spoken, note1}), "[1:30] Ana: hello\n[1:30] (Your note) hello\n");
  const auto prompt = TranscriptAgent::fullTranscriptSystemPrompt("T", "[0:01] Screen: Screen 1 (x): y");
  EXPECT_NE(prompt.find("Screen lines are text"), std::string::npos);
  EXPECT_EQ(TranscriptAgent::fullTranscriptSystemPrompt("T", "plain"), TranscriptAgent::baseFullTranscriptSystemPrompt("T"));
}

}  // namespace
}  // namespace murmory::ai::testing
