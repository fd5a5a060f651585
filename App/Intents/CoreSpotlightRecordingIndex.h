#pragma once
// The desktop-search items of recordings, kept by the application itself (there is no system-wide
// item index on Linux): one JSON file, written atomically and readable only by the user, that the
// desktop's search provider answers from. Terms match an item's title, platform and keywords, each
// term folded for case and accents; every term must match. Thread-safe.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Intelligence/Connect/ConnectSpotlight.h"

namespace murmory::app {

class CoreSpotlightRecordingIndex : public ai::ConnectSpotlightIndexing {
 public:
  // The application-support folder's "SpotlightItems.json".
  static std::filesystem::path defaultFile();
  explicit CoreSpotlightRecordingIndex(std::filesystem::path file = defaultFile());

  // Throws platform::FileError when the file cannot be written.
  void removeAllRecordings() override;
  // Adds the items, replacing those with the same ids; throws like removeAllRecordings. Text that
  // is no valid UTF-8 is stored repaired. A write that fails leaves the items as they were.
  void index(const std::vector<ai::ConnectSpotlightItem>& items) override;
  // The whole set at once: written first, then swapped in, so searches meanwhile see the old set.
  void replaceAllRecordings(const std::vector<ai::ConnectSpotlightItem>& items) override;

  std::vector<ai::ConnectSpotlightItem> items() const;
  // The ids (decimal) of the items matching every term, newest first.
  std::vector<std::string> search(const std::vector<std::string>& terms) const;
  struct Meta {
    std::string id;
    std::string name;         // the title
    std::string description;  // date, duration and platform
  };
  std::vector<Meta> metas(const std::vector<std::string>& ids) const;
  // The deep link that opens the recording: murmory://recording/<id>?t=0.
  static std::string activationLink(std::int64_t recordingId);

 private:
  void load();
  // Writes `items` as the file's whole content. REQUIRES: mutex_ held
  void save(const std::vector<ai::ConnectSpotlightItem>& items) const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::vector<ai::ConnectSpotlightItem> items_;
};

}  // namespace murmory::app
