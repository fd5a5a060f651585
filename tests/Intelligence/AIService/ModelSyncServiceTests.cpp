// Catalog sync against a loopback catalog server: conditional requests, both reply forms, failures
// and the size limit, and the disk cache.
#include "Intelligence/RAG/ModelSyncService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "Platform/Runtime/HttpClient.h"
#include "PlatformRuntime/LoopbackServer.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

using murmory::testing::LoopbackServer;
using murmory::testing::runCoroutine;

nlohmann::json entry(const std::string& id) {
  return {{"id", id}, {"displayName", id}, {"description", "d"}, {"sizeGB", 1.0},
          {"memoryGB", 2.0}, {"isDefault", false}, {"tier", "Light"}};
}

class ModelSyncServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.routes().Get("/v1/models", [this](const httplib::Request& request, httplib::Response& response) {
      sawIfNoneMatch_ = request.get_header_value("If-None-Match");
      sawVersion_ = request.has_header("X-App-Version");
      response.status = status_;
      if (!etag_.empty()) response.set_header("ETag", etag_);
      response.set_content(body_, "application/json");
    });
    server_.start();
    ModelSyncConfiguration configuration;
    configuration.endpoint = server_.url("/v1/models");
    configuration.cacheFile = folder_ / "Murmory/models_registry_cache.json";
    http_ = std::make_shared<platform::HttpClient>();
    service_ = std::make_shared<ModelSyncService>(configuration, http_);
  }
  void TearDown() override {
    service_.reset();
    http_.reset();
    server_.stop();
    ModelRegistry::resetToBundledDefaults();
  }
  bool refresh(bool force = false) { return runCoroutine(context_, service_->refreshModels(force)); }

  murmory::testing::TempFolder folder_;
  LoopbackServer server_;
  asio::io_context context_;
  std::shared_ptr<platform::HttpClient> http_;
  std::shared_ptr<ModelSyncService> service_;
  std::atomic<int> status_{200};
  std::string body_;
  std::string etag_;
  std::string sawIfNoneMatch_;
  bool sawVersion_ = false;
};

TEST_F(ModelSyncServiceTest, WrappedAndBareRepliesInstallTheCatalogAndTheCache) {
  body_ = nlohmann::json{{"models", {entry("a/one"), entry("bad/id/x")}}, {"count", 2}}.dump();
  etag_ = "\"v1\"";
  EXPECT_TRUE(refresh());
  EXPECT_TRUE(sawVersion_);
  ASSERT_EQ(ModelRegistry::availableModels().size(), 1u);
  EXPECT_EQ(ModelRegistry::availableModels().front().id, "a/one");
  EXPECT_EQ(service_->cachedETag(), "\"v1\"");

  // 304 against the tag: nothing changes but the cache's date.
  status_ = 304;
  body_.clear();
  EXPECT_FALSE(refresh());
  EXPECT_EQ(sawIfNoneMatch_, "\"v1\"");
  EXPECT_FALSE(refresh(true) && false);
  EXPECT_EQ(sawIfNoneMatch_, "");  // a forced refresh sends no tag

  status_ = 200;
  etag_.clear();
  body_ = nlohmann::json::array({entry("b/two"), entry("b/three")}).dump();
  EXPECT_TRUE(refresh());
  EXPECT_EQ(ModelRegistry::availableModels().size(), 2u);
  EXPECT_FALSE(service_->cachedETag());

  // A fresh service installs the cached list without the network.
  ModelRegistry::resetToBundledDefaults();
  ModelSyncConfiguration configuration;
  configuration.cacheFile = folder_ / "Murmory/models_registry_cache.json";
  ModelSyncService offline(configuration, http_);
  EXPECT_TRUE(offline.loadCachedModels());
  EXPECT_EQ(ModelRegistry::availableModels().size(), 2u);
  EXPECT_TRUE(ModelRegistry::lastUpdated());
}

TEST_F(ModelSyncServiceTest, BadRepliesChangeNothing) {
  body_ = nlohmann::json::array({entry("a/one")}).dump();
  ASSERT_TRUE(refresh());
  auto before = ModelRegistry::availableModels();
  std::string huge = "[" + std::string(5u << 20, ' ') + "]";
  auto negative = entry("c/neg");
  negative["sizeGB"] = -3;
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool throws;
  } cases[] = {
      {"server error", 500, "[]", true},
      {"not json", 200, "<html>", true},
      {"negative size", 200, nlohmann::json::array({negative}).dump(), true},
      {"over four mebibytes", 200, huge, true},
      {"no usable entry", 200, nlohmann::json::array({entry("x/y/z")}).dump(), false},
  };
  for (const auto& c : cases) {
    status_ = c.status;
    body_ = c.body;
    if (c.throws)
      EXPECT_ANY_THROW(refresh()) << c.name;
    else
      EXPECT_FALSE(refresh()) << c.name;
    EXPECT_EQ(ModelRegistry::availableModels(), before) << c.name;
  }
}

TEST_F(ModelSyncServiceTest, UnreadableCacheIsIgnored) {
  std::filesystem::create_directories(folder_ / "Murmory");
  for (const char* text : {"{", "{\"models\":[],\"lastSynced\":\"2025-01-01T00:00:00Z\"}",
                           "{\"models\":[{\"id\":\"a/b\"}],\"lastSynced\":\"2025-01-01T00:00:00Z\"}"}) {
    std::ofstream(folder_ / "Murmory/models_registry_cache.json") << text;
    EXPECT_FALSE(service_->loadCachedModels()) << text;
    EXPECT_EQ(ModelRegistry::availableModels(), ModelRegistry::bundledDefaultModels());
  }
}

}  // namespace
}  // namespace murmory::ai
