#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

#include "Intelligence/GeminiModelService.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/UserDefaults.h"
#include "PlatformRuntime/LoopbackServer.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

using nlohmann::json;

class GeminiModelServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.routes().Get("/v1beta/models", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      ++requests;
      key = req.get_header_value("x-goog-api-key");
      res.status = status;
      res.set_content(body, "application/json");
    });
    server.start();
  }
  void TearDown() override {
    for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("secret-key"), std::string::npos);
  }
  void answer(int s, std::string b) {
    std::lock_guard lock(mutex);
    status = s;
    body = std::move(b);
  }
  std::vector<std::string> ids(const std::vector<GeminiAPIModel>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.id);
    return out;
  }
  std::vector<GeminiAPIModel> fetch(GeminiModelService& service, const std::string& apiKey, bool force) {
    return testing::runCoroutine(context, service.fetchModels(apiKey, force));
  }
  std::optional<int> errorOf(GeminiModelService& service) {
    try {
      fetch(service, "secret-key", true);
    } catch (const platform::UrlError& e) {
      return e.rawCode();
    }
    return std::nullopt;
  }

  testing::LogCapture logs;
  testing::TempFolder folder;
  platform::UserDefaults defaults{folder / "settings.json"};
  asio::io_context context;
  std::mutex mutex;
  int requests = 0;
  std::string key;
  int status = 200;
  std::string body;
  testing::LoopbackServer server;
};

TEST_F(GeminiModelServiceTest, FetchesCachesAndServesTheCache) {
  answer(200, json{{"models", json::array({{{"name", "models/gemini-2.5-flash"}, {"supportedGenerationMethods", {"generateContent"}}},
                                           {{"name", "models/a b"}}, {{"displayName", "no name"}}})},
                   {"nextPageToken", "x"}}
                  .dump());
  GeminiModelService service(defaults, server.url(""));
  EXPECT_EQ(ids(fetch(service, "  secret-key \n", false)), (std::vector<std::string>{"gemini-2.5-flash"}));
  EXPECT_EQ(key, "secret-key");
  EXPECT_FALSE(service.isLoading());
  EXPECT_EQ(service.lastError(), std::nullopt);
  EXPECT_TRUE(logs.contains("GeminiModelService", "Successfully fetched 1 models from official Gemini models API"));

  fetch(service, "secret-key", false);  // cached: no request
  EXPECT_EQ(requests, 1);
  GeminiModelService relaunched(defaults, server.url(""));
  EXPECT_EQ(ids(relaunched.models()), (std::vector<std::string>{"gemini-2.5-flash"}));
  EXPECT_EQ(ids(fetch(relaunched, "   ", true)), (std::vector<std::string>{"gemini-2.5-flash"}));
  EXPECT_EQ(requests, 1);
}

TEST_F(GeminiModelServiceTest, FailuresKeepTheListAndSayWhy) {
  GeminiModelService service(defaults, server.url(""));
  EXPECT_EQ(ids(fetch(service, "", false)),
            (std::vector<std::string>{"gemini-3.5-transcribe", "gemini-3.1-flash-lite", "gemini-3.5-flash"}));
  EXPECT_EQ(requests, 0);
  service.setModels({{"kept", "Kept", "", {"generateContent"}}});

  answer(401, R"({"error":{"message":"bad key"}})");
  EXPECT_EQ(errorOf(service), 401);
  EXPECT_EQ(service.lastError(), "Gemini models API returned HTTP 401");
  const std::vector<std::string> unparsable = {R"({"other":1})", "{}", "nope", R"({"models":[1]})",
                                               std::string(5 << 20, ' ')};
  for (const auto& bad : unparsable) {
    answer(200, bad);
    EXPECT_EQ(errorOf(service), -1017) << bad.substr(0, 20);
    EXPECT_EQ(service.lastError(), "Failed to parse Gemini models list");
  }
  answer(200, R"({"models":[]})");
  EXPECT_EQ(ids(fetch(service, "secret-key", true)), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(ids(service.models()), (std::vector<std::string>{"kept"}));
  EXPECT_FALSE(service.isLoading());
}

TEST_F(GeminiModelServiceTest, ABrokenCacheLeavesTheListEmpty) {
  defaults.setValue(GeminiModelService::cacheKey, json{{"not", "a list"}});
  GeminiModelService service(defaults, server.url(""));
  EXPECT_TRUE(service.models().empty());
  answer(200, R"({"models":[{"name":"m1","supportedGenerationMethods":["generateContent"]}]})");
  fetch(service, "secret-key", false);
  EXPECT_EQ(requests, 1);
  service.clearForTesting();
  EXPECT_FALSE(defaults.contains(GeminiModelService::cacheKey));
}

}  // namespace
}  // namespace murmory::ai
