// The summarizer's progress notices.
#include "Intelligence/RAG/AIServiceTypes.h"
#include "Intelligence/RAG/MapReduceSummarizer.h"
#include "Platform/NotificationCenter.h"

namespace murmory::ai {

void MapReduceSummarizer::postProgress(std::int64_t recordingId, LLMGenerationTask task, Step step, int number,
                                       std::int64_t completed, std::int64_t total,
                                       std::optional<std::int64_t> topicCount) const {
  using Kind = AIGenerationProgress::Step::Kind;
  AIGenerationProgress progress;
  progress.recordingId = recordingId;
  progress.task = task;
  switch (step) {
    case Step::findingTopics:
      progress.step.kind = Kind::findingTopics;
      break;
    case Step::topicSummary:
      progress.step.kind = Kind::topicSummary;
      break;
    case Step::topicActionItems:
      progress.step.kind = Kind::topicActionItems;
      break;
    case Step::writingClosing:
      progress.step.kind = Kind::writingClosing;
      break;
  }
  progress.step.number = number;
  progress.completed = completed;
  progress.total = total;
  progress.topicCount = topicCount;
  progress.post(center_ ? *center_ : platform::NotificationCenter::defaultCenter());
}

}  // namespace murmory::ai
