// The retrieval pipeline's life cycle (opening the store, restoring the map, the background work,
// shutting down), its document map, and the helpers every other part of it uses.
#include "Intelligence/RAG/LocalRAGPipeline.h"

#include <fmt/format.h>

#include <cstdio>

#include "Database/DatabaseManager.h"
#include "Database/RecordingStore.h"
#include "Platform/RandomId.h"
#include "Intelligence/RAG/RecordingEmbeddingText.h"
#include "Platform/FileUtil.h"
#include "Platform/IcuRegex.h"
#include "Platform/Paths.h"
#include "Platform/Unicode.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

using platform::pub;
namespace fs = std::filesystem;

const LocalRAGPipeline::Configuration LocalRAGPipeline::Configuration::standard{};

const std::string LocalRAGPipeline::systemPrompt =
    "You are an AI assistant helping analyze meeting transcripts from Murmory.\n"
    "Answer questions based on the meeting context provided below.\n"
    "When referencing information, cite the speaker and timestamp.\n"
    "If the context doesn't contain relevant information, say so honestly.\n"
    "Be concise and focus on extracting actionable insights, key decisions, and important details.";

const std::string LocalRAGPipeline::crossRecordingSystemPrompt =
    "You are an intelligent meeting assistant with access to transcripts from multiple recorded meetings.\n"
    "When answering, cite which recording your information comes from using the recording title.\n"
    "If information comes from multiple meetings, synthesize across them and note the source.\n"
    "Be concise and accurate. If the context doesn't contain enough information, say so.";

const platform::Logger& fileRagLogger() {
  static const platform::Logger log("RAGPipeline");
  return log;
}

void fileRagLog(platform::LogLiteral message) { fileRagLogger().debug(message); }

std::string LocalRAGPipeline::formatTimestamp(double seconds) { return TranscriptChunk::formatTime(seconds); }

std::string LocalRAGPipeline::logPreview(std::string_view text, std::size_t maxLength) {
  std::string flat(text);
  for (char& c : flat)
    if (c == '\n' || c == '\r') c = ' ';
  static const platform::IcuRegex space(R"(\s+)");
  flat = platform::unicode::trim(space.replaceAll(flat, " "));
  if (platform::unicode::characterCount(flat) <= maxLength) return "'" + flat + "'";
  return "'" + platform::unicode::prefixCharacters(flat, maxLength) + "...'";
}

std::string LocalRAGPipeline::segmentDocumentId(std::int64_t segmentId, std::int64_t recordingId,
                                                std::int64_t transcriptId) {
  const auto s = static_cast<std::uint64_t>(segmentId);
  const auto r = static_cast<std::uint64_t>(recordingId);
  char text[64];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(s & 0xFFFFFFFFu),
                static_cast<unsigned>((s >> 32) & 0xFFFFu), static_cast<unsigned>(0x4000u | ((s >> 48) & 0x0FFFu)),
                static_cast<unsigned>(0x8000u | (r & 0x3FFFu)),
                static_cast<unsigned long long>(static_cast<std::uint64_t>(transcriptId)));
  // A transcript id of 2^48 or more (a negative one among them) prints more than 12 digits.
  if (std::string_view(text).size() != 36) return platform::randomUUID();
  return text;
}

std::string LocalRAGPipeline::documentText(const db::TranscriptSegment& segment) {
  return "[" + segment.speaker + "] " + segment.text;
}

std::shared_ptr<LocalRAGPipeline> LocalRAGPipeline::create(std::shared_ptr<db::DatabaseManager> database,
                                                           std::shared_ptr<EmbeddingEngine> embeddingEngine,
                                                           std::shared_ptr<SummarizerEngine> llmEngine,
                                                           platform::NotificationCenter* notificationCenter,
                                                           std::optional<fs::path> vectorDirectory,
                                                           asio::any_io_executor executor, Configuration configuration) {
  return std::shared_ptr<LocalRAGPipeline>(new LocalRAGPipeline(std::move(database), std::move(embeddingEngine),
                                                                std::move(llmEngine), notificationCenter,
                                                                std::move(vectorDirectory), std::move(executor),
                                                                std::move(configuration)));
}

