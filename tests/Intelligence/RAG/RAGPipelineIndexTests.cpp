#include <gtest/gtest.h>

#include <latch>

#include "Database/IndexCleanupStore.h"
#include "Intelligence/RAG/PipelineFixture.h"
#include "Platform/FileUtil.h"
#include "Platform/Paths.h"
#include "support/ScopedEnv.h"

namespace murmory::ai::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> lines(int n, const std::string& word = "budget") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("We discussed the " + word + " item " + std::to_string(i));
  return out;
}

bool isRAGError(std::exception_ptr error, RAGErrorCode code) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const RAGError& e) {
    return e.code() == code;
  } catch (...) {
  }
  return false;
}

template <class F>
std::exception_ptr failureOf(F call) {
  try {
    call();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(RAGPipelineTextsTest, DocumentIdsTimestampsAndPreviews) {
  EXPECT_EQ(LocalRAGPipeline::segmentDocumentId(0x0001000200030004, 7, 5), "00030004-0002-4001-8007-000000000005");
  // Only bits 0-13 of the recording id are kept.
  EXPECT_EQ(LocalRAGPipeline::segmentDocumentId(9, 1, 5).substr(19, 4),
            LocalRAGPipeline::segmentDocumentId(9, 0x4001, 5).substr(19, 4));
  // A transcript id past twelve digits, or a negative one, gets a random id.
  const auto big = LocalRAGPipeline::segmentDocumentId(9, 1, std::int64_t{1} << 48);
  EXPECT_EQ(big.size(), 36u);
  EXPECT_NE(big, LocalRAGPipeline::segmentDocumentId(9, 1, std::int64_t{1} << 48));
  EXPECT_NE(LocalRAGPipeline::segmentDocumentId(9, 1, -1), LocalRAGPipeline::segmentDocumentId(9, 1, -1));
  db::TranscriptSegment s;
  s.speaker = "";
  s.text = "  hello ";
  EXPECT_EQ(LocalRAGPipeline::documentText(s), "[]   hello ");
  for (const auto& [seconds, text] : std::vector<std::pair<double, std::string>>{
           {0, "0:00"}, {65.9, "1:05"}, {3599, "59:59"}, {3600, "1:00:00"}, {3725.4, "1:02:05"}, {36000, "10:00:00"}, {59.99, "0:59"}})
    EXPECT_EQ(LocalRAGPipeline::formatTimestamp(seconds), text);
  EXPECT_EQ(LocalRAGPipeline::logPreview("a\n\n  b", 10), "'a b'");
  EXPECT_EQ(LocalRAGPipeline::logPreview(std::string(300, 'x'), 100), "'" + std::string(100, 'x') + "...'");
  EXPECT_EQ(std::count(LocalRAGPipeline::systemPrompt.begin(), LocalRAGPipeline::systemPrompt.end(), '\n'), 4);
  EXPECT_EQ(RAGError::searchFailed("abc").what(), std::string("Search failed: abc"));
  EXPECT_EQ(RAGError::notInitialized().what(), std::string("RAG pipeline is not initialized. Call initialize() first."));
}

TEST_F(PipelineTest, TheVectorFolderIsTheProductFoldersAndTheLegacyFolderMovesOnlyIntoNothing) {
  murmory::testing::ScopedEnv data("XDG_DATA_HOME", (folder_.path() / "data").string());
  auto pipeline = LocalRAGPipeline::create(database_, embeddings_, engine_, &center_, std::nullopt, context_.get_executor());
  fs::create_directories(folder_.path() / "data/Nimbra/VectorDB");
  EXPECT_EQ(pipeline->vectorDirectory(), folder_.path() / "data/Murmory/VectorDB");
  EXPECT_TRUE(fs::exists(folder_.path() / "data/Murmory/VectorDB"));
  EXPECT_FALSE(fs::exists(folder_.path() / "data/Nimbra"));
  fs::create_directories(folder_.path() / "data/Nimbra");
  EXPECT_EQ(pipeline->vectorDirectory(), folder_.path() / "data/Murmory/VectorDB");
  EXPECT_TRUE(fs::exists(folder_.path() / "data/Nimbra"));
  EXPECT_EQ(makePipeline()->vectorDirectory(), folder_.path() / "VectorDB");
}

TEST_F(PipelineTest, EveryIndexOperationWaitsForInitialize) {
  pipeline_ = makePipeline();
  auto [id, transcript] = transcribed("Weekly", lines(2));
  EXPECT_TRUE(isRAGError(failureOf([&] { run(index(id)); }), RAGErrorCode::notInitialized));
  EXPECT_TRUE(isRAGError(failureOf([&] { run(pipeline_->search("budget", 5, std::nullopt)); }), RAGErrorCode::notInitialized));
  EXPECT_TRUE(isRAGError(failureOf([&] { run(pipeline_->rebuildIndex()); }), RAGErrorCode::notInitialized));
  auto [text, error] = read(pipeline_->chat("q", "s", std::nullopt, true, true, LLMGenerationTask::chat,
                                            LLMExecutionMode::interactive, GenerationParameters::chat));
  EXPECT_TRUE(isRAGError(error, RAGErrorCode::notInitialized));
  EXPECT_TRUE(database_->getChatHistory("s").empty());
  // Without the embedding model the store is not opened, and a later try opens it.
  try {
    run(pipeline_->initialize());
    FAIL() << "initialized";
  } catch (const RAGError& e) {
    EXPECT_EQ(e.code(), RAGErrorCode::vectorDBError);
    EXPECT_EQ(std::string(e.what()).rfind("Vector database error: Initialization failed: ", 0), 0u) << e.what();
  }
  run(embeddings_->loadModel());
  murmory::testing::LogCapture logs;
  run(pipeline_->initialize());
  run(pipeline_->initialize());
  EXPECT_TRUE(logs.contains("RAGPipeline", "RAG pipeline already initialized"));
  EXPECT_TRUE(snapshot().isInitialized);
}

TEST_F(PipelineTest, IndexesInBatchesOfThirtyTwoEmbeddingEachBatchOnce) {
  start();
  auto [id, transcript] = transcribed("Weekly", lines(70));
  run(index(id));
  const auto s = snapshot();
  EXPECT_EQ(s.indexedRecordings, std::set<std::int64_t>{id});
  EXPECT_EQ(s.documentToSegment.size(), 70u);
  EXPECT_EQ(storedIds().size(), 70u);
  // Three batches, one embedding each: the store's and the database's vectors are the same.
  EXPECT_EQ(embeddings_->batches.load(), 3);
  for (const auto& segment : segmentsOf(id)) {
    auto stored = database_->getEmbedding(segment.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->model, "word-hash:256");
    EXPECT_EQ(stored->vector, WordHashEmbeddingEngine::vectorOf(LocalRAGPipeline::documentText(segment)));
  }
  // The same transcript again is skipped; nothing is embedded twice.
  murmory::testing::LogCapture logs;
  run(index(id));
  EXPECT_EQ(embeddings_->batches.load(), 3);
  EXPECT_TRUE(logs.contains("RAGPipeline", "Recording " + std::to_string(id) + " already indexed, skipping"));
}

TEST_F(PipelineTest, ANewTranscriptReplacesTheOldDocumentsAndAnEmptyOneDropsThem) {
  start();
  auto [id, first] = transcribed("Weekly", lines(3, "budget"));
  run(index(id));
  const auto old = storedIds();
  database_->replaceTranscript(id, "new", "en", 1, [] {
    std::vector<db::TranscriptSegment> s(2);
    s[0].speaker = s[1].speaker = "Ben";
    s[0].text = "hiring plan";
    s[1].text = "hiring budget";
    s[1].startTime = 30;
    return s;
  }());
  run(index(id));
  const auto now = storedIds();
  EXPECT_EQ(now.size(), 2u);
  for (const auto& doc : old) EXPECT_FALSE(now.count(doc));
  EXPECT_EQ(snapshot().indexedRecordings, std::set<std::int64_t>{id});
  murmory::testing::LogCapture logs;
  auto recording = database_->getRecording(id);
  run(pipeline_->indexRecording(recording, *database_->getTranscript(id), {}));
  EXPECT_TRUE(storedIds().empty());
  EXPECT_TRUE(snapshot().indexedRecordings.empty());
  EXPECT_TRUE(logs.contains("RAGPipeline", "No segments to index for recording " + std::to_string(id)));
}

// A deletion while the recording's second batch is embedded: the run ends quietly and nothing of
// the recording stays in the store, the maps or the indexed set.
TEST_F(PipelineTest, ADeletionMidBatchLeavesNothingBehindAndTheRecordingIsNeverIndexedAgain) {
  start();
  auto [id, transcript] = transcribed("Weekly", lines(70));
  embeddings_->gate.close();
  embeddings_->holdBatch = 2;
  auto indexing = start(index(id));
  ASSERT_TRUE(murmory::testing::eventually([&] { return embeddings_->gate.waiting() == 1; }));
  EXPECT_EQ(storedIds().size(), 32u);
  center_.post(std::string(RecordingIndexEviction::deletedNotification), {{"recordingId", id}});
  ASSERT_TRUE(murmory::testing::eventually([&] { return snapshot().evictedRecordings.count(id) == 1; }));
  embeddings_->gate.open();
  EXPECT_NO_THROW(indexing.get());
  const auto s = snapshot();
  EXPECT_TRUE(s.documentToSegment.empty());
  EXPECT_TRUE(s.indexedRecordings.empty());
  EXPECT_TRUE(storedIds().empty());
  const int batches = embeddings_->batches;
  run(index(id));
  EXPECT_EQ(embeddings_->batches.load(), batches);
}

TEST_F(PipelineTest, DeletionNoticesWithoutAUsableIdChangeNothing) {
  start();
  auto [id, transcript] = transcribed("Weekly", lines(12));
  run(index(id));
  center_.post(std::string(RecordingIndexEviction::deletedNotification), {});
  center_.post(std::string(RecordingIndexEviction::deletedNotification), {{"recordingId", std::to_string(id)}});
  murmory::testing::LogCapture logs;
  center_.post(std::string(RecordingIndexEviction::deletedNotification), {{"recordingId", std::int64_t{4242}}});
  ASSERT_TRUE(murmory::testing::eventually([&] { return logs.contains("RAGPipeline", "[Evict] 0 recordings and 0 documents dropped from the index"); }));
  EXPECT_EQ(storedIds().size(), 12u);
  center_.post(std::string(RecordingIndexEviction::deletedNotification), {{"recordingId", id}});
  ASSERT_TRUE(murmory::testing::eventually([&] { return logs.contains("RAGPipeline", "[Evict] 1 recordings and 12 documents dropped from the index"); }));
}

// After a restart the map comes from the store and the database; what the store lacks is filled in
// the background, what it holds that nothing accounts for is removed by the heal.
TEST_F(PipelineTest, ARestartMapsWhatIsStoredFillsWhatIsMissingAndHealsStrays) {
  start();
  auto [c, tc] = transcribed("Oldest", lines(3, "vendor"), std::chrono::system_clock::now() - 96h);
  auto [a, ta] = transcribed("Older", lines(5, "budget"), std::chrono::system_clock::now() - 48h);
  auto [b, tb] = transcribed("Newer", lines(4, "hiring"));
  run(index(c));
  run(index(a));
  run(index(b));
  const auto firstIds = storedIds();
  run(pipeline_->shutdown());
  // An earlier transcript of a, whose documents nothing maps any more, and b's documents gone.
  database_->replaceTranscript(a, "again", "en", 1, [] {
    std::vector<db::TranscriptSegment> s(2);
    s[0].speaker = s[1].speaker = "Ana";
    s[0].text = "budget approved";
    s[1].text = "budget signed";
    return s;
  }());
  {
    auto store = platform::openVectorStore(folder_.path() / "VectorDB", embeddings_->modelLabel());
    std::vector<std::string> bIds;
    for (const auto& s : segmentsOf(b)) bIds.push_back(LocalRAGPipeline::segmentDocumentId(s.id, b, tb));
    store->deleteDocuments(bIds);
  }
  run(pipeline_->initialize());
  settle();
  const auto s = snapshot();
  EXPECT_EQ(s.indexedRecordings, (std::set<std::int64_t>{a, b, c}));
  EXPECT_EQ(s.documentToSegment.size(), 9u);
  EXPECT_TRUE(s.strayDocumentIds.empty());
  // Stored exactly what is mapped: the earlier transcript's documents went with the heal.
  std::set<std::string> mapped;
  for (const auto& [doc, pair] : s.documentToSegment) mapped.insert(doc);
  EXPECT_EQ(storedIds(), mapped);
  for (const auto& doc : firstIds) {
    if (s.documentToSegment.count(doc)) {
      EXPECT_NE(s.documentToSegment.at(doc).first, a);
    }
  }
}

TEST_F(PipelineTest, AShutdownWhileTheStoreOpensEndsThatInitialize) {
  run(embeddings_->loadModel());
  std::latch opening(1), release(1);
  auto configuration = LocalRAGPipeline::Configuration::standard;
  configuration.openStore = [&](const fs::path& folder, const std::string& label, const platform::VectorStoreConfiguration& c) {
    opening.count_down();
    release.wait();
    return std::shared_ptr<platform::VectorStore>(platform::openVectorStore(folder, label, c));
  };
  pipeline_ = makePipeline(configuration);
  auto initializing = start(pipeline_->initialize());
  opening.wait();
  run(pipeline_->shutdown());
  release.count_down();
  initializing.get();
  const auto s = snapshot();
  EXPECT_FALSE(s.isInitialized);
  EXPECT_FALSE(s.isInitializing);
  EXPECT_FALSE(s.hasVectorStore);
  // No observer was installed: a deletion evicts nothing. The pipeline starts again from scratch,
  // and its eviction of a later deletion comes after any the first deletion would have started
  // (both follow the notices on the one loop thread).
  center_.post(std::string(RecordingIndexEviction::deletedNotification), {{"recordingId", std::int64_t{7}}});
  auto stopped = std::exchange(pipeline_, makePipeline());
  run(pipeline_->initialize());
  EXPECT_TRUE(snapshot().isInitialized);
  center_.post(std::string(RecordingIndexEviction::deletedNotification), {{"recordingId", std::int64_t{8}}});
  ASSERT_TRUE(murmory::testing::eventually([&] { return snapshot().evictedRecordings.count(8) == 1; }));
  EXPECT_TRUE(run(stopped->snapshot()).evictedRecordings.empty());
}

// Cancelled background work may be inside an embedding or database call: shutdown returns only once
// it has let go of the pipeline, so its owner can destroy the database and executor after it.
TEST_F(PipelineTest, AShutdownWaitsForTheBackgroundWorkItCancels) {
  transcribed("Weekly", lines(3));
  embeddings_->gate.close();
  embeddings_->holdBatch = 1;
  run(embeddings_->loadModel());
  pipeline_ = makePipeline();
  run(pipeline_->initialize());  // the fill takes the recording that was never indexed
  ASSERT_TRUE(murmory::testing::eventually([&] { return embeddings_->gate.waiting() == 1; }));
  auto shuttingDown = start(pipeline_->shutdown());
  EXPECT_EQ(shuttingDown.wait_for(200ms), std::future_status::timeout) << "returned while the fill held its batch";
  embeddings_->gate.open();
  ASSERT_EQ(shuttingDown.wait_for(60s), std::future_status::ready);
  shuttingDown.get();
  EXPECT_EQ(pipeline_.use_count(), 1) << "background work still holds the pipeline";
  EXPECT_TRUE(snapshot().indexedRecordings.empty());
}

// Another model's vectors are never compared with this one's: the store empties itself and the
// fill and backfill make every vector again.
TEST_F(PipelineTest, ALabelChangeEmptiesTheStoreAndEverythingIsEmbeddedAgain) {
  start();
  auto [id, transcript] = transcribed("Weekly", lines(5));
  run(index(id));
  run(pipeline_->indexRecordingSummary(id));
  EXPECT_EQ(snapshot().recordingEmbeddings.size(), 1u);
  run(pipeline_->shutdown());
  embeddings_->setLabel("word-hash-2:256");
  run(pipeline_->initialize());
  settle();
  const auto s = snapshot();
  EXPECT_EQ(s.indexedRecordings, std::set<std::int64_t>{id});
  EXPECT_EQ(storedIds().size(), 5u);
  EXPECT_EQ(s.recordingEmbeddings.size(), 1u);
  for (const auto& row : database_->getAllRecordingEmbeddings()) EXPECT_EQ(row.model, "word-hash-2:256");
  for (const auto& segment : segmentsOf(id)) EXPECT_EQ(database_->getEmbedding(segment.id)->model, "word-hash-2:256");
}

// A rebuild while a recording is being indexed: one run at a time per recording, and in the end the
// store holds exactly what is mapped.
TEST_F(PipelineTest, ARebuildDuringIndexingEndsWithEveryDocumentStoredOnceAndMapped) {
  start();
  auto [a, ta] = transcribed("A", lines(40, "budget"));
  auto [b, tb] = transcribed("B", lines(3, "hiring"));
  run(index(b));
  embeddings_->gate.close();
  embeddings_->holdBatch = embeddings_->batches + 2;
  auto indexing = start(index(a));
  ASSERT_TRUE(murmory::testing::eventually([&] { return embeddings_->gate.waiting() == 1; }));
  auto rebuilding = start(pipeline_->rebuildIndex());
  rebuilding.get();
  embeddings_->gate.open();
  indexing.get();
  settle();
  const auto s = snapshot();
  EXPECT_EQ(s.indexedRecordings, (std::set<std::int64_t>{a, b}));
  std::set<std::string> mapped;
  for (const auto& [doc, pair] : s.documentToSegment) mapped.insert(doc);
  EXPECT_EQ(mapped.size(), 43u);
  EXPECT_EQ(storedIds(), mapped);
}

TEST_F(PipelineTest, ARenameIndexesTheRecordingAgainUnderTheNewName) {
  start();
  auto [id, transcript] = transcribed("Weekly", lines(3), std::chrono::system_clock::now(), "Speaker 1");
  run(index(id));
  database_->updateSpeakerName(id, "Speaker 1", "Dana");
  center_.post(std::string(RecordingIndexEviction::speakersChangedNotification), {{"recordingId", id}});
  ASSERT_TRUE(murmory::testing::eventually([&] {
    auto hits = run(pipeline_->search("budget item", 3, id));
    return !hits.empty() && hits[0].segment.speaker == "Dana";
  }));
  auto store = platform::openVectorStore(folder_.path() / "VectorDB", embeddings_->modelLabel());
  platform::VectorSearchQuery query;
  query.keywords = {"dana"};
  query.vector = WordHashEmbeddingEngine::vectorOf("[Dana] We discussed the budget item 0");
  query.limit = 3;
  const auto hits = store->search(query);
  ASSERT_FALSE(hits.empty());
  for (const auto& hit : hits) EXPECT_EQ(hit.text.rfind("[Dana] ", 0), 0u) << hit.text;
}

TEST_F(PipelineTest, TheHealRemovesOrphanedRowsAndEvictsRecordingsThatAreGone) {
  start();
  auto [a, ta] = transcribed("A", lines(3));
  auto [b, tb] = transcribed("B", lines(2));
  run(index(a));
  run(index(b));
  database_->deleteRecording(b);
  const auto outcome = run(pipeline_->healIndex());
  EXPECT_EQ(outcome.eviction.recordings, 1);
  EXPECT_EQ(outcome.eviction.documents, 2);
  EXPECT_EQ(storedIds().size(), 3u);
  EXPECT_EQ(snapshot().indexedRecordings, std::set<std::int64_t>{a});
}

}  // namespace
}  // namespace murmory::ai::testing
