#pragma once
// Shared pieces of the post-recording processing tests: a loop run by the test thread, a real
// database, settings and notification center in a temporary folder.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Database/DatabaseManager.h"
#include "Database/VideoMuxActivity.h"
#include "Platform/Logger.h"
#include "Platform/NotificationCenter.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "Platform/UserDefaults.h"

namespace murmory::app::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using murmory::testing::LogCapture;

class ProcessingFixture : public ::testing::Test {
 protected:
  ProcessingFixture()
      : center_(context_.get_executor()),
        defaults_(std::make_unique<platform::UserDefaults>(temp_ / "settings.json")),
        database_(std::make_shared<db::DatabaseManager>(temp_ / "larkwell.db")) {
    fs::create_directories(temp_ / "Recordings");
  }

  // Lets what the test left running (file writes on the worker pool, passes ending) finish on this
  // loop before it is destroyed.
  void TearDown() override {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    context_.restart();
    while (!context_.stopped() && std::chrono::steady_clock::now() < deadline) context_.run_for(10ms);
  }

  // Runs the loop on this thread until `done` holds; fails the test after `limit`.
  void runUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "timed out waiting";
        return;
      }
      context_.restart();
      context_.run_for(2ms);
    }
  }

  template <class T>
  T await(asio::awaitable<T> operation) {
    auto future = asio::co_spawn(context_, std::move(operation), asio::use_future);
    runUntil([&] { return future.wait_for(0s) == std::future_status::ready; });
    return future.get();
  }
  void await(asio::awaitable<void> operation) {
    auto future = asio::co_spawn(context_, std::move(operation), asio::use_future);
    runUntil([&] { return future.wait_for(0s) == std::future_status::ready; });
    future.get();
  }

  // A recording with a real (empty) audio file, titled by its capture time.
  std::int64_t addRecording(const std::string& title = "Zoom_2025-01-15T10-30-00Z") {
    auto file = temp_ / "Recordings" / (title + "-" + std::to_string(++files_) + ".m4a");
    std::ofstream(file) << "audio";
    return database_->saveRecording(title, std::chrono::system_clock::now() - std::chrono::hours(files_), 60, file, 5,
                                    std::nullopt, std::nullopt, std::nullopt, false);
  }

  // Every notification of `name` posted on the test center, in order.
  std::vector<platform::Notification>& record(const std::string& name) {
    auto& list = recorded_[name];
    tokens_.push_back(center_.addObserver(name, [&list](const platform::Notification& n) { list.push_back(n); }));
    return list;
  }

  murmory::testing::TempFolder temp_;
  asio::io_context context_;
  platform::NotificationCenter center_;
  std::unique_ptr<platform::UserDefaults> defaults_;
  std::shared_ptr<db::DatabaseManager> database_;
  db::VideoMuxActivity muxes_;
  std::map<std::string, std::vector<platform::Notification>> recorded_;
  std::vector<platform::ObserverToken> tokens_;
  int files_ = 0;
};

}  // namespace murmory::app::testing
