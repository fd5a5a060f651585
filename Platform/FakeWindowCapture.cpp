#include "Platform/FakeWindowCapture.h"

#include <utility>

namespace murmory::platform {

struct FakeWindowCaptureService::StreamState {
  FakeWindowCaptureService* service = nullptr;
  std::mutex mutex;  // held while a callback runs
  std::uint32_t windowId = 0;
  WindowStream::FrameHandler output;
  WindowCaptureService::StopHandler onStop;
  bool running = false;
  bool ended = false;
};

namespace {

class FakeStream final : public WindowStream {
 public:
  explicit FakeStream(std::shared_ptr<FakeWindowCaptureService::StreamState> state, std::function<bool()> failStart,
                      std::function<bool()> failUpdate, std::function<bool(std::uint32_t)> exists)
      : state_(std::move(state)), failStart_(std::move(failStart)), failUpdate_(std::move(failUpdate)), exists_(std::move(exists)) {}
  ~FakeStream() override { stopCapture(); }

  void addOutput(FrameHandler handler) override {
    std::lock_guard lock(state_->mutex);
    if (state_->output) throw WindowCaptureError(WindowCaptureErrorCode::streamFailed, "The stream already has an output.");
    state_->output = std::move(handler);
  }
  void removeOutput() override {
    std::lock_guard lock(state_->mutex);
    if (!state_->output) throw WindowCaptureError(WindowCaptureErrorCode::streamFailed, "The stream has no output.");
    state_->output = nullptr;
  }
  void startCapture() override {
    if (failStart_()) throw WindowCaptureError(WindowCaptureErrorCode::streamFailed, "The fake stream refused to start.");
    std::lock_guard lock(state_->mutex);
    if (state_->ended) throw WindowCaptureError(WindowCaptureErrorCode::streamFailed, "The fake stream has ended.");
    state_->running = true;
  }
  void stopCapture() override {
    std::lock_guard lock(state_->mutex);
    state_->running = false;
    state_->ended = true;
  }
  void updateWindow(std::uint32_t windowId) override {
    if (failUpdate_()) throw WindowCaptureError(WindowCaptureErrorCode::streamFailed, "The fake stream refused the update.");
    if (!exists_(windowId)) throw WindowCaptureError(WindowCaptureErrorCode::windowNotFound, "The window does not exist.");
    std::lock_guard lock(state_->mutex);
    state_->windowId = windowId;
  }

 private:
  std::shared_ptr<FakeWindowCaptureService::StreamState> state_;
  std::function<bool()> failStart_, failUpdate_;
  std::function<bool(std::uint32_t)> exists_;
};

}  // namespace

void FakeWindowCaptureService::setWindows(std::vector<WindowInfo> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}
void FakeWindowCaptureService::setDenied(bool denied) {
  std::lock_guard lock(mutex_);
  denied_ = denied;
}
void FakeWindowCaptureService::failNextQueries(int count, bool onScreenOnly) {
  std::lock_guard lock(mutex_);
  (onScreenOnly ? failOnScreen_ : failAll_) += count;
}
void FakeWindowCaptureService::failThumbnail(std::uint32_t windowId) {
  std::lock_guard lock(mutex_);
  failThumbnails_.insert(windowId);
}
void FakeWindowCaptureService::failNextUpdate() {
  std::lock_guard lock(mutex_);
  failUpdate_ = true;
}
void FakeWindowCaptureService::failNextStart() {
  std::lock_guard lock(mutex_);
  failStart_ = true;
}

std::vector<std::shared_ptr<FakeWindowCaptureService::StreamState>> FakeWindowCaptureService::live() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<StreamState>> result;
  for (const auto& w : streams_) {
    if (auto s = w.lock()) result.push_back(s);
  }
  return result;
}

int FakeWindowCaptureService::deliver(const WindowFrame& frame) {
  int count = 0;
  for (const auto& s : live()) {
    std::lock_guard lock(s->mutex);
    if (s->running && s->output) {
      s->output(frame);
      ++count;
    }
  }
  return count;
}

void FakeWindowCaptureService::stopStreams(const std::string& reason) {
  for (const auto& s : live()) {
    WindowCaptureService::StopHandler handler;
    {
      std::lock_guard lock(s->mutex);
      if (!s->running) continue;
      s->running = false;
      s->ended = true;
      handler = s->onStop;
    }
    if (handler) handler(reason);
  }
}

int FakeWindowCaptureService::streamsMade() const {
  std::lock_guard lock(mutex_);
  return made_;
}

int FakeWindowCaptureService::streamsRunning() const {
  int count = 0;
  for (const auto& s : live()) {
    std::lock_guard lock(s->mutex);
    if (s->running) ++count;
  }
  return count;
}

int FakeWindowCaptureService::outputsAttached() const {
  int count = 0;
  for (const auto& s : live()) {
    std::lock_guard lock(s->mutex);
    if (s->running && s->output) ++count;
  }
  return count;
}

std::vector<std::uint32_t> FakeWindowCaptureService::runningWindowIds() const {
  std::vector<std::uint32_t> ids;
  for (const auto& s : live()) {
    std::lock_guard lock(s->mutex);
    if (s->running) ids.push_back(s->windowId);
  }
  return ids;
}

int FakeWindowCaptureService::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

std::vector<WindowInfo> FakeWindowCaptureService::windows(bool onScreenOnly) {
  std::lock_guard lock(mutex_);
  ++queries_;
  if (denied_) throw WindowCaptureError(WindowCaptureErrorCode::permissionDenied, "No display is available for screen capture.");
  int& fail = onScreenOnly ? failOnScreen_ : failAll_;
  if (fail > 0) {
    --fail;
    throw WindowCaptureError(WindowCaptureErrorCode::streamFailed, "The fake window query failed.");
  }
  std::vector<WindowInfo> result;
  for (const auto& w : windows_) {
    if (!onScreenOnly || w.onScreen) result.push_back(w);
  }
  return result;
}

std::optional<WindowImage> FakeWindowCaptureService::thumbnail(std::uint32_t windowId, int width, int height) {
  std::lock_guard lock(mutex_);
  if (failThumbnails_.count(windowId)) return std::nullopt;
  for (const auto& w : windows_) {
    if (w.id == windowId && w.onScreen) {
      WindowImage image;
      image.width = width;
      image.height = height;
      image.rgba.assign(static_cast<std::size_t>(width) * height * 4, 0x80);
      return image;
    }
  }
  return std::nullopt;
}

std::unique_ptr<WindowStream> FakeWindowCaptureService::makeStream(std::uint32_t windowId,
                                                                   const WindowStreamConfiguration&, StopHandler onStop) {
  std::lock_guard lock(mutex_);
  if (denied_) throw WindowCaptureError(WindowCaptureErrorCode::permissionDenied, "No display is available for screen capture.");
  auto state = std::make_shared<StreamState>();
  state->service = this;
  state->windowId = windowId;
  state->onStop = std::move(onStop);
  ++made_;
  std::erase_if(streams_, [](const auto& w) { return w.expired(); });
  streams_.push_back(state);
  auto failStart = [this] {
    std::lock_guard l(mutex_);
    return std::exchange(failStart_, false);
  };
  auto failUpdate = [this] {
    std::lock_guard l(mutex_);
    return std::exchange(failUpdate_, false);
  };
  auto exists = [this](std::uint32_t id) {
    std::lock_guard l(mutex_);
    for (const auto& w : windows_) {
      if (w.id == id) return true;
    }
    return false;
  };
  return std::make_unique<FakeStream>(state, failStart, failUpdate, exists);
}

}  // namespace murmory::platform