LocalRAGPipeline::LocalRAGPipeline(std::shared_ptr<db::DatabaseManager> database,
                                   std::shared_ptr<EmbeddingEngine> embeddingEngine,
                                   std::shared_ptr<SummarizerEngine> llmEngine,
                                   platform::NotificationCenter* notificationCenter,
                                   std::optional<fs::path> vectorDirectory, asio::any_io_executor executor,
                                   Configuration configuration)
    : databaseManager_(std::move(database)),
      embeddingEngine_(std::move(embeddingEngine)),
      llmEngine_(std::move(llmEngine)),
      notificationCenter_(notificationCenter),
      vectorDirectory_(std::move(vectorDirectory)),
      configuration_(std::move(configuration)),
      strand_(asio::make_strand(std::move(executor))) {}

LocalRAGPipeline::~LocalRAGPipeline() = default;

void LocalRAGPipeline::startStream(std::function<asio::awaitable<void>()> work, const TextStreamContinuation& continuation) {
  auto onDone = [continuation](std::exception_ptr error) { continuation.finish(error); };
  auto task = platform::Task::spawn(strand_, std::move(work), std::move(onDone));
  continuation.onTermination([task]() mutable { task.cancel(); });
}

fs::path LocalRAGPipeline::vectorDirectory() const {
  if (vectorDirectory_) return *vectorDirectory_;
  const fs::path product = platform::paths::applicationSupport();
  const fs::path legacy = product.parent_path() / "Nimbra";
  std::error_code ec;
  if (fs::exists(legacy, ec) && !fs::exists(product, ec)) {
    // Never over a folder that appeared meanwhile.
    try {
      platform::renameNoReplace(legacy, product);
    } catch (const std::exception&) {
    }
  }
  return product / "VectorDB";
}

// ---- Life cycle ----

asio::awaitable<void> LocalRAGPipeline::initialize() { co_await onStrand(initializeOnStrand()); }
asio::awaitable<void> LocalRAGPipeline::shutdown() { co_await onStrand(shutdownOnStrand()); }

asio::awaitable<void> LocalRAGPipeline::initializeOnStrand() {
  if (isInitialized_) {
    logger_.debug("RAG pipeline already initialized");
    co_return;
  }
  if (isInitializing_) {
    logger_.debug("RAG pipeline initialization already in progress, waiting...");
    for (int i = 0; i < configuration_.initializeWaitSteps; ++i) {
      co_await platform::sleepFor(configuration_.initializeWaitStep);
      if (isInitialized_) {
        logger_.debug("RAG pipeline initialization completed while waiting");
        co_return;
      }
      if (!isInitializing_) co_return;
    }
    co_return;
  }
  isInitializing_ = true;
  logger_.info("Initializing RAG pipeline...");
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t epoch = epoch_;
  std::shared_ptr<platform::VectorStore> store;
  std::exception_ptr failure;
  try {
    if (!embeddingEngine_ || !embeddingEngine_->isModelLoaded())
      throw std::runtime_error("The text-embedding model is not loaded.");
    auto folder = vectorDirectory();
    auto label = embeddingEngine_->modelLabel();
    auto storeConfiguration = configuration_.store;
    storeConfiguration.name = configuration_.storeName;
    storeConfiguration.defaultResults = configuration_.defaultSearchLimit;
    storeConfiguration.minimumScore = configuration_.minimumScore;
    auto open = [folder, label, storeConfiguration, openStore = configuration_.openStore] {
      if (openStore) return openStore(folder, label, storeConfiguration);
      return std::shared_ptr<platform::VectorStore>(platform::openVectorStore(folder, label, storeConfiguration));
    };
    store = co_await platform::offload(std::move(open));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logger_.error("Failed to initialize RAG pipeline: {}", platform::failure(failure));
    isInitializing_ = false;
    throw RAGError::vectorDBError("Initialization failed: " + platform::describe(failure));
  }
  // A shutdown while the store opened: this initialization is over.
  auto overtaken = [&] {
    if (epoch_ == epoch) return false;
    logger_.info("RAG pipeline initialization stopped: the pipeline was shut down meanwhile");
    isInitializing_ = false;
    return true;
  };
  if (overtaken()) co_return;
  vectorDB_ = store;
  indexingSteps_ = liveIndexingSteps();
  co_await loadIndexedRecordingsFromDB(epoch);
  if (overtaken()) co_return;
  co_await loadRecordingEmbeddings();
  if (overtaken()) co_return;
  isInitialized_ = true;
  startRecordingEmbeddingBackfill();
  startFollowingLibrary();
  startFill(fillQueue_);
  publishStatus();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  logger_.info("RAG pipeline initialized in {}s", pub(fmt::format("{:.2f}", seconds)));
  isInitializing_ = false;
}

