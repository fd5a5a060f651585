#pragma once
// The text stream of every generation: pieces of text in order, ended by the producer exactly
// once, normally or with one error. The buffer is unbounded, so a producer never waits for a slow
// consumer. The consumer's side (TextStream) is read by one coroutine; the producer's side
// (TextStreamContinuation) may be used from any thread. When the consumer cancels a read or lets
// go of the stream before its end, the producer's termination handler runs once: that is how a
// generation learns to stop.
#include <asio.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace murmory::ai {

class TextStreamContinuation {
 public:
  // Hands a piece to the consumer; false (the piece dropped) once the stream has ended or the
  // consumer has gone.
  bool yield(std::string piece) const;
  // Ends the stream; only the first end counts, later ones and later pieces are dropped.
  void finish() const;
  void finish(std::exception_ptr error) const;
  // The stream has ended or its consumer has gone.
  bool isTerminated() const;
  // Runs `handler` once if the consumer cancels or drops the stream before its end (at once if
  // it already has); never after a normal or error end. Replaces an earlier handler.
  void onTermination(std::function<void()> handler) const;

 private:
  friend struct TextStreamPair;
  friend class TextStream;
  struct State;
  explicit TextStreamContinuation(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class TextStream {
 public:
  TextStream(TextStream&&) noexcept = default;
  TextStream& operator=(TextStream&& other) noexcept;
  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;
  // Dropping the stream before its end cancels the producer.
  ~TextStream();

  // The next piece on the awaiting coroutine's executor; none at the normal end; the stream's
  // error is thrown at an error end. After the end, every call gives none. A cancelled read
  // throws the cancellation and cancels the producer.
  asio::awaitable<std::optional<std::string>> next();
  // Every remaining piece joined; throws the stream's error.
  asio::awaitable<std::string> collect();
  // Leaves the stream as dropping it would.
  void cancel();

 private:
  friend struct TextStreamPair;
  explicit TextStream(std::shared_ptr<TextStreamContinuation::State> state) : state_(std::move(state)) {}
  std::shared_ptr<TextStreamContinuation::State> state_;
  bool done_ = false;
};

struct TextStreamPair {
  TextStream stream;
  TextStreamContinuation continuation;
  static TextStreamPair make();
};

}  // namespace murmory::ai
