#include "App/Processing/ReconciledActionItemRows.h"

#include "Intelligence/ActionItems/ActionItemsReconciler.h"

namespace murmory::app {

void ReconciledActionItemRows::reconcile(std::int64_t recordingId, const std::string& text) {
  ai::ActionItemsReconciler::reconcile(recordingId, text, *database_);
}

}  // namespace murmory::app