asio::awaitable<void> LocalRAGPipeline::shutdownOnStrand() {
  ++epoch_;
  ++indexEpoch_;
  // Cancelled background work may be inside an offloaded store or database call: it still holds the
  // pipeline, and would finish against a database and executor its owner is about to destroy.
  std::vector<platform::Task> ending = std::exchange(followUps_, {});
  ending.insert(ending.end(), {recordingEmbeddingBackfill_, indexHeal_, fill_});
  for (auto& task : ending) task.cancel();
  recordingEmbeddingBackfill_.cancel();
  recordingEmbeddingBackfill_ = {};
  backfillRunning_ = false;
  ++recordingEmbeddingBackfillGeneration_;
  indexHeal_.cancel();
  indexHeal_ = {};
  healRunning_ = false;
  ++indexHealGeneration_;
  fill_.cancel();
  fill_ = {};
  fillRunning_ = false;
  ++fillGeneration_;
  fillQueue_.clear();
  deletionObserver_.reset();
  renameObserver_.reset();
  strayDocumentIds_.clear();
  indexingSteps_.reset();
  vectorDB_.reset();
  documentToSegment_.clear();
  segmentToDocument_.clear();
  indexedRecordings_.clear();
  recordingEmbeddings_.clear();
  transcribedRecordings_.clear();
  isInitialized_ = false;
  publishStatus();
  const auto deadline = std::chrono::steady_clock::now() + configuration_.shutdownWait;
  auto running = [&] { return std::any_of(ending.begin(), ending.end(), [](const auto& t) { return !t.isFinished(); }); };
  while (running() && std::chrono::steady_clock::now() < deadline) co_await platform::sleepFor(std::chrono::milliseconds(5));
  if (running()) logger_.error("RAG pipeline shut down with background work still running");
  logger_.info("RAG pipeline shut down");
}

LocalRAGPipeline::IndexingSteps LocalRAGPipeline::liveIndexingSteps() {
  IndexingSteps steps;
  std::weak_ptr<platform::VectorStore> weakStore = vectorDB_;
  auto engine = embeddingEngine_;
  auto db = databaseManager_;
  steps.addDocuments = [weakStore](std::vector<std::string> texts, std::vector<std::string> ids,
                                   std::vector<std::vector<float>> vectors) -> asio::awaitable<void> {
    auto store = weakStore.lock();
    if (!store) throw RAGError::notInitialized();
    auto add = [store, texts = std::move(texts), ids = std::move(ids), vectors = std::move(vectors)]() {
      std::vector<platform::VectorDocument> documents;
      documents.reserve(ids.size());
      for (std::size_t i = 0; i < ids.size(); ++i) documents.push_back({ids[i], texts[i], vectors[i]});
      store->addDocuments(documents);
    };
    co_await platform::offload(std::move(add));
  };
  steps.deleteDocuments = [weakStore](std::vector<std::string> ids) -> asio::awaitable<void> {
    auto store = weakStore.lock();
    if (!store) co_return;
    auto erase = [store, ids = std::move(ids)]() { store->deleteDocuments(ids); };
    co_await platform::offload(std::move(erase));
  };
  steps.embed = [engine](std::string text) -> asio::awaitable<std::vector<float>> {
    std::vector<std::string> one{std::move(text)};
    auto vectors = co_await engine->embedDocuments(std::move(one));
    if (vectors.size() != 1) throw EmbeddingError::embeddingFailed("The model gave no vector.");
    co_return std::move(vectors[0]);
  };
  steps.embedDocuments = [engine](std::vector<std::string> texts) -> asio::awaitable<std::vector<std::vector<float>>> {
    co_return co_await engine->embedDocuments(std::move(texts));
  };
  auto label = engine->modelLabel();
  steps.saveEmbedding = [db, label](std::int64_t segmentId, std::vector<float> vector) -> asio::awaitable<void> {
    auto save = [db, label, segmentId, vector = std::move(vector)]() { db->saveEmbedding(segmentId, vector, label); };
    co_await platform::offload(std::move(save));
  };
  return steps;
}

