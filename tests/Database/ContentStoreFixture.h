#pragma once
// A fresh database in a temporary folder, with the note-picture root pointed inside it, for the
// content store tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "Database/DatabaseManager.h"
#include "DatabaseTestSupport.h"
#include "Database/RecordingNoteImageStorage.h"
#include "Platform/Logger.h"
#include "Platform/Sqlite.h"
#include "support/TempFolder.h"

namespace murmory::db::storetests {

namespace fs = std::filesystem;

class ContentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = murmory::testing::makeTempDir("murmory-stores-");
    // Nothing a test does may reach the user's own data folder.
    dataHome_ = std::make_unique<testing::ScopedEnv>("XDG_DATA_HOME", (folder_ / "data").string());
    RecordingNoteImageStorage::setRootOverride(folder_ / "root");
    db = std::make_unique<DatabaseManager>(folder_ / "db" / "larkwell.db");
  }
  void TearDown() override {
    db.reset();
    platform::Logger::setSinkForTesting(nullptr);
    RecordingNoteImageStorage::setRootOverride(std::nullopt);
    dataHome_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  std::int64_t addRecording(const std::string& title = "Weekly sync",
                            platform::Date date = std::chrono::system_clock::now()) {
    return db->saveRecording(title, date, 60.0, folder_ / fmt::format("{}.m4a", title), 1000, std::string("zoom.us"),
                             std::nullopt, std::nullopt, false);
  }

  // A second connection to the database file, to look at rows or plant ones the stores would never
  // write. It waits for the manager's writes (background readings included) instead of failing.
  platform::sqlite::Connection inspect() {
    auto connection = platform::sqlite::Connection::open(folder_ / "db" / "larkwell.db");
    connection.exec("PRAGMA busy_timeout = 10000");
    return connection;
  }
  void exec(const std::string& sql) { inspect().exec(sql); }

  const fs::path& folder() const { return folder_; }

  std::unique_ptr<DatabaseManager> db;

 private:
  fs::path folder_;
  std::unique_ptr<testing::ScopedEnv> dataHome_;
};

// Whether any captured line contains `text`.
inline bool logged(const testing::LogCapture& log, const std::string& text) {
  for (const auto& record : log.records())
    if (record.message.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace murmory::db::storetests
