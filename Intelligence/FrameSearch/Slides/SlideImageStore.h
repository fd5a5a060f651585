#pragma once
// Where slide and screen pictures lie: one folder per recording under a store's root
// ($XDG_DATA_HOME/Murmory/Slides and .../Screens). A plain value; the places need not exist.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Intelligence/FrameSearch/Slides/SlidesConfiguration.h"

namespace murmory::ai {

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

  bool operator==(const SlideImageStore&) const = default;
};

}  // namespace murmory::ai