asio::awaitable<void> LocalRAGPipeline::useIndexingSteps(IndexingSteps steps) {
  auto install = [this](IndexingSteps s) -> asio::awaitable<void> {
    indexingSteps_ = std::move(s);
    co_return;
  };
  co_await onStrand(install(std::move(steps)));
}

asio::awaitable<std::set<std::int64_t>> LocalRAGPipeline::indexedRecordings() {
  auto read = [this]() -> asio::awaitable<std::set<std::int64_t>> { co_return indexedRecordings_; };
  co_return co_await onStrand(read());
}

IndexStatus LocalRAGPipeline::currentStatus() const {
  IndexStatus status;
  status.initialized = isInitialized_;
  status.indexedRecordings = static_cast<long long>(indexedRecordings_.size());
  status.transcribedRecordings = static_cast<long long>(transcribedRecordings_.size());
  status.filling = fillRunning_;
  status.fillDone = fillDone_;
  status.fillTotal = fillTotal_;
  return status;
}

void LocalRAGPipeline::publishStatus() {
  auto status = currentStatus();
  std::lock_guard lock(publishedMutex_);
  published_ = status;
}

IndexStatus LocalRAGPipeline::indexStatusNow() const {
  std::lock_guard lock(publishedMutex_);
  return published_;
}

asio::awaitable<IndexStatus> LocalRAGPipeline::indexStatus() {
  auto read = [this]() -> asio::awaitable<IndexStatus> {
    publishStatus();
    co_return currentStatus();
  };
  co_return co_await onStrand(read());
}

asio::awaitable<LocalRAGPipeline::Snapshot> LocalRAGPipeline::snapshot() {
  auto read = [this]() -> asio::awaitable<Snapshot> {
    Snapshot s;
    s.isInitialized = isInitialized_;
    s.isInitializing = isInitializing_;
    s.documentToSegment.insert(documentToSegment_.begin(), documentToSegment_.end());
    s.segmentToDocument.insert(segmentToDocument_.begin(), segmentToDocument_.end());
    s.indexedRecordings = indexedRecordings_;
    s.recordingEmbeddings = recordingEmbeddings_;
    s.strayDocumentIds = strayDocumentIds_;
    s.evictedRecordings = evictedRecordings_;
    s.indexHealGeneration = indexHealGeneration_;
    s.recordingEmbeddingBackfillGeneration = recordingEmbeddingBackfillGeneration_;
    s.hasVectorStore = vectorDB_ != nullptr;
    co_return s;
  };
  co_return co_await onStrand(read());
}

asio::awaitable<void> LocalRAGPipeline::waitForBackgroundWork() {
  for (;;) {
    auto busy = [this]() -> asio::awaitable<bool> { co_return fillRunning_ || healRunning_ || backfillRunning_; };
    const bool running = co_await onStrand(busy());
    if (!running) co_return;
    co_await platform::sleepFor(std::chrono::milliseconds(5));
  }
}

// ---- Document map ----

void LocalRAGPipeline::mapDocument(const std::string& document, std::int64_t recordingId, std::int64_t segmentId) {
  if (evictedRecordings_.count(recordingId)) return;
  documentToSegment_[document] = {recordingId, segmentId};
  segmentToDocument_[segmentId] = document;
}

