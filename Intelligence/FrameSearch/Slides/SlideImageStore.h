#pragma once
// Where slide and screen pictures lie: one folder per recording under a store's root
// ($XDG_DATA_HOME/Murmory/Slides and .../Screens), and how a recording's pictures are replaced as a
// whole around the database commit. A plain value; the places need not exist. Folders are made
// 0700 and pictures 0600: key screens can show credentials.
#include <asio/awaitable.hpp>
#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Intelligence/FrameSearch/Slides/SlidesConfiguration.h"
#include "Platform/Error.h"
#include "Platform/TimeUtil.h"

namespace murmory::ai {

enum class SlideImageStoreErrorCode { encoderUnavailable, writeFailed };
class SlideImageStoreError : public platform::TypedError<SlideImageStoreErrorCode> {
 public:
  using TypedError::TypedError;
};

struct SlideImageStore {
  enum class Folder { slides, screens };

  std::filesystem::path rootDirectory;
  double quality = SlidesConfiguration::standard.imageQuality;

  SlideImageStore(std::filesystem::path root, double imageQuality)
      : rootDirectory(std::move(root)), quality(imageQuality) {}
  SlideImageStore(std::filesystem::path root, const SlidesConfiguration& configuration)
      : SlideImageStore(std::move(root), configuration.imageQuality) {}
  SlideImageStore(Folder folder, const SlidesConfiguration& configuration)
      : SlideImageStore(defaultRootDirectory(folder), configuration.imageQuality) {}

  static std::string_view rawValue(Folder folder) { return folder == Folder::slides ? "Slides" : "Screens"; }
  static std::optional<Folder> folder(std::string_view rawValue);
  // The application-support folder, then "Slides" (or the folder's name).
  static std::filesystem::path defaultRootDirectory(Folder folder = Folder::slides);

  // The same quality, rooted at the folder's name beside this store's root.
  SlideImageStore sibling(Folder folder) const;
  std::filesystem::path folder(std::int64_t recordingId) const;
  std::filesystem::path imageURL(std::int64_t recordingId, const std::string& fileName) const;

  // HEIC needs an encoder this system does not have: pictures are PNG.
  static bool canWriteHEIC() { return false; }

  // A new root/<id>.incoming-<UUID> folder; missing parents are made.
  std::filesystem::path makeStagingFolder(std::int64_t recordingId) const;
  // Writes the picture as <baseName>.png into `folder`, never over an existing file or through a
  // link; gives the file name. Throws SlideImageStoreError.
  std::string write(const cv::Mat& picture, const std::string& baseName, const std::filesystem::path& folder) const;
  // Gives the file the new base name, keeping its extension; gives the new name. Throws on failure.
  std::string rename(const std::string& fileName, const std::string& newBaseName,
                     const std::filesystem::path& folder) const;

  using Commit = std::function<asio::awaitable<bool>()>;
  // Makes `staging` the recording's live folder around `commit`: the new pictures stay when it
  // gives true; false leaves the recording without pictures; a failure puts the earlier folder back
  // and is passed on. The folders are exchanged atomically under a small durable journal naming the
  // staging folder and `committing` (the updatedAt of the state the commit stores), so that a crash
  // at any step is completed or rolled back by the next sweep.
  asio::awaitable<bool> swapIn(std::filesystem::path staging, std::int64_t recordingId, platform::Date committing,
                               Commit commit) const;

  void deleteImages(std::int64_t recordingId) const;
  void discard(const std::filesystem::path& place) const;

  // The updatedAt of a recording's stored extraction state, none without one; may throw.
  using StoredUpdate = std::function<std::optional<platform::Date>(std::int64_t recordingId)>;
  // First completes (the stored state carries the journal's updatedAt) or rolls back each
  // journaled swap a crash left, then removes the folders of recordings outside `keeping` and every
  // staging and moved-aside folder. Gives the number of entries removed; 0 when the root can't be
  // listed. A swap whose state can't be read is left as it is, with its folders.
  std::int64_t sweepOrphans(const std::set<std::int64_t>& keeping, const StoredUpdate& storedUpdate = {}) const;

  bool operator==(const SlideImageStore&) const = default;
};

}  // namespace murmory::ai
