#pragma once
// The work of one kept frame of a full indexing pass: its text, read with bounded retries behind a
// gate that a stop abandons at once, and its picture's vector, computed on the embedder thread. The
// worker never throws: every failure ends in a TextRead or FrameWork value, and the pass decides
// what it means for the index.
#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Intelligence/FrameSearch/FrameEmbedder.h"
#include "Intelligence/FrameSearch/FrameEmbedderThread.h"
#include "Intelligence/FrameSearch/FrameIndexStopToken.h"
#include "Intelligence/FrameSearch/FrameTextRecognizer.h"
#include "Intelligence/FrameSearch/KeyframeSampler.h"
#include "Intelligence/RAG/AIServiceConfiguration.h"
#include "Intelligence/RAG/RetryRoutine.h"
#include "Platform/Concurrency.h"

namespace murmory::ai {

struct TextRead {
  enum class Kind { text, unreadable, abandoned };
  Kind kind = Kind::unreadable;
  std::string text;  // text
  static TextRead read(std::string text) { return {Kind::text, std::move(text)}; }
  static TextRead unreadable() { return {Kind::unreadable, {}}; }
  static TextRead abandoned() { return {Kind::abandoned, {}}; }
  bool operator==(const TextRead&) const = default;
};

enum class VectorProblem { invalidVector, modelFailed };

struct FrameWork {
  enum class Kind { read, unreadable, abandoned };
  Kind kind = Kind::unreadable;
  std::string text;                          // read
  std::optional<std::vector<float>> vector;  // read: none without an embedder or after a model failure; empty when invalid
  std::optional<VectorProblem> problem;      // read
  static FrameWork read(std::string text, std::optional<std::vector<float>> vector, std::optional<VectorProblem> problem) {
    return {Kind::read, std::move(text), std::move(vector), problem};
  }
  static FrameWork unreadable() { return {Kind::unreadable, {}, std::nullopt, std::nullopt}; }
  static FrameWork abandoned() { return {Kind::abandoned, {}, std::nullopt, std::nullopt}; }
  bool operator==(const FrameWork&) const = default;
};

struct WorkerReport {
  std::int64_t sequence = 0;  // the frame's place in the pass's commit order
  std::int64_t timeMs = 0;    // the decoded frame's time
  FrameWork work;
};

// One text read: the first of the reading's result and a stop decides it, once; the waiting reader
// is resumed exactly once and never under the gate's lock. Thread-safe.
class TextReadGate {
 public:
  using Continuation = std::function<void(TextRead)>;

  // Offers the reading's result.
  void finish(TextRead read);
  // Offers `abandoned` and cancels the reading: the stop handler's whole work.
  void abandon();
  // Stores the reader's continuation; when the read is decided already, resumes it at once instead
  // and answers false.
  bool wait(Continuation continuation);
  // Stores the running reading so that a later abandon cancels it; cancels it at once when the read
  // was abandoned meanwhile.
  void setReading(platform::Task reading);
  std::optional<TextRead> decided() const;

 private:
  // REQUIRES: nothing held. Records the first decision and hands out what it releases.
  std::pair<Continuation, std::optional<platform::Task>> settle(const TextRead& read);

  mutable std::mutex mutex_;
  Continuation continuation_;
  std::optional<TextRead> decided_;
  std::optional<platform::Task> reading_;
};

// Immutable; one per kept frame, sharing the recognizer, token and thread of its pass.
struct FrameWorker {
  std::int64_t recordingId = 0;
  std::shared_ptr<FrameTextRecognizing> recognizer;
  RetryPolicy retry;
  std::shared_ptr<FrameIndexStopToken> stopToken;
  std::shared_ptr<FrameEmbedderThread> thread;
  std::shared_ptr<FrameEmbedder> embedder;  // none: text only
  // Where recognitions run (the indexing pool) and the clock of the retry waits.
  asio::thread_pool* readPool = nullptr;
  std::shared_ptr<ServiceClock> clock;

  // Never throws. `abandoned` at once when the token is stopped before or during the read.
  asio::awaitable<TextRead> readText(const SampledFrame& frame) const;
  // Never throws. Called only after a read gave `text`.
  asio::awaitable<FrameWork> vector(const SampledFrame& frame, std::string text) const;
  // Both, as the pass runs them for one frame.
  asio::awaitable<WorkerReport> work(std::int64_t sequence, SampledFrame frame) const;
};

}  // namespace murmory::ai
