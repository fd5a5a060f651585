#pragma once
// Every tuning value of frame indexing and of the frame search built on it, in one record. Each
// component takes a copy when it is built and reads the fields it needs; slide extraction and roster
// reading start from `standard` and replace what they need.
#include <cstdint>
#include <string>
#include <vector>

#include "Intelligence/FrameSearch/NearDuplicateFilter.h"
#include "Intelligence/RAG/RetryRoutine.h"
#include "Platform/Threads.h"

namespace murmory::ai {

struct FrameIndexingConfiguration {
  // Sampling and decoding
  double sampleInterval = 5.0;              // s between the samples of a full pass
  double keyframeTolerance = 1.0;           // s a decoded frame may lie from the time asked for
  std::int64_t decodeMaxDimension = 1920;   // px, largest side of a decoded frame
  // Near-duplicate filter
  std::int64_t dedupeThumbnailWidth = 64;
  std::int64_t dedupeThumbnailHeight = 36;
  std::int64_t dedupeBlockColumns = 8;
  std::int64_t dedupeBlockRows = 6;
  double dedupeBlockThreshold = 10.0 / 255.0;  // a block's mean grey change, of full scale
  double dedupeChangedFraction = 0.05;         // share of changed blocks that keeps a frame
  bool dedupeKeepsTextChanges = true;          // a frame whose text changed is kept too
  // Text reading
  std::vector<std::string> ocrLanguages{"en-US"};
  bool ocrUsesLanguageCorrection = true;
  RetryPolicy ocrRetry{3, 2.0, 10.0};
  double ocrTimeout = 30.0;  // s one recognition may take
  // Visual model
  std::int64_t softTokens = 70;                   // image tokens per frame
  std::int64_t embeddingDimension = 768;          // floats per vector
  std::int64_t mlxCacheLimitBytes = 67108864;     // model buffer cache while an embedder is loaded
  std::string searchQueryPrompt = "task: search result | query: ";
  double queryModelIdleUnload = 60.0;             // s
  // Indexing work
  std::int64_t maxFramesInFlight = 2;
  std::int64_t peakMemoryBudgetBytes = 1500000000;
  platform::QualityOfService indexingQoS = platform::QualityOfService::utility;
  // Search
  double rrfK = 60.0;
  double collapseWindow = 15.0;  // s
  std::int64_t resultLimit = 5;
  std::int64_t maxResultLimit = 20;
  std::int64_t chatMomentLimit = 3;
  std::int64_t ftsCandidateLimit = 200;
  std::int64_t libraryFrameCandidateLimit = 200;
  std::int64_t libraryFramePerRecordingLimit = 10;
  std::int64_t visualRerankRecordingLimit = 10;
  // Journal and scheduling
  std::int64_t pipelineVersion = 1;
  std::int64_t checkpointEverySamples = 24;
  std::int64_t maxJobAttempts = 3;
  std::vector<double> retryDelays{120.0, 600.0};  // s after the n-th failure; the last for later ones
  double backfillPause = 20.0;                     // s between background jobs
  double automaticBackfillWindow = 2592000.0;      // s: the launch sweep indexes recordings this recent
  double launchSweepDelay = 60.0;                  // s
  double shortResumeDelay = 5.0;                   // s after a pause clears
  double coolDownResumeDelay = 30.0;               // s after heat or memory pressure clears
  double iCloudPollInterval = 2.0;                 // s
  double iCloudDownloadTimeout = 1800.0;           // s
  std::int64_t thumbnailMaxPixelSize = 192;        // px

  // The near-duplicate filter's six values.
  NearDuplicateFilterSettings dedupeSettings() const;

  bool operator==(const FrameIndexingConfiguration&) const = default;

  static const FrameIndexingConfiguration standard;
};

}  // namespace murmory::ai
