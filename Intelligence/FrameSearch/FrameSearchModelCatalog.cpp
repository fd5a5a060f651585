#include "Intelligence/FrameSearch/FrameSearchModelCatalog.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <set>

#include "Intelligence/ModelPins.h"
#include "Intelligence/RAG/ModelRegistry.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/Runtime/ModelFolderVerification.h"
#include "Platform/Runtime/Sha256.h"

namespace murmory::ai {

namespace {

constexpr std::string_view kRepository = "ggml-org/embeddinggemma-2-GGUF";
constexpr std::string_view kVersion = "light8-v1";
constexpr const char* kFileNames[] = {"embeddinggemma-2-Q8_0.gguf", "mmproj-embeddinggemma-2-Q8_0.gguf"};

std::string withSlash(std::string base) {
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

bool isPlainFileName(const std::string& name) {
  return platform::isSafeRelativeFileName(name) && name.find('/') == std::string::npos && name.front() != '.';
}

}  // namespace

std::int64_t FrameSearchModelCatalog::totalBytes() const {
  std::int64_t total = 0;
  for (const auto& file : files) total += file.size;
  return total;
}

std::string FrameSearchModelCatalog::sizeString() const {
  return ModelRegistry::formattedSize(static_cast<double>(totalBytes()) / 1'000'000'000.0);
}

std::string FrameSearchModelCatalog::embeddingModelID(std::int64_t softTokens) const {
  return "eg2-mlx:" + version + ":t" + std::to_string(softTokens);
}

FrameSearchModelCatalog FrameSearchModelCatalog::current(const platform::ServiceEndpoints& endpoints) {
  FrameSearchModelCatalog catalog;
  catalog.version = kVersion;
  catalog.dimension = 768;
  catalog.repository = kRepository;
  catalog.revision = ModelPins::standard.commit(kRepository).value_or("");
  if (!endpoints.modelHost.empty()) {
    catalog.baseURLs.push_back(withSlash(endpoints.modelHost) + "embeddinggemma-2/" + catalog.version + "/");
  }
  catalog.baseURLs.push_back(withSlash(endpoints.hubEndpoint) + catalog.repository + "/resolve/" + catalog.revision +
                             "/");
  for (const char* name : kFileNames) {
    const auto* pin = ModelPins::standard.file(kRepository, name);
    if (pin == nullptr || !pin->bytes || !pin->sha256) return catalog.validated();
    catalog.files.push_back({name, static_cast<std::int64_t>(*pin->bytes), *pin->sha256});
  }
  return catalog.validated();
}

FrameSearchModelCatalog FrameSearchModelCatalog::fromJSON(std::string_view text) {
  FrameSearchModelCatalog catalog;
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return catalog;
  auto string = [&](const char* key) {
    const auto found = json.find(key);
    return found != json.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  catalog.version = string("version");
  catalog.repository = string("repository");
  catalog.revision = string("revision");
  if (const auto dimension = json.find("dimension"); dimension != json.end() && dimension->is_number_integer()) {
    catalog.dimension = dimension->get<std::int64_t>();
  }
  bool complete = !catalog.version.empty();
  if (const auto urls = json.find("baseURLs"); urls != json.end() && urls->is_array()) {
    for (const auto& url : *urls) {
      if (url.is_string()) catalog.baseURLs.push_back(withSlash(url.get<std::string>()));
      else complete = false;
    }
  }
  if (const auto files = json.find("files"); files != json.end() && files->is_array()) {
    for (const auto& file : *files) {
      const bool usable = file.is_object() && file.contains("path") && file["path"].is_string() &&
                          file.contains("size") && file["size"].is_number_integer() && file.contains("sha256") &&
                          file["sha256"].is_string();
      if (!usable) {
        complete = false;
        continue;
      }
      catalog.files.push_back(
          {file["path"].get<std::string>(), file["size"].get<std::int64_t>(), file["sha256"].get<std::string>()});
    }
  }
  if (!complete) catalog.files.clear();
  return catalog.validated();
}

FrameSearchModelCatalog FrameSearchModelCatalog::validated() const {
  FrameSearchModelCatalog checked = *this;
  bool usable = !version.empty() && isPlainFileName(version);
  for (const auto& url : baseURLs) usable = usable && platform::isFetchableUrl(url);
  std::set<std::string> names;
  std::int64_t total = 0;
  for (const auto& file : files) {
    usable = usable && isPlainFileName(file.path) && names.insert(file.path).second && file.size >= 0 &&
             platform::isLowerHex(file.sha256, 64) && file.size <= std::numeric_limits<std::int64_t>::max() - total;
    if (usable) total += file.size;
  }
  if (!usable) checked.files.clear();
  return checked;
}

}  // namespace murmory::ai