void LocalRAGPipeline::markIndexed(std::int64_t recordingId) {
  if (evictedRecordings_.count(recordingId)) return;
  indexedRecordings_.insert(recordingId);
  publishStatus();
}

void LocalRAGPipeline::cacheRecordingVector(std::vector<float> vector, std::int64_t recordingId) {
  if (evictedRecordings_.count(recordingId)) return;
  recordingEmbeddings_[recordingId] = std::move(vector);
}

std::set<std::int64_t> LocalRAGPipeline::inMemoryRecordingIds() const {
  std::set<std::int64_t> ids = indexedRecordings_;
  for (const auto& [id, vector] : recordingEmbeddings_) ids.insert(id);
  for (const auto& [document, pair] : documentToSegment_) ids.insert(pair.first);
  return ids;
}

void LocalRAGPipeline::forgetDocuments(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto it = documentToSegment_.find(id);
    if (it == documentToSegment_.end()) continue;
    const auto segment = it->second.second;
    documentToSegment_.erase(it);
    auto back = segmentToDocument_.find(segment);
    if (back != segmentToDocument_.end() && back->second == id) segmentToDocument_.erase(back);
  }
}

asio::awaitable<void> LocalRAGPipeline::loadIndexedRecordingsFromDB(std::uint64_t epoch) {
  fillQueue_.clear();
  if (!vectorDB_) co_return;
  auto store = vectorDB_;
  std::set<std::string> persisted;
  std::size_t pending = 0;
  try {
    auto read = [store] { return store->documentIds(); };
    auto ids = co_await platform::offload(std::move(read));
    persisted.insert(ids.begin(), ids.end());
    fileRagLog("[Init] Found {} persisted documents in the vector store", persisted.size());
    auto recordings = co_await database([](db::DatabaseManager& d) { return d.getAllRecordings(); });
    std::vector<db::Recording> transcribed;
    for (auto& r : recordings)
      if (r.hasTranscript) transcribed.push_back(std::move(r));
    fileRagLog("[Init] Recordings with transcripts: {}", transcribed.size());
    for (const auto& recording : transcribed) {
      if (epoch_ != epoch) co_return;
      transcribedRecordings_.insert(recording.id);
      const std::int64_t id = recording.id;
      auto transcript = co_await database([id](db::DatabaseManager& d) { return d.getTranscript(id); });
      // Nothing to index is fully indexed: the count of indexed recordings reaches the whole library.
      if (!transcript) {
        markIndexed(id);
        continue;
      }
      const std::int64_t transcriptId = transcript->id;
      auto segments = co_await database([transcriptId](db::DatabaseManager& d) { return d.getSegments(transcriptId); });
      if (segments.empty()) {
        markIndexed(id);
        continue;
      }
      std::size_t missing = 0;
      for (const auto& segment : segments) {
        const auto document = segmentDocumentId(segment.id, id, transcriptId);
        if (persisted.count(document)) {
          mapDocument(document, id, segment.id);
        } else {
          ++missing;
        }
      }
      if (missing == 0) {
        markIndexed(id);
      } else {
        // The documents still missing are added by the background fill, newest recording first.
        pending += missing;
        fillQueue_.push_back(id);
      }
    }
  } catch (...) {
    logger_.error("Failed to load indexed recordings: {}", platform::failure(std::current_exception()));
    fileRagLog("[Init] Error: {}", platform::failure(std::current_exception()));
    co_return;
  }
  if (pending > 0) fileRagLog("[Init] Adding {} new documents to index in the background...", pending);
  std::set<std::string> accounted;
  for (const auto& [document, pair] : documentToSegment_) accounted.insert(document);
  strayDocumentIds_ = RecordingIndexEviction::strayDocuments(persisted, accounted);
  fileRagLog("[Init] Complete - {} recordings, {} segments mapped", indexedRecordings_.size(), documentToSegment_.size());
  logger_.info("Loaded {} recordings ({} from cache, {} new, {} stray)", indexedRecordings_.size(), persisted.size(),
               pending, strayDocumentIds_.size());
}

}  // namespace murmory::ai
