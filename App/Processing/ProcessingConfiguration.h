#pragma once
// The bounds and cadences of post-recording work, in one place.
#include <chrono>
#include <filesystem>
#include <optional>

namespace murmory::app {

struct ProcessingConfiguration {
  using Duration = std::chrono::steady_clock::duration;

  // How often held transcriptions look whether their video's mux has ended.
  Duration heldForVideoCheckInterval = std::chrono::seconds(5);
  // A transcription is held for its video at most this long, even when the mux never ends.
  Duration heldForVideoLimit = std::chrono::hours(1);
  // Pending work is written at most this often while requests keep arriving.
  Duration persistenceCoalescing = std::chrono::milliseconds(50);
  // A recording whose transcription failed this many times in a row is not queued again at launch.
  int maxTranscriptionAttempts = 3;
  // Where pending work is kept across launches; none: the application-support folder's
  // "ProcessingQueue.json".
  std::optional<std::filesystem::path> persistenceFile;

  // How long automatic generation waits for the AI model to become ready.
  Duration modelWaitLimit = std::chrono::minutes(30);
  // How often the model's readiness is read while waiting.
  Duration modelPollInterval = std::chrono::milliseconds(500);
  // How often recordings that wait for an AI model look whether one has become ready (installed,
  // placed and activated, a hosted provider chosen) while the application runs.
  Duration modelReadinessPollInterval = std::chrono::seconds(5);
  // How long a summary waits for the recording's slide extraction.
  Duration slideExtractionWaitLimit = std::chrono::minutes(10);
  // The launch batch's wait for the AI service, and its poll.
  Duration titleRegenerationReadyLimit = std::chrono::seconds(180);
  Duration aiServicePollInterval = std::chrono::seconds(1);
  // How long the video search service is given to stop when the application quits.
  Duration frameSearchStopLimit = std::chrono::seconds(3);

  static const ProcessingConfiguration standard;
};

inline const ProcessingConfiguration ProcessingConfiguration::standard{};

}  // namespace murmory::app
