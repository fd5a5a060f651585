#include "Intelligence/FrameSearch/MLXModelFolder.h"

#include <algorithm>
#include <system_error>

#include "Intelligence/FrameSearch/FrameEmbedder.h"

namespace murmory::ai {

std::vector<std::string> MLXModelFolder::checkSource(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw FrameEmbedderError::modelFolder("the model folder does not exist: " + folder.string());
  for (const char* name : {textModelFileName, projectorFileName}) {
    if (!fs::is_regular_file(folder / name, ec))
      throw FrameEmbedderError::modelFolder("the model folder has no " + std::string(name) + ": " + folder.string());
  }
  std::vector<std::string> names;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (!name.starts_with(".")) names.push_back(std::move(name));
  }
  if (ec) throw FrameEmbedderError::modelFolder("cannot list the model folder " + folder.string() + ": " + ec.message());
  // Byte order of UTF-8 is code-point order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace murmory::ai
