#pragma once
// Keeps the model catalog in step with the maker's published list: the last list is cached on disk
// and installed at launch, then refreshed once with a conditional request. Safe for concurrent use;
// at most one refresh runs at a time.
#include <asio.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Intelligence/RAG/ModelRegistry.h"
#include "Platform/Error.h"

namespace murmory::platform {
class HttpClient;
class NotificationCenter;
class UserDefaults;
}  // namespace murmory::platform

namespace murmory::ai {

enum class ModelSyncErrorCode { undecodable };
class ModelSyncError : public platform::TypedError<ModelSyncErrorCode> {
 public:
  using TypedError::TypedError;
};

struct ModelSyncConfiguration {
  // The catalog's address: "/v1/models" on the maker's API host (none configured means no sync).
  std::string endpoint;
  std::filesystem::path cacheFile;  // $XDG_DATA_HOME/Murmory/models_registry_cache.json by default
  std::size_t maxBodyBytes = 4u << 20;
  double timeoutSeconds = 15;
  // The maker's API host as the settings name it (a trailing slash is dropped); empty: no sync.
  static ModelSyncConfiguration forHost(const std::string& apiHost);
  // For the maker's cloud the settings name (murmoryCloudURL); no sync while they name none.
  static ModelSyncConfiguration fromSettings(const platform::UserDefaults& defaults);
};

class ModelSyncService : public std::enable_shared_from_this<ModelSyncService> {
 public:
  struct CachedModelCatalog {
    std::vector<ModelRegistry::ModelInfo> models;
    std::optional<std::string> etag;
    std::chrono::system_clock::time_point lastSynced;
  };

  ModelSyncService(ModelSyncConfiguration configuration, std::shared_ptr<platform::HttpClient> http,
                   platform::NotificationCenter* notifications = nullptr);

  // Installs the cached catalog; false when there is none or it cannot be read.
  bool loadCachedModels();
  // The cached catalog without installing it; none when there is none or it cannot be read (logged).
  std::optional<CachedModelCatalog> readCachedModels() const;
  // Fetches the catalog (conditionally unless forced). True when a new list was installed; false
  // for 304, a list without a usable entry, or a refresh already running. Throws UrlError for
  // transport failures and other statuses, ModelSyncError for a body that does not decode or is
  // larger than the limit.
  asio::awaitable<bool> refreshModels(bool force);
  // Loads the cache now, then refreshes once in the background on `executor`; without a catalog
  // address it says so and does nothing.
  void startAutoSync(asio::any_io_executor executor);

  std::optional<std::string> cachedETag();

 private:
  void saveCachedModels(const std::vector<ModelRegistry::ModelInfo>& models, const std::optional<std::string>& etag,
                        std::chrono::system_clock::time_point date);

  ModelSyncConfiguration configuration_;
  std::shared_ptr<platform::HttpClient> http_;
  platform::NotificationCenter* notifications_;
  std::mutex mutex_;
  std::optional<std::string> cachedETag_;  // REQUIRES: mutex_ held
  bool isSyncing_ = false;                 // REQUIRES: mutex_ held
};

}  // namespace murmory::ai
