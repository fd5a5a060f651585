#include "Intelligence/FrameSearch/RemovableModelEmbedders.h"

#include "Platform/Concurrency.h"

namespace murmory::ai {

void RunningJobWatch::apply(const FrameSearchEvent& event) {
  std::lock_guard guard(lock_);
  if (event.kind == FrameSearchEvent::Kind::jobStarted) {
    recordingId_ = event.recordingId;
    current_ = event.jobKind;
  } else if (event.kind == FrameSearchEvent::Kind::jobEnded && recordingId_ == event.recordingId) {
    recordingId_.reset();
    current_.reset();
  }
}

std::optional<FrameIndexJobKind> RunningJobWatch::current() const {
  std::lock_guard guard(lock_);
  return current_;
}

std::optional<std::int64_t> RunningJobWatch::recordingId() const {
  std::lock_guard guard(lock_);
  return recordingId_;
}

// An embedder of the gate: refuses to load once a removal began after it was made.
class RemovableModelEmbedders::GatedEmbedder final : public FrameEmbedder {
 public:
  GatedEmbedder(std::shared_ptr<FrameEmbedder> base, std::shared_ptr<const RemovableModelEmbedders> gate, std::int64_t madeAfter)
      : base_(std::move(base)), gate_(std::move(gate)), madeAfter_(madeAfter) {}
  std::string modelID() const override { return base_->modelID(); }
  std::int64_t dimension() const override { return base_->dimension(); }
  void load() override {
    if (gate_->removalsBegun() != madeAfter_)
      throw platform::ConcurrencyError(platform::ConcurrencyErrorCode::cancelled, "the visual search model is being removed");
    base_->load();
  }
  std::vector<float> embed(const cv::Mat& image) override { return base_->embed(image); }
  std::vector<float> embed(const std::string& query) override { return base_->embed(query); }
  void unload() noexcept override { base_->unload(); }

 private:
  std::shared_ptr<FrameEmbedder> base_;
  std::shared_ptr<const RemovableModelEmbedders> gate_;
  std::int64_t madeAfter_;
};

std::shared_ptr<RemovableModelEmbedders> RemovableModelEmbedders::make(std::shared_ptr<FrameEmbedderProviding> base) {
  return std::shared_ptr<RemovableModelEmbedders>(new RemovableModelEmbedders(std::move(base)));
}

std::optional<std::string> RemovableModelEmbedders::currentModelID() const {
  if (!base_) return std::nullopt;
  std::int64_t before = 0;
  {
    std::lock_guard guard(lock_);
    if (removals_ != 0) return std::nullopt;
    before = removalsBegun_;
  }
  // Asked outside the lock (the provider may hash the model's files first); a removal that began
  // meanwhile takes the answer back.
  auto id = base_->currentModelID();
  std::lock_guard guard(lock_);
  if (removals_ != 0 || removalsBegun_ != before) return std::nullopt;
  return id;
}

std::shared_ptr<FrameEmbedder> RemovableModelEmbedders::make(FrameEmbedderRole role) const {
  if (!base_) return nullptr;
  std::int64_t begun = 0;
  {
    std::lock_guard guard(lock_);
    if (removals_ != 0) return nullptr;
    begun = removalsBegun_;
  }
  // Made outside the lock (the provider may hash the model's files first): an embedder counts
  // from the removals begun before it was asked for, so one that began meanwhile refuses its load.
  auto made = base_->make(role);
  if (!made) return nullptr;
  return std::make_shared<GatedEmbedder>(std::move(made), shared_from_this(), begun);
}

void RemovableModelEmbedders::beginRemoval() {
  std::lock_guard guard(lock_);
  ++removals_;
  ++removalsBegun_;
}

void RemovableModelEmbedders::endRemoval() {
  std::lock_guard guard(lock_);
  removals_ = std::max<std::int64_t>(removals_ - 1, 0);
}

std::int64_t RemovableModelEmbedders::removals() const {
  std::lock_guard guard(lock_);
  return removals_;
}

std::int64_t RemovableModelEmbedders::removalsBegun() const {
  std::lock_guard guard(lock_);
  return removalsBegun_;
}

}  // namespace murmory::ai
