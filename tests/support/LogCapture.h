#pragma once
// Collects every log record emitted anywhere in the process while it lives.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Logger.h"

namespace murmory::testing {

class LogCapture {
 public:
  LogCapture() {
    platform::Logger::setSinkForTesting([this](const platform::LogRecord& record) {
      std::lock_guard<std::mutex> guard(mutex_);
      records_.push_back(record);
    });
  }
  ~LogCapture() { platform::Logger::setSinkForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<platform::LogRecord> records() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return records_;
  }
  // Every message, of any category.
  std::vector<std::string> messages() const {
    std::vector<std::string> result;
    for (const auto& record : records()) result.push_back(record.message);
    return result;
  }
  std::vector<std::string> messages(const std::string& category) const {
    std::vector<std::string> result;
    for (const auto& record : records()) {
      if (record.category == category) result.push_back(record.message);
    }
    return result;
  }
  bool contains(const std::string& category, const std::string& message) const {
    for (const auto& m : messages(category)) {
      if (m == message) return true;
    }
    return false;
  }
  // Whether any message, of any category, holds `text`.
  bool mentions(const std::string& text) const {
    for (const auto& m : messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::size_t countStartingWith(const std::string& category, const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& m : messages(category)) n += m.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::LogRecord> records_;
};

}  // namespace murmory::testing
