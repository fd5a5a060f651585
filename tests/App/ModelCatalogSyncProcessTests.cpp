// The catalog of local models in the real binary: fetched from the maker's cloud the settings name
// (a loopback host here), cached, asked again with its entity tag at the next launch, and offered
// by `murmory settings` where this build can install its models; with no cloud named, no fetch and
// one line that says so.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ApplicationProcessFixture.h"
#include "PlatformRuntime/LoopbackServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using murmory::testing::ApplicationProcess;
using murmory::testing::eventually;

// A model of the maker's list this build has no GGUF download of, and one for a later version.
constexpr const char* kPublished = "test-org/Published-Model-GGUF";
constexpr const char* kLater = "test-org/Later-Model-GGUF";

std::string publishedCatalog() {
  nlohmann::json entry = {{"id", kPublished},  {"displayName", "Published"}, {"description", "From the maker's list"},
                          {"sizeGB", 0.5},     {"memoryGB", 1.0},           {"isDefault", false},
                          {"tier", "Light"}};
  nlohmann::json fallback = entry;
  fallback["id"] = "mlx-community/LFM2.5-1.2B-Instruct-4bit";
  fallback["isDefault"] = true;
  nlohmann::json later = entry;
  later["id"] = kLater;
  later["minAppVersion"] = "999.0";
  return nlohmann::json{{"models", nlohmann::json::array({fallback, entry, later})}}.dump();
}

class CatalogHost {
 public:
  CatalogHost() {
    server_.routes().Get("/v1/models", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      seen_.push_back(request.get_header_value("If-None-Match"));
      accepts_.push_back(request.get_header_value("Accept"));
      if (request.get_header_value("If-None-Match") == "\"v1\"") {
        response.status = 304;
        return;
      }
      response.set_header("ETag", "\"v1\"");
      response.set_content(publishedCatalog(), "application/json");
    });
    server_.start();
  }
  std::string base() const { return server_.url("/"); }
  // The If-None-Match header of each request, empty when it had none.
  std::vector<std::string> tagsSent() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> accepts() {
    std::lock_guard lock(mutex_);
    return accepts_;
  }

 private:
  murmory::testing::LoopbackServer server_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::vector<std::string> accepts_;
};

class CatalogSyncApplicationProcess : public ApplicationProcess {
 protected:
  void writeSettings(const nlohmann::json& settings) {
    fs::create_directories(folder_ / "config" / "murmory");
    std::ofstream(folder_ / "config" / "murmory" / "settings.json") << settings.dump();
  }
  fs::path cacheFile() const { return folder_ / "data" / "Murmory" / "models_registry_cache.json"; }
  bool offersPublishedModel() { return command({"settings"}).second.find(kPublished) != std::string::npos; }
  // The synced catalog's models are offered only when this build can install them; `settings set`
  // says why another is refused (it once took one and `ai install` then failed).
  void expectOnlyInstallableModelsAccepted() {
    const std::string settings = command({"settings"}).second;
    EXPECT_NE(settings.find("mlx-community/LFM2.5-1.2B-Instruct-4bit"), std::string::npos) << settings;
    struct Case {
      const char* id;
      const char* why;
    };
    const Case cases[] = {
        {kPublished, "(the model catalog names it, but this build of Murmory has no GGUF download of it, so it cannot "
                     "install it)"},
        {kLater, "(the model catalog names it for Murmory 999.0 or later)"},
        {"test-org/Unknown-Model-GGUF", "(outside what it allows)"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id);
      EXPECT_EQ(settings.find(c.id), std::string::npos);
      const auto answer = verb({"settings", "set", "ai.model", c.id});
      EXPECT_EQ(answer.status, 1);
      EXPECT_NE(answer.err.find(c.why), std::string::npos) << answer.err;
      EXPECT_EQ(answer.out, "");
    }
  }
  void quit(pid_t app) {
    EXPECT_EQ(command({"quit"}).first, 0);
    EXPECT_EQ(exitStatus(app), 0);
  }
};

TEST_F(CatalogSyncApplicationProcess, TheCatalogComesFromTheMakersCloudInTheSettingsAndIsAskedAgainByItsTag) {
  CatalogHost host;
  writeSettings({{"murmoryCloudURL", host.base()}});  // with a trailing slash, as a user may write it
  EXPECT_FALSE(offersPublishedModel());

  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  ASSERT_TRUE(eventually([&] { return fs::exists(cacheFile()); }, 20s));
  EXPECT_EQ(host.tagsSent(), (std::vector<std::string>{""}));
  EXPECT_EQ(host.accepts(), (std::vector<std::string>{"application/json"}));
  expectOnlyInstallableModelsAccepted();
  quit(app);

  // The next launch installs the cached list, and the host answers that it has not changed.
  app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  ASSERT_TRUE(eventually([&] { return host.tagsSent().size() == 2; }, 20s));
  EXPECT_EQ(host.tagsSent()[1], "\"v1\"");
  expectOnlyInstallableModelsAccepted();
  quit(app);
}

// A cache left by a run with a cloud named is not used once the settings name none.
TEST_F(CatalogSyncApplicationProcess, WithNoMakersCloudInTheSettingsTheCatalogStaysBuiltInAndTheLogSaysSoOnce) {
  {
    CatalogHost host;
    writeSettings({{"murmoryCloudURL", host.base()}});
    pid_t app = start();
    ASSERT_GT(app, 0);
    ASSERT_TRUE(waitUntilComposed());
    ASSERT_TRUE(eventually([&] { return fs::exists(cacheFile()); }, 20s));
    quit(app);
  }
  writeSettings(nlohmann::json::object());
  appLog_ = folder_ / "murmory.log";
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  EXPECT_FALSE(offersPublishedModel());
  EXPECT_EQ(command({"settings", "set", "ai.model", kPublished}).first, 1);
  quit(app);

  if (fs::exists("/run/systemd/journal/socket")) GTEST_SKIP() << "the application logs to the journal here, not to its output";
  std::ifstream in(appLog_);
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(murmory::testing::occurrences(log, "No model catalog address is configured"), 1u) << log;
}

}  // namespace
