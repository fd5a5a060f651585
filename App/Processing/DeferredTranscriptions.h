#pragma once
// Transcription requests held back while a recording's video is muxed: at most one per recording.
// A plain value; its holder serializes access.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace murmory::app {

// The speech recognizer a request asks for, by its raw value; none: the configured default.
using TranscriptionProviderName = std::optional<std::string>;

class DeferredTranscriptions {
 public:
  struct Request {
    std::filesystem::path audioURL;
    bool userInitiated = false;
    TranscriptionProviderName provider;
    bool operator==(const Request&) const = default;
  };

  bool contains(std::int64_t recordingId) const { return requests_.contains(recordingId); }
  Request* find(std::int64_t recordingId) {
    auto it = requests_.find(recordingId);
    return it == requests_.end() ? nullptr : &it->second;
  }
  void store(std::int64_t recordingId, Request request) { requests_[recordingId] = std::move(request); }
  std::optional<Request> take(std::int64_t recordingId) {
    auto it = requests_.find(recordingId);
    if (it == requests_.end()) return std::nullopt;
    Request request = std::move(it->second);
    requests_.erase(it);
    return request;
  }
  bool empty() const { return requests_.empty(); }
  std::size_t size() const { return requests_.size(); }
  const std::map<std::int64_t, Request>& all() const { return requests_; }

 private:
  std::map<std::int64_t, Request> requests_;
};

}  // namespace murmory::app
