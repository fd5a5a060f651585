#pragma once
// Holds a prompt back while a recording runs: the action runs at once when nothing records, else
// once the recording has ended. One pending action per reason; a later one replaces it. Lives on
// the main loop, where the actions run.
#include <asio.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Platform/ObserverToken.h"
#include "UI/Published.h"

namespace murmory::ui {

class RecordingAwarePrompter : public std::enable_shared_from_this<RecordingAwarePrompter> {
 public:
  RecordingAwarePrompter(asio::any_io_executor executor, Published<bool>& isRecording)
      : executor_(std::move(executor)), isRecording_(isRecording) {}

  void whenNotRecording(const std::string& reason, std::function<void()> action) {
    if (!isRecording_.value()) {
      action();
      return;
    }
    pending_[reason] = std::move(action);
    if (token_) return;
    std::weak_ptr<RecordingAwarePrompter> weak = weak_from_this();
    auto executor = executor_;
    token_ = std::make_unique<platform::ObserverToken>(isRecording_.subscribe([weak, executor](const bool& recording) {
      if (recording) return;
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->release();
      });
    }));
  }
  std::size_t pendingCount() const { return pending_.size(); }

 private:
  void release() {
    if (isRecording_.value()) return;
    auto actions = std::move(pending_);
    pending_.clear();
    token_.reset();
    for (auto& [reason, action] : actions) action();
  }

  asio::any_io_executor executor_;
  Published<bool>& isRecording_;
  std::map<std::string, std::function<void()>> pending_;
  std::unique_ptr<platform::ObserverToken> token_;
};

}  // namespace murmory::ui
