#pragma once
// The live action-item rows of the post-recording work: each stored answer is merged into the
// recording's rows by the reconciler, so the user's ticks, dismissals and ownership choices stay.
#include <memory>

#include "App/Processing/AIServices.h"

namespace murmory::app {

class ReconciledActionItemRows : public ActionItemRows {
 public:
  explicit ReconciledActionItemRows(std::shared_ptr<db::DatabaseManager> database) : database_(std::move(database)) {}
  // Blocking; throws the store's error. A recording deleted meanwhile is left alone.
  void reconcile(std::int64_t recordingId, const std::string& text) override;

 private:
  std::shared_ptr<db::DatabaseManager> database_;
};

}  // namespace murmory::app
