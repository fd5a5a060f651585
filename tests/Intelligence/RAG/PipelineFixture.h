#pragma once
// The retrieval pipeline on a real database and a real vector store in a temporary folder, with a
// scripted generation engine and an embedding engine of word hashes (texts that share words are
// close), on an event loop of its own.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Database/DatabaseManager.h"
#include "Database/RecordingStore.h"
#include "Intelligence/RAG/LocalRAGPipeline.h"
#include "Platform/Concurrency.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Unicode.h"
#include "support/Eventually.h"
#include "support/FakeLLMEngine.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace murmory::ai::testing {

// A gate a test closes to hold work at a point and opens to let it go.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
};

// Embeddings of hashed lower-case words into 256 dimensions, unit length; a batch can be held at a gate.
class WordHashEmbeddingEngine : public EmbeddingEngine {
 public:
  asio::awaitable<void> loadModel() override {
    loaded = !failLoad;
    if (failLoad) throw EmbeddingError::embeddingFailed("Model initialization failed: no model file");
    co_return;
  }
  bool isModelLoaded() const override { return loaded; }
  asio::awaitable<std::vector<float>> embed(std::string text, TextEmbeddingRole) override {
    if (!loaded) throw EmbeddingError::modelNotLoaded();
    ++questions;
    co_return vectorOf(text);
  }
  asio::awaitable<std::vector<std::vector<float>>> embedDocuments(std::vector<std::string> texts) override {
    if (!loaded) throw EmbeddingError::modelNotLoaded();
    const int batch = ++batches;
    if (batch == holdBatch) {
      // The gate is passed on the pool: the pipeline's strand goes on meanwhile.
      auto wait = [this] { gate.pass(); };
      co_await platform::offload(std::move(wait));
    }
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(vectorOf(t));
    co_return out;
  }
  void unloadModel() override { loaded = false; }
  std::string modelLabel() const override {
    std::lock_guard lock(mutex);
    return label;
  }
  void setLabel(std::string l) {
    std::lock_guard lock(mutex);
    label = std::move(l);
  }

  static std::vector<float> vectorOf(const std::string& text) {
    std::vector<float> v(256, 0.0f);
    std::string word;
    auto flush = [&] {
      if (word.empty()) return;
      v[std::hash<std::string>{}(word) % 256] += 1.0f;
      word.clear();
    };
    for (char c : platform::unicode::lowercased(text)) {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        word += c;
      } else {
        flush();
      }
    }
    flush();
    v[255] += 0.01f;  // never the zero vector
    double norm = 0;
    for (float x : v) norm += x * x;
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
  }

  std::atomic<bool> loaded{false};
  std::atomic<bool> failLoad{false};
  std::atomic<int> batches{0};
  std::atomic<int> questions{0};
  std::atomic<int> holdBatch{0};  // the batch (from 1) that waits at the gate
  Gate gate;
  mutable std::mutex mutex;
  std::string label = "word-hash:256";
};

class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() {
    database_ = std::make_shared<db::DatabaseManager>(folder_.path() / "larkwell.db");
    thread_ = std::thread([this] { context_.run(); });
  }
  ~PipelineTest() override {
    if (pipeline_) run(pipeline_->shutdown());
    pipeline_.reset();
    guard_.reset();
    context_.stop();
    thread_.join();
  }

  std::shared_ptr<LocalRAGPipeline> makePipeline(LocalRAGPipeline::Configuration configuration = LocalRAGPipeline::Configuration::standard) {
    return LocalRAGPipeline::create(database_, embeddings_, engine_, &center_, folder_.path() / "VectorDB",
                                    context_.get_executor(), std::move(configuration));
  }
  // A loaded engine and an initialized pipeline, its first background work ended.
  void start(LocalRAGPipeline::Configuration configuration = LocalRAGPipeline::Configuration::standard) {
    run(embeddings_->loadModel());
    pipeline_ = makePipeline(std::move(configuration));
    run(pipeline_->initialize());
    settle();
  }
  void settle() { run(pipeline_->waitForBackgroundWork()); }

  template <class T>
  T run(asio::awaitable<T> work) {
    auto future = asio::co_spawn(context_, std::move(work), asio::use_future);
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) throw std::runtime_error("did not end");
    return future.get();
  }
  template <class T>
  std::future<T> start(asio::awaitable<T> work) {
    return asio::co_spawn(context_, std::move(work), asio::use_future);
  }
  LocalRAGPipeline::Snapshot snapshot() { return run(pipeline_->snapshot()); }

  // Reads a whole stream; its text and what ended it.
  std::pair<std::string, std::exception_ptr> read(TextStream stream) {
    auto reader = [](TextStream s) -> asio::awaitable<std::string> { co_return co_await s.collect(); };
    try {
      return {run(reader(std::move(stream))), nullptr};
    } catch (...) {
      return {"", std::current_exception()};
    }
  }

  // A transcribed recording of `count` segments; its id and the transcript's.
  std::pair<std::int64_t, std::int64_t> transcribed(const std::string& title, const std::vector<std::string>& lines,
                                                    platform::Date date = std::chrono::system_clock::now(),
                                                    const std::string& speaker = "Ana") {
    const auto id = database_->saveRecording(title, date, 60.0 * static_cast<double>(lines.size()),
                                             folder_.path() / (title + ".m4a"), 1, std::string("Zoom"), std::nullopt,
                                             std::nullopt, false);
    std::vector<db::TranscriptSegment> segments;
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      db::TranscriptSegment s;
      s.startTime = 30.0 * static_cast<double>(i);
      s.endTime = s.startTime + 25;
      s.speaker = speaker;
      s.text = lines[i];
      segments.push_back(s);
      text += lines[i] + " ";
    }
    const auto transcript = database_->saveTranscript(id, text, "en", 1, segments);
    return {id, transcript};
  }
  std::vector<db::TranscriptSegment> segmentsOf(std::int64_t recordingId) {
    return database_->getSegments(database_->getTranscript(recordingId)->id);
  }
  asio::awaitable<void> index(std::int64_t recordingId) {
    auto recording = database_->getRecording(recordingId);
    auto transcript = *database_->getTranscript(recordingId);
    co_await pipeline_->indexRecording(recording, transcript, database_->getSegments(transcript.id));
  }
  // The ids the store holds, read from its file.
  std::set<std::string> storedIds() {
    auto store = platform::openVectorStore(folder_.path() / "VectorDB", embeddings_->modelLabel());
    auto ids = store->documentIds();
    return {ids.begin(), ids.end()};
  }

  murmory::testing::TempFolder folder_;
  std::shared_ptr<db::DatabaseManager> database_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{context_.get_executor()};
  std::thread thread_;
  platform::NotificationCenter center_{context_.get_executor()};
  std::shared_ptr<WordHashEmbeddingEngine> embeddings_ = std::make_shared<WordHashEmbeddingEngine>();
  std::shared_ptr<murmory::testing::FakeLLMEngine> engine_ =
      std::make_shared<murmory::testing::FakeLLMEngine>(context_.get_executor());
  std::shared_ptr<LocalRAGPipeline> pipeline_;
};

}  // namespace murmory::ai::testing
