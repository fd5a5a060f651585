#include "Intelligence/FrameSearch/FrameWorker.h"

#include <cmath>

#include <fmt/format.h>

#include "Intelligence/FrameSearch/FrameSearchLog.h"
#include "Platform/Resumption.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

using platform::pub;

std::pair<TextReadGate::Continuation, std::optional<platform::Task>> TextReadGate::settle(const TextRead& read) {
  std::lock_guard lock(mutex_);
  if (decided_) return {};
  decided_ = read;
  return {std::exchange(continuation_, {}), reading_};
}

void TextReadGate::finish(TextRead read) {
  auto [continuation, reading] = settle(read);
  if (continuation) continuation(std::move(read));
}

void TextReadGate::abandon() {
  auto [continuation, reading] = settle(TextRead::abandoned());
  if (reading) reading->cancel();
  if (continuation) continuation(TextRead::abandoned());
}

bool TextReadGate::wait(Continuation continuation) {
  std::optional<TextRead> already;
  {
    std::lock_guard lock(mutex_);
    if (!decided_) {
      continuation_ = std::move(continuation);
      return true;
    }
    already = decided_;
  }
  continuation(std::move(*already));
  return false;
}

void TextReadGate::setReading(platform::Task reading) {
  bool cancel = false;
  {
    std::lock_guard lock(mutex_);
    if (decided_ && decided_->kind == TextRead::Kind::abandoned) {
      cancel = true;
    } else {
      reading_ = reading;
    }
  }
  if (cancel) reading.cancel();
}

std::optional<TextRead> TextReadGate::decided() const {
  std::lock_guard lock(mutex_);
  return decided_;
}

namespace {

bool isRecognitionError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const FrameTextRecognitionError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The reading task: the recognizer under the retry policy; its result offered to the gate.
asio::awaitable<void> readWithRetries(FrameWorker worker, SampledFrame frame, std::shared_ptr<TextReadGate> gate) {
  const auto& log = FrameSearchLog::logger();
  const int tries = std::max(1, worker.retry.maxAttempts);
  auto recognizer = worker.recognizer;
  auto* pool = worker.readPool;
  cv::Mat image = frame.image;
  auto onRetry = [&](int attempt, std::exception_ptr error, double wait) {
    log.info("Recording {}: reading the frame at {} ms failed (try {} of {}), again in {} s: {}", worker.recordingId,
             frame.timeMs, attempt, tries, pub(fmt::format("{:.1f}", wait)), pub(FrameSearchLog::jobDescription(error)));
  };
  auto operation = [&]() -> asio::awaitable<std::string> {
    if (co_await platform::currentTaskCancelled()) platform::throwCancelled();
    auto recognize = [recognizer, image](std::stop_token stop) { return recognizer->recognize(image, stop); };
    co_return co_await platform::offload(*pool, std::move(recognize));
  };
  try {
    auto clock = worker.clock ? worker.clock : makeSteadyServiceClock();
    auto text = co_await withRetry(worker.retry, isRecognitionError, RetryServerDelay{}, onRetry, operation, clock);
    gate->finish(TextRead::read(std::move(text)));
  } catch (...) {
    const auto error = std::current_exception();
    if (!platform::isCancellation(error)) {
      log.error("Recording {}: the text on the frame at {} ms couldn't be read after {} tries: {}", worker.recordingId,
                frame.timeMs, tries, pub(FrameSearchLog::jobDescription(error)));
    }
    gate->finish(TextRead::unreadable());
  }
}

bool usable(const std::vector<float>& values) {
  if (values.empty()) return false;
  for (float v : values)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

asio::awaitable<TextRead> FrameWorker::readText(const SampledFrame& frame) const {
  auto gate = std::make_shared<TextReadGate>();
  const auto key = stopToken->addHandler([gate](FrameIndexStopReason) { gate->abandon(); });
  if (!key) co_return TextRead::abandoned();
  auto executor = readPool->get_executor();
  FrameWorker self = *this;
  SampledFrame taken = frame;
  // The gate resumes the reader once, with what was read or with its abandonment.
  auto startReading = [gate, executor, self, taken](platform::Resumption<TextRead> resume) {
    if (!gate->wait(resume)) return;  // a stop came in between: no recognition starts
    auto reading = [self, taken, gate]() -> asio::awaitable<void> { co_await readWithRetries(self, taken, gate); };
    gate->setReading(platform::Task::spawn(executor, std::move(reading)));
  };
  auto read = co_await platform::suspendUntilResumed<TextRead>(std::move(startReading));
  stopToken->removeHandler(*key);
  co_return read;
}

asio::awaitable<FrameWork> FrameWorker::vector(const SampledFrame& frame, std::string text) const {
  if (!embedder) co_return FrameWork::read(std::move(text), std::nullopt, std::nullopt);
  if (stopToken->isStopped()) co_return FrameWork::abandoned();
  auto model = embedder;
  cv::Mat image = frame.image;
  std::exception_ptr failure;
  std::vector<float> values;
  try {
    auto embed = [model, image] { return model->embed(image); };
    values = co_await thread->run(std::move(embed));
  } catch (const FrameEmbedderError& e) {
    if (e.code() == FrameEmbedderErrorCode::invalidEmbedding)
      co_return FrameWork::read(std::move(text), std::vector<float>{}, VectorProblem::invalidVector);
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    FrameSearchLog::logger().error("Recording {}: embedding the frame at {} ms failed ({})", recordingId, frame.timeMs,
                                   pub(FrameSearchLog::jobDescription(failure)));
    co_return FrameWork::read(std::move(text), std::nullopt, VectorProblem::modelFailed);
  }
  if (!usable(values)) co_return FrameWork::read(std::move(text), std::vector<float>{}, VectorProblem::invalidVector);
  co_return FrameWork::read(std::move(text), std::move(values), std::nullopt);
}

asio::awaitable<WorkerReport> FrameWorker::work(std::int64_t sequence, SampledFrame frame) const {
  auto read = co_await readText(frame);
  FrameWork work;
  switch (read.kind) {
    case TextRead::Kind::text: work = co_await vector(frame, std::move(read.text)); break;
    case TextRead::Kind::unreadable: work = FrameWork::unreadable(); break;
    case TextRead::Kind::abandoned: work = FrameWork::abandoned(); break;
  }
  co_return WorkerReport{sequence, frame.timeMs, std::move(work)};
}

}  // namespace murmory::ai
