#include "Intelligence/RAG/ModelSyncService.h"

#include <fstream>

// g++ 12 reports asio's coroutine frames as a mismatched new and delete; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "Platform/FileUtil.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "Platform/Paths.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/Runtime/ServiceEndpoints.h"
#include "Platform/StoredDate.h"

#ifndef MURMORY_VERSION
#define MURMORY_VERSION "0"
#endif

namespace murmory::ai {
namespace fs = std::filesystem;
using platform::pub;

namespace {

const platform::Logger logger("ModelSyncService");

std::string isoDate(std::chrono::system_clock::time_point date) {
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(date);
  std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

std::optional<std::chrono::system_clock::time_point> parseIsoDate(const std::string& text) {
  std::tm utc{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&utc));
}

std::vector<ModelRegistry::ModelInfo> decodeCatalog(const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  try {
    if (json.is_object() && json.contains("models")) return json.at("models").get<std::vector<ModelRegistry::ModelInfo>>();
    if (json.is_array()) return json.get<std::vector<ModelRegistry::ModelInfo>>();
  } catch (const nlohmann::json::exception&) {
  }
  throw ModelSyncError(ModelSyncErrorCode::undecodable, "Could not decode models response");
}

}  // namespace

ModelSyncConfiguration ModelSyncConfiguration::forHost(const std::string& apiHost) {
  ModelSyncConfiguration configuration;
  std::string host = apiHost;
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (!host.empty()) configuration.endpoint = host + "/v1/models";
  configuration.cacheFile = platform::paths::dataHome() / "Murmory" / "models_registry_cache.json";
  return configuration;
}

ModelSyncConfiguration ModelSyncConfiguration::fromSettings(const platform::UserDefaults& defaults) {
  return forHost(platform::ServiceEndpoints::configuredMakerBase(defaults));
}

ModelSyncService::ModelSyncService(ModelSyncConfiguration configuration, std::shared_ptr<platform::HttpClient> http,
                                   platform::NotificationCenter* notifications)
    : configuration_(std::move(configuration)), http_(std::move(http)), notifications_(notifications) {}

std::optional<std::string> ModelSyncService::cachedETag() {
  std::lock_guard lock(mutex_);
  return cachedETag_;
}

std::optional<ModelSyncService::CachedModelCatalog> ModelSyncService::readCachedModels() const {
  const auto& file = configuration_.cacheFile;
  std::error_code ec;
  if (file.empty() || !fs::exists(file, ec)) {
    logger.debug("[ModelSyncService] No disk cache found at {}", file.string());
    return std::nullopt;
  }
  CachedModelCatalog cached;
  try {
    std::ifstream in(file, std::ios::binary);
    // The cache is ours, but it is still outside input: bounded like the reply it came from.
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (text.size() > configuration_.maxBodyBytes) throw ModelSyncError(ModelSyncErrorCode::undecodable, "cache too large");
    auto json = nlohmann::json::parse(text);
    cached.models = json.at("models").get<std::vector<ModelRegistry::ModelInfo>>();
    if (json.contains("etag") && json["etag"].is_string()) cached.etag = json["etag"].get<std::string>();
    auto date = parseIsoDate(json.at("lastSynced").get<std::string>());
    if (!date) throw ModelSyncError(ModelSyncErrorCode::undecodable, "bad date");
    cached.lastSynced = *date;
  } catch (const std::exception& e) {
    logger.error("[ModelSyncService] Failed to load disk cache: {}", platform::failure(e));
    return std::nullopt;
  }
  if (cached.models.empty()) {
    logger.error("[ModelSyncService] Disk cache contained empty model array");
    return std::nullopt;
  }
  return cached;
}

bool ModelSyncService::loadCachedModels() {
  auto read = readCachedModels();
  if (!read) return false;
  const CachedModelCatalog& cached = *read;
  {
    std::lock_guard lock(mutex_);
    cachedETag_ = cached.etag;
  }
  ModelRegistry::updateModels(cached.models, cached.lastSynced, notifications_);
  logger.info("[ModelSyncService] Loaded {} models from disk cache (synced: {})", cached.models.size(),
              pub(isoDate(cached.lastSynced)));
  return true;
}

void ModelSyncService::saveCachedModels(const std::vector<ModelRegistry::ModelInfo>& models,
                                        const std::optional<std::string>& etag, std::chrono::system_clock::time_point date) {
  const auto& file = configuration_.cacheFile;
  if (file.empty()) return;
  try {
    platform::makePrivateFolder(file.parent_path(), platform::LooseFolder::tighten);
    nlohmann::json json{{"models", models}, {"lastSynced", isoDate(date)}};
    if (etag) json["etag"] = *etag;
    platform::writeFileAtomically(file, json.dump(2));
  } catch (const std::exception& e) {
    logger.error("[ModelSyncService] Failed to save disk cache: {}", platform::failure(e));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    cachedETag_ = etag;
  }
  logger.info("[ModelSyncService] Saved {} models to cache with etag {}", models.size(), etag.value_or("none"));
}

asio::awaitable<bool> ModelSyncService::refreshModels(bool force) {
  std::optional<std::string> etag;
  {
    std::lock_guard lock(mutex_);
    if (isSyncing_) {
      logger.debug("[ModelSyncService] Sync already in progress, skipping");
      co_return false;
    }
    isSyncing_ = true;
    etag = cachedETag_;
  }
  struct Done {
    ModelSyncService& service;
    ~Done() {
      std::lock_guard lock(service.mutex_);
      service.isSyncing_ = false;
    }
  } done{*this};

  if (configuration_.endpoint.empty())
    throw platform::UrlError(platform::UrlErrorCode::unsupportedURL, "No model catalog address is configured.");
  platform::HttpRequest request;
  request.url = configuration_.endpoint;
  request.headers.push_back({"Accept", "application/json"});
  if (!force && etag && !etag->empty()) request.headers.push_back({"If-None-Match", *etag});
  request.headers.push_back({"X-App-Version", MURMORY_VERSION});
  request.totalTimeout = configuration_.timeoutSeconds;
  logger.debug("[ModelSyncService] Fetching models from {} (If-None-Match: {})", pub(configuration_.endpoint),
               pub(etag.value_or("none")));
  platform::HttpResult reply;
  try {
    reply = co_await http_->fetch(std::move(request), configuration_.maxBodyBytes);
  } catch (const platform::UrlError& e) {
    // An over-long catalog is treated as the unreadable one it would be.
    if (e.code() == platform::UrlErrorCode::dataLengthExceedsMaximum)
      throw ModelSyncError(ModelSyncErrorCode::undecodable, "Could not decode models response");
    throw;
  }
  if (reply.head.status == 304) {
    logger.info("[ModelSyncService] Backend returned 304 Not Modified. Local catalog is fresh.");
    if (cachedETag()) saveCachedModels(ModelRegistry::availableModels(), etag, std::chrono::system_clock::now());
    co_return false;
  }
  if (reply.head.status != 200) {
    logger.error("[ModelSyncService] Unexpected HTTP status {}", reply.head.status);
    throw platform::UrlError::forStatus(reply.head.status);
  }
  auto replyTag = reply.head.header("ETag");
  auto models = decodeCatalog(reply.body);
  std::vector<ModelRegistry::ModelInfo> kept;
  for (auto& model : models)
    if (ModelRegistry::isValidModelId(model.id)) kept.push_back(std::move(model));
  if (kept.empty()) {
    logger.error("[ModelSyncService] Remote catalog returned no usable models. Keeping existing models.");
    co_return false;
  }
  auto now = std::chrono::system_clock::now();
  ModelRegistry::updateModels(kept, now, notifications_);
  saveCachedModels(kept, replyTag, now);
  logger.info("[ModelSyncService] Successfully refreshed {} models from cloud", kept.size());
  co_return true;
}

void ModelSyncService::startAutoSync(asio::any_io_executor executor) {
  if (configuration_.endpoint.empty()) {
    logger.info("[ModelSyncService] No model catalog address is configured; the built-in catalog is used");
    return;
  }
  loadCachedModels();
  std::weak_ptr<ModelSyncService> weak = weak_from_this();
  auto refresh = [](std::weak_ptr<ModelSyncService> weak) -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    try {
      co_await self->refreshModels(false);
    } catch (const std::exception& e) {
      logger.notice("[ModelSyncService] Background sync deferred: {}", platform::failure(e));
    }
  };
  auto work = refresh(weak);
  platform::spawn(executor, std::move(work), asio::detached);
}

}  // namespace murmory::ai
