#include "Intelligence/RAG/TextStream.h"

#include <mutex>
#include <utility>
#include <variant>

#include "Platform/EventChannel.h"

namespace murmory::ai {

namespace {
struct End {};
using Item = std::variant<std::string, End, std::exception_ptr>;
}  // namespace

struct TextStreamContinuation::State {
  platform::EventChannel<Item> channel;
  std::mutex mutex;
  bool ended = false;         // GUARDED_BY(mutex): the producer ended the stream
  bool consumerGone = false;  // GUARDED_BY(mutex)
  std::function<void()> onTermination;  // GUARDED_BY(mutex)

  // The consumer leaves before the end: the producer's handler runs once, outside the lock.
  void consumerLeaves() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex);
      if (consumerGone) return;
      consumerGone = true;
      if (!ended) handler = std::exchange(onTermination, {});
    }
    channel.close();
    if (handler) handler();
  }

  void end(Item item) {
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = true;
      onTermination = nullptr;
      if (consumerGone) return;
    }
    channel.send(std::move(item));
    channel.close();
  }
};

bool TextStreamContinuation::yield(std::string piece) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended || state_->consumerGone) return false;
  }
  return state_->channel.send(Item(std::move(piece)));
}

void TextStreamContinuation::finish() const { state_->end(Item(End{})); }

void TextStreamContinuation::finish(std::exception_ptr error) const {
  state_->end(error ? Item(std::move(error)) : Item(End{}));
}

bool TextStreamContinuation::isTerminated() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended || state_->consumerGone;
}

void TextStreamContinuation::onTermination(std::function<void()> handler) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) return;
    if (!state_->consumerGone) {
      state_->onTermination = std::move(handler);
      return;
    }
  }
  if (handler) handler();
}

TextStreamPair TextStreamPair::make() {
  auto state = std::make_shared<TextStreamContinuation::State>();
  return TextStreamPair{TextStream(state), TextStreamContinuation(state)};
}

TextStream& TextStream::operator=(TextStream&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
    done_ = other.done_;
  }
  return *this;
}

TextStream::~TextStream() { cancel(); }

void TextStream::cancel() {
  if (state_ && !done_) state_->consumerLeaves();
  done_ = true;
}

asio::awaitable<std::optional<std::string>> TextStream::next() {
  if (done_ || !state_) co_return std::nullopt;
  std::optional<Item> item;
  try {
    item = co_await state_->channel.receive();
  } catch (...) {
    cancel();
    throw;
  }
  if (!item) {
    done_ = true;
    co_return std::nullopt;
  }
  if (auto* piece = std::get_if<std::string>(&*item)) co_return std::move(*piece);
  done_ = true;
  if (auto* error = std::get_if<std::exception_ptr>(&*item)) std::rethrow_exception(*error);
  co_return std::nullopt;
}

asio::awaitable<std::string> TextStream::collect() {
  std::string text;
  while (auto piece = co_await next()) text += *piece;
  co_return text;
}

}  // namespace murmory::ai
