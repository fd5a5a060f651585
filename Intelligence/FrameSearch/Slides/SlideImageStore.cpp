#include "Intelligence/FrameSearch/Slides/SlideImageStore.h"

#include "Platform/Paths.h"

namespace murmory::ai {

std::optional<SlideImageStore::Folder> SlideImageStore::folder(std::string_view raw) {
  if (raw == "Slides") return Folder::slides;
  if (raw == "Screens") return Folder::screens;
  return std::nullopt;
}

std::filesystem::path SlideImageStore::defaultRootDirectory(Folder which) {
  return platform::paths::applicationSupport() / std::string(rawValue(which));
}

SlideImageStore SlideImageStore::sibling(Folder which) const {
  // A root written with a trailing slash still has the root folder as its parent.
  auto root = rootDirectory;
  if (!root.has_filename()) root = root.parent_path();
  return SlideImageStore(root.parent_path() / std::string(rawValue(which)), quality);
}

std::filesystem::path SlideImageStore::folder(std::int64_t recordingId) const {
  return rootDirectory / std::to_string(recordingId);
}

std::filesystem::path SlideImageStore::imageURL(std::int64_t recordingId, const std::string& fileName) const {
  return folder(recordingId) / fileName;
}

}  // namespace murmory::ai
