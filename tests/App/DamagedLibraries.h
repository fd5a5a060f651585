#pragma once
// The ways a library file gets damaged on disk, each applied in place to a library the test made.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "Database/DatabaseManager.h"
#include "Database/RecordingRecords.h"
#include "support/Eventually.h"
#include "support/Process.h"

namespace murmory::testing {

// A library of one transcribed recording of `audio`, large enough for damage in its middle pages.
inline void writeLibrary(const std::filesystem::path& library, const std::filesystem::path& audio) {
  std::filesystem::create_directories(library.parent_path());
  db::DatabaseManager database(library);
  const auto id = database.saveRecording("Standup", std::chrono::system_clock::now(), 1.0, audio, 1000,
                                         std::string("zoom.us"), std::nullopt, std::nullopt, false);
  std::vector<db::DatabaseManager::TranscriptSegment> lines(400);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    lines[i].startTime = static_cast<double>(i);
    lines[i].endTime = static_cast<double>(i) + 1;
    lines[i].text = "Line " + std::to_string(i) + " of what was said about the quarterly budget and the roadmap.";
    lines[i].speaker = "Ann";
  }
  database.saveTranscript(id, "what was said", std::nullopt, 1, lines);
}

inline std::string randomBytes(std::size_t count) {
  std::mt19937 random(7);
  std::string bytes(count, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

inline void overwrite(const std::filesystem::path& file, std::uintmax_t at, const std::string& bytes) {
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(at));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct LibraryDamage {
  const char* name;
  std::function<void(const std::filesystem::path&)> apply;
};

inline const LibraryDamage libraryDamages[] = {
    {"PagesOverwritten",
     [](const std::filesystem::path& file) {
       constexpr std::uintmax_t page = 4096;
       overwrite(file, page, randomBytes(static_cast<std::size_t>(std::filesystem::file_size(file) / 2 - page)));
     }},
    {"Truncated", [](const std::filesystem::path& file) { std::filesystem::resize_file(file, std::filesystem::file_size(file) / 3); }},
    {"RandomBytes",
     [](const std::filesystem::path& file) { std::ofstream(file, std::ios::binary | std::ios::trunc) << randomBytes(200'000); }},
    {"DamagedHeader", [](const std::filesystem::path& file) { overwrite(file, 0, randomBytes(100)); }},
};

// Leaves the library as a process killed mid-run does, its log (-wal) and index (-shm) beside it:
// that way a read-only disk still opens it.
inline void leaveWriteAheadLog(const std::filesystem::path& library) {
  namespace fs = std::filesystem;
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ProcessOptions options;
  options.descriptors.emplace_back(in[0], 0);
  const pid_t shell = spawnProcess({"sqlite3", library.string()}, options);
  ::close(in[0]);
  ASSERT_GT(shell, 0);
  const std::string change = "UPDATE recordings SET title = title;\n";
  ASSERT_EQ(::write(in[1], change.data(), change.size()), static_cast<ssize_t>(change.size()));
  const fs::path log = fs::path(library) += "-wal";
  EXPECT_TRUE(eventually([&] {
    std::error_code error;
    return fs::file_size(log, error) > 0 && !error;
  }));
  ::kill(shell, SIGKILL);
  waitForExit(shell, std::chrono::seconds(10));
  ::close(in[1]);
  ASSERT_TRUE(fs::exists(fs::path(library) += "-shm"));
}

}  // namespace murmory::testing
