#pragma once
// What guards the visual model while it is removed. RemovableModelEmbedders wraps the embedder
// provider: while a removal runs it makes no embedder and reports no model, and an embedder it made
// before a removal began refuses to load (a cancellation error) even after the removal ended, so the
// files being deleted are never opened; one made afterwards loads normally. RunningJobWatch records
// which indexing job runs, for the removal and for termination.
//
// Both are safe from any thread; their locks are held only for a few field reads or writes (and the
// wrapped provider's own quick answers).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "Intelligence/FrameSearch/FrameEmbedder.h"
#include "Intelligence/FrameSearch/FrameIndexTypes.h"

namespace murmory::ai {

class RunningJobWatch {
 public:
  // jobStarted records its recording and kind; jobEnded of that recording clears them; other
  // events change nothing.
  void apply(const FrameSearchEvent& event);
  std::optional<FrameIndexJobKind> current() const;
  std::optional<std::int64_t> recordingId() const;

 private:
  mutable std::mutex lock_;
  std::optional<std::int64_t> recordingId_;   // REQUIRES: lock_
  std::optional<FrameIndexJobKind> current_;  // REQUIRES: lock_
};

class RemovableModelEmbedders final : public FrameEmbedderProviding,
                                      public std::enable_shared_from_this<RemovableModelEmbedders> {
 public:
  static std::shared_ptr<RemovableModelEmbedders> make(std::shared_ptr<FrameEmbedderProviding> base);

  std::optional<std::string> currentModelID() const override;
  std::shared_ptr<FrameEmbedder> make(FrameEmbedderRole role) const override;

  // A removal begins: no embedder is handed out until every begun removal has ended.
  void beginRemoval();
  // A removal ended, however it went; the count never goes below 0.
  void endRemoval();
  std::int64_t removals() const;
  std::int64_t removalsBegun() const;

 private:
  explicit RemovableModelEmbedders(std::shared_ptr<FrameEmbedderProviding> base) : base_(std::move(base)) {}
  class GatedEmbedder;

  std::shared_ptr<FrameEmbedderProviding> base_;
  mutable std::mutex lock_;
  std::int64_t removals_ = 0;       // REQUIRES: lock_
  std::int64_t removalsBegun_ = 0;  // REQUIRES: lock_; only grows
};

}  // namespace murmory::ai
