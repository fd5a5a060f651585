#pragma once
// A real recordings database in a temporary folder, with helpers to make recordings, transcripts
// and profiles, and a capture of log records.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Database/RecordingStore.h"
#include "Database/VoiceProfileStore.h"
#include "Intelligence/VoiceProfiles/VoiceEmbedding.h"
#include "Platform/Logger.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "Platform/TimeUtil.h"

namespace murmory::ai::testing {

using LogCapture = murmory::testing::LogCapture;

class VoiceDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (temp_.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (temp_.path() / "config").c_str(), 1);
    database = std::make_shared<db::DatabaseManager>(temp_.path() / "db" / "murmory.db");
  }

  std::filesystem::path recordingsFolder() const { return temp_.path() / "rec"; }

  // A recording whose audio file exists.
  std::int64_t recording(const std::string& title = "Call") {
    auto file = recordingsFolder() / (title + "-" + std::to_string(++counter_) + ".m4a");
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "audio";
    return database->saveRecording(title, platform::Date{} + std::chrono::seconds(1000 + counter_), 60, file, 5,
                                   std::nullopt, std::nullopt, std::nullopt, false);
  }

  std::int64_t transcript(std::int64_t recordingId, std::vector<db::DatabaseManager::TranscriptSegment> lines) {
    return database->saveTranscript(recordingId, "text", std::nullopt, 1, lines);
  }

  std::int64_t profileWithSample(const std::string& name, const std::string& key, std::int64_t recordingId,
                                 const std::vector<float>& embedding,
                                 db::DatabaseManager::VoiceSampleTrack track = db::DatabaseManager::VoiceSampleTrack::call,
                                 std::string modelId = std::string(VoiceEmbedding::modelId)) {
    auto id = database->upsertVoiceProfile(name, key, platform::Date{});
    database->addVoiceSample(id, recordingId, VoiceEmbedding::encode(embedding), 20,
                             db::DatabaseManager::VoiceSampleSource::roster, std::nullopt, modelId, 10, track,
                             std::nullopt, platform::Date{});
    return id;
  }

  murmory::testing::TempFolder temp_;
  std::shared_ptr<db::DatabaseManager> database;
  int counter_ = 0;
};

}  // namespace murmory::ai::testing
