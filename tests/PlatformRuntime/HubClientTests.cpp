#include "Platform/Runtime/HubClient.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>

#include "Platform/FileUtil.h"
#include "Platform/Runtime/NetworkMonitor.h"
#include "Platform/Runtime/Sha256.h"
#include "support/TempFolder.h"
#include "PlatformRuntime/LoopbackServer.h"

using namespace murmory::platform;
using murmory::testing::Gate;
using murmory::testing::LoopbackServer;
using murmory::testing::runCoroutine;
using murmory::testing::TempFolder;
using namespace std::chrono_literals;

namespace {

const std::string commit = "0123456789abcdef0123456789abcdef01234567";

std::string gitBlobId(const std::string& content) {
  TempFolder folder;
  writeFileAtomically(folder / "blob", content);
  return gitBlobIdOfFile(folder / "blob");
}

// A hub on loopback serving one repository, "org/model", whose large file is fetched through a
// redirect to a storage path, as the real hub does.
class HubClientTest : public ::testing::Test {
 public:
  enum class RangeMode { honour, ignore, wrongStart };

  void SetUp() override {
    weights_.resize(300000);
    for (size_t i = 0; i < weights_.size(); ++i) weights_[i] = static_cast<char>((i * 31 + i / 7) % 256);
    config_ = R"({"vocab_size": 51864})";
    listingNames_ = {"model.gguf", "config.json", "README.md"};

    auto& r = server_.routes();
    r.Get("/api/models/org/model/revision/([^/]+)", [this](const httplib::Request& request, httplib::Response& response) {
      if (listingStatus_ != 200) {
        response.status = listingStatus_;
        return;
      }
      hubSawToken_ = request.get_header_value("Authorization") == "Bearer hub-token";
      response.set_content(listingJson(), "application/json");
    });
    r.Get("/org/model/resolve/" + commit + "/(.*)", [this](const httplib::Request& request, httplib::Response& response) {
      std::string name = request.matches[1];
      if (fileStatus_ != 200) {
        response.status = fileStatus_;
        return;
      }
      if (name == "model.gguf") {
        response.set_redirect("/storage/" + name);
        return;
      }
      serve(request, response, name);
    });
    r.Get("/storage/(.*)", [this](const httplib::Request& request, httplib::Response& response) {
      storageSawToken_ = request.has_header("Authorization");
      serve(request, response, request.matches[1]);
    });
    server_.start();
    HttpClientConfiguration configuration;
    // Only the stall test waits for an idle limit, with its own; this one only ends a run that broke,
    // and must outlast a loaded machine's slow answer.
    configuration.idleTimeout = 30;
    http_ = std::make_shared<HttpClient>(configuration);
    hubConfiguration_.endpoint = "http://127.0.0.1:" + std::to_string(server_.port());
  }
  void TearDown() override {
    gate_.open();
    http_.reset();  // its idle connections would hold the server's workers
    server_.stop();
  }

  // Runs the loop until `download` ends, which must be as cancelled.
  void expectCancelled(std::future<void>& download) {
    context_.run();
    context_.restart();
    try {
      download.get();
      ADD_FAILURE() << "not cancelled";
    } catch (const UrlError& e) {
      EXPECT_EQ(e.code(), UrlErrorCode::cancelled);
    }
  }

  std::string contentOf(const std::string& name) {
    if (name == "model.gguf") return weights_;
    if (name == "config.json") return config_;
    return "# readme\n";
  }

  std::string listingJson() {
    nlohmann::json siblings = nlohmann::json::array();
    for (const auto& name : listingNames_) {
      std::string content = contentOf(name);
      nlohmann::json sibling = {{"rfilename", name}, {"size", content.size()}, {"blobId", gitBlobId(content)}};
      if (name == "model.gguf") {
        sibling["size"] = 134;  // the pointer file's size; the real one is under "lfs"
        sibling["lfs"] = {{"sha256", Sha256::hex(content)}, {"size", content.size()}, {"pointerSize", 134}};
      }
      siblings.push_back(sibling);
    }
    return nlohmann::json{{"sha", listingCommit_}, {"siblings", siblings}}.dump();
  }

  void serve(const httplib::Request& request, httplib::Response& response, const std::string& name) {
    std::string content = contentOf(name);
    if (name == "model.gguf") {
      if (corrupt_) content[content.size() / 2] ^= 1;
      content += extra_;
    }
    size_t offset = 0;
    std::string range = request.get_header_value("Range");
    {
      std::lock_guard lock(mutex_);
      ranges_.push_back(range);
    }
    // Without a status of our own, the server would call any reply to a Range request partial.
    response.status = 200;
    if (!range.empty() && rangeMode_ != RangeMode::ignore) {
      offset = std::stoul(range.substr(6));
      size_t claimed = rangeMode_ == RangeMode::wrongStart ? 0 : offset;
      response.status = 206;
      response.set_header("Content-Range", "bytes " + std::to_string(claimed) + "-" +
                                               std::to_string(content.size() - 1) + "/" + std::to_string(content.size()));
    }
    auto body = std::make_shared<std::string>(content.substr(offset));
    bytesServed_ += body->size();
    response.set_chunked_content_provider("application/octet-stream", [this, body](size_t sent, httplib::DataSink& sink) {
      if (sent >= body->size()) {
        sink.done();
        return true;
      }
      size_t end = body->size();
      if (stallAfter_ && sent < stallAfter_) end = std::min(end, stallAfter_.load());
      if (stallAfter_ && sent >= stallAfter_) {
        stalled_ = true;
        gate_.wait();
        return false;
      }
      size_t count = std::min<size_t>(end - sent, 16384);
      sink.write(body->data() + sent, count);
      return true;
    });
  }

  void download(const TempFolder& folder, std::function<void(HubProgress)> progress = {}, std::vector<HubFilePin> pins = {},
                std::string revision = "main") {
    HubClient hub(http_, hubConfiguration_, std::string("hub-token"));
    runCoroutine(context_, hub.download("org/model", revision, {"*.gguf", "*.json"}, folder.path(), progress, pins));
  }

  template <class Error>
  std::optional<typename Error::Code> errorOf(const TempFolder& folder) {
    try {
      download(folder);
    } catch (const Error& e) {
      return e.code();
    }
    return std::nullopt;
  }

  std::vector<std::string> filesIn(const TempFolder& folder) {
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
      if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(folder.path()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  asio::io_context context_;
  Gate gate_;
  std::mutex mutex_;
  std::vector<std::string> ranges_;
  std::string weights_;
  std::string config_;
  std::string listingCommit_ = commit;
  std::vector<std::string> listingNames_;
  std::atomic<int> listingStatus_{200};
  std::atomic<int> fileStatus_{200};
  std::atomic<bool> corrupt_{false};
  std::string extra_;
  std::atomic<size_t> stallAfter_{0};
  std::atomic<bool> stalled_{false};
  std::atomic<size_t> bytesServed_{0};
  std::atomic<bool> hubSawToken_{false};
  std::atomic<bool> storageSawToken_{false};
  RangeMode rangeMode_ = RangeMode::honour;
  std::shared_ptr<HttpClient> http_;
  HubClientConfiguration hubConfiguration_;
  LoopbackServer server_;  // last: stopped before the members its handlers use go away
};

TEST_F(HubClientTest, DownloadsTheSelectedFilesVerifiedWithManifestAndMarker) {
  TempFolder folder;
  std::vector<HubProgress> reports;
  hubConfiguration_.progressInterval = 0;
  download(folder, [&](HubProgress p) { reports.push_back(p); });
  EXPECT_EQ(filesIn(folder),
            (std::vector<std::string>{".murmory-manifest.json", ".revision", "config.json", "model.gguf"}));
  EXPECT_EQ(readFile(folder / "model.gguf"), weights_);
  EXPECT_EQ(readFile(folder / ".revision"), "main");
  auto manifest = readModelManifest(folder.path());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->commit, commit);
  EXPECT_EQ(manifest->files.size(), 2u);
  EXPECT_TRUE(isVerifiedModelFolder(folder.path(), ModelFolderCheck::fullHash, {"model.gguf"}));
  ASSERT_GT(reports.size(), 2u);  // reported as bytes flowed, not only at the end
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end(),
                             [](const HubProgress& a, const HubProgress& b) { return a.completedBytes < b.completedBytes; }));
  EXPECT_EQ(reports.back().completedBytes, weights_.size() + config_.size());
  EXPECT_EQ(reports.back().totalBytes, weights_.size() + config_.size());
  // The token goes to the hub, never to the host it redirects to.
  EXPECT_TRUE(hubSawToken_.load());
  EXPECT_FALSE(storageSawToken_.load());
  // A second run finds everything verified and fetches nothing.
  bytesServed_ = 0;
  download(folder);
  EXPECT_EQ(bytesServed_.load(), 0u);
}

TEST_F(HubClientTest, ResumesAPartialFileWithRangeOrStartsOverWhenTheRangeIsIgnored) {
  for (auto mode : {RangeMode::honour, RangeMode::ignore}) {
    TempFolder folder;
    writeFileAtomically(folder / "model.gguf.part", weights_.substr(0, 100000));
    rangeMode_ = mode;
    ranges_.clear();
    download(folder);
    EXPECT_EQ(readFile(folder / "model.gguf"), weights_);
    EXPECT_FALSE(std::filesystem::exists(folder / "model.gguf.part"));
    std::lock_guard lock(mutex_);
    EXPECT_NE(std::find(ranges_.begin(), ranges_.end(), "bytes=100000-"), ranges_.end());
  }
}

TEST_F(HubClientTest, RefusedDownloadsLeaveNoFileUnderItsNameAndNoMarker) {
  struct Case {
    const char* name;
    std::function<void(HubClientTest&, TempFolder&)> arrange;
    HubErrorCode expected;
  };
  const std::vector<Case> cases = {
      {"wrong hash", [](HubClientTest& t, TempFolder&) { t.corrupt_ = true; }, HubErrorCode::hashMismatch},
      {"longer body", [](HubClientTest& t, TempFolder&) { t.extra_ = "more"; }, HubErrorCode::sizeMismatch},
      {"wrong Content-Range",
       [](HubClientTest& t, TempFolder& f) {
         t.rangeMode_ = RangeMode::wrongStart;
         writeFileAtomically(f / "model.gguf.part", t.weights_.substr(0, 1000));
       },
       HubErrorCode::badRange},
      {"401", [](HubClientTest& t, TempFolder&) { t.fileStatus_ = 401; }, HubErrorCode::authorizationRequired},
      {"403 listing", [](HubClientTest& t, TempFolder&) { t.listingStatus_ = 403; }, HubErrorCode::authorizationRequired},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    corrupt_ = false;
    extra_.clear();
    rangeMode_ = RangeMode::honour;
    fileStatus_ = 200;
    listingStatus_ = 200;
    c.arrange(*this, folder);
    EXPECT_EQ(errorOf<HubError>(folder), c.expected) << c.name;
    EXPECT_FALSE(std::filesystem::exists(folder / "model.gguf")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(folder / ".revision")) << c.name;
    EXPECT_FALSE(isVerifiedModelFolder(folder.path())) << c.name;
  }
}

TEST_F(HubClientTest, PinnedFilesAreCheckedAgainstTheirPinsAndEveryDigestIsRecorded) {
  // Both pinned: the LFS file by the digest the listing also names, the small git file by a digest
  // the listing does not carry.
  const std::vector<HubFilePin> pins = {{"model.gguf", weights_.size(), Sha256::hex(weights_)},
                                        {"config.json", config_.size(), Sha256::hex(config_)}};
  TempFolder folder;
  download(folder, {}, pins, commit);
  EXPECT_EQ(readFile(folder / ".revision"), commit);
  auto manifest = readModelManifest(folder.path());
  ASSERT_TRUE(manifest);
  for (const auto& file : manifest->files) {
    ASSERT_TRUE(file.sha256) << file.path;
    EXPECT_EQ(*file.sha256, Sha256::hex(contentOf(file.path))) << file.path;
  }

  struct Case {
    const char* name;
    std::vector<HubFilePin> pins;
    HubErrorCode expected;
    bool fetchesBytes;
  };
  const std::string otherDigest(64, 'a');
  const std::vector<Case> cases = {
      {"other size", {{"model.gguf", weights_.size() + 1, std::nullopt}}, HubErrorCode::pinMismatch, false},
      {"other digest than the listing's", {{"model.gguf", std::nullopt, otherDigest}}, HubErrorCode::pinMismatch, false},
      {"not in the repository", {{"tokenizer.json", 10, std::nullopt}}, HubErrorCode::pinMismatch, false},
      // The listing gives no digest for a git file: the bytes are judged by the pin once they are in.
      {"git file unlike its pin", {{"config.json", std::nullopt, otherDigest}}, HubErrorCode::hashMismatch, true},
  };
  for (const auto& c : cases) {
    TempFolder fresh;
    bytesServed_ = 0;
    try {
      download(fresh, {}, c.pins);
      ADD_FAILURE() << c.name;
    } catch (const HubError& e) {
      EXPECT_EQ(e.code(), c.expected) << c.name;
    }
    EXPECT_EQ(bytesServed_.load() > 0, c.fetchesBytes) << c.name;
    EXPECT_FALSE(isVerifiedModelFolder(fresh.path())) << c.name;
    if (c.fetchesBytes) {
      EXPECT_FALSE(std::filesystem::exists(fresh / "config.json")) << c.name;
    }
  }
}

TEST_F(HubClientTest, ACommitMustResolveToItselfAndKeepsTheDigestsFirstRecorded) {
  TempFolder folder;
  listingCommit_ = std::string(40, 'f');
  try {
    download(folder, {}, {}, commit);
    ADD_FAILURE() << "another commit was taken";
  } catch (const HubError& e) {
    EXPECT_EQ(e.code(), HubErrorCode::invalidListing);
  }
  EXPECT_TRUE(filesIn(folder).empty());

  // Nothing pinned: the first download records what came, and the same commit may not change later.
  listingCommit_ = commit;
  download(folder, {}, {}, commit);
  ASSERT_TRUE(isVerifiedModelFolder(folder.path(), ModelFolderCheck::fullHash));
  weights_[10] ^= 1;  // the hub now lists other bytes under the same commit
  try {
    download(folder, {}, {}, commit);
    ADD_FAILURE() << "a changed file was taken";
  } catch (const HubError& e) {
    EXPECT_EQ(e.code(), HubErrorCode::pinMismatch);
  }
}

// An older download listed a small git file by its object id alone. Its copy, damaged at its size, is
// not kept on the listing's word: a file whose digest nothing recorded is fetched again, and its
// digest recorded from then on.
TEST_F(HubClientTest, AFileListedWithoutADigestIsFetchedAgainAndItsDigestRecorded) {
  TempFolder folder;
  download(folder, {}, {}, commit);
  auto manifest = readModelManifest(folder.path());
  ASSERT_TRUE(manifest);
  for (auto& file : manifest->files)
    if (file.path == "config.json") file.sha256.reset();
  writeModelManifest(folder.path(), *manifest);
  std::string damaged = config_;
  damaged[2] ^= 1;
  writeFileAtomically(folder / "config.json", damaged);

  download(folder, {}, {}, commit);
  EXPECT_EQ(readFile(folder / "config.json"), config_);
  manifest = readModelManifest(folder.path());
  ASSERT_TRUE(manifest);
  for (const auto& file : manifest->files) EXPECT_EQ(file.sha256, Sha256::hex(contentOf(file.path))) << file.path;
}

TEST_F(HubClientTest, AFileNeedsRoomForItselfAndTheMarginBeforeItStarts) {
  TempFolder folder;
  hubConfiguration_.freeSpaceMargin = std::uint64_t(1) << 62;
  try {
    download(folder);
    ADD_FAILURE() << "no error";
  } catch (const HubError& e) {
    EXPECT_EQ(e.code(), HubErrorCode::insufficientStorage);
    EXPECT_NE(std::string(e.what()).find("MB needed"), std::string::npos) << e.what();
  }
  EXPECT_EQ(bytesServed_.load(), 0u);
  EXPECT_FALSE(isVerifiedModelFolder(folder.path()));
}

TEST_F(HubClientTest, ServerErrorsReachTheCallerWithTheirStatus) {
  TempFolder folder;
  fileStatus_ = 500;
  try {
    download(folder);
    FAIL() << "no error";
  } catch (const UrlError& e) {
    EXPECT_EQ(e.httpStatus(), 500);
  }
}

TEST_F(HubClientTest, UnsafeFileNamesAreRefusedBeforeAnythingIsWritten) {
  for (const std::string& name : std::vector<std::string>{"/etc/passwd.json", "../escape.json", "a/../../escape.json", "a\\b.json",
                           std::string("a\0b.json", 8), "a//b.json", "./a.json", ".murmory-manifest.json",
                           "config.json.part"}) {
    listingNames_ = {"config.json", name};
    TempFolder folder;
    EXPECT_EQ(errorOf<HubError>(folder), HubErrorCode::invalidFileName) << name;
    EXPECT_TRUE(filesIn(folder).empty()) << name;
  }
}

TEST_F(HubClientTest, AStalledDownloadTimesOutAndACancelledOneKeepsItsPart) {
  stallAfter_ = 65536;
  {
    TempFolder folder;
    auto http = std::make_shared<HttpClient>([] {
      HttpClientConfiguration c;
      c.idleTimeout = 1.0;  // long enough that a loaded machine still delivers the first part
      return c;
    }());
    HubClient hub(http, hubConfiguration_);
    try {
      runCoroutine(context_, hub.download("org/model", "main", {"*.gguf"}, folder.path()));
      FAIL() << "no error";
    } catch (const HubError& e) {
      // The host's silence, as it is: not the user's network.
      EXPECT_EQ(e.code(), HubErrorCode::noAnswer);
      EXPECT_STREQ(e.what(), "The model host sent nothing for 1 s after 0.1 of 0.3 MB.");
    }
    EXPECT_EQ(std::filesystem::file_size(folder / "model.gguf.part"), 65536u);
  }
  stalled_ = false;
  TempFolder folder;
  // The stall must end by the cancel, never by the idle limit, however slowly a busy machine
  // writes the part.
  auto patient = std::make_shared<HttpClient>([] {
    HttpClientConfiguration c;
    c.idleTimeout = 60;
    return c;
  }());
  HubClient hub(patient, hubConfiguration_);
  asio::cancellation_signal signal;
  asio::steady_timer poll(context_);
  std::future<void> future;
  std::function<void(std::error_code)> watch = [&](std::error_code) {
    // Cancels once the server has stalled and all it sent is on disk; a download that ended on its
    // own is left to the checks below instead of being watched for ever.
    std::error_code ec;
    if (stalled_.load() && std::filesystem::file_size(folder / "model.gguf.part", ec) == 65536 && !ec) {
      signal.emit(asio::cancellation_type::terminal);
      return;
    }
    if (future.wait_for(0s) == std::future_status::ready) return;
    poll.expires_after(10ms);
    poll.async_wait(watch);
  };
  poll.expires_after(10ms);
  poll.async_wait(watch);
  future = asio::co_spawn(context_, hub.download("org/model", "main", {"*.gguf"}, folder.path()),
                          asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  expectCancelled(future);
  EXPECT_EQ(std::filesystem::file_size(folder / "model.gguf.part"), 65536u);
  EXPECT_FALSE(std::filesystem::exists(folder / ".revision"));
  // The next attempt resumes from there.
  gate_.open();
  stallAfter_ = 0;
  runCoroutine(context_, hub.download("org/model", "main", {"*.gguf"}, folder.path()));
  EXPECT_EQ(readFile(folder / "model.gguf"), weights_);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(ranges_.back(), "bytes=65536-");
}

// A cancel that lands between two reads of a file, not during one, still ends the download as
// cancelled, keeping what arrived.
TEST_F(HubClientTest, ACancelBetweenTwoReadsEndsItAsCancelled) {
  TempFolder folder;
  auto configuration = hubConfiguration_;
  configuration.progressInterval = 0;
  HubClient hub(http_, configuration);
  asio::cancellation_signal signal;
  auto cancelOnFirstBytes = [&](HubProgress progress) {
    if (progress.completedBytes > 0) signal.emit(asio::cancellation_type::terminal);
  };
  auto future = asio::co_spawn(context_, hub.download("org/model", "main", {"*.gguf"}, folder.path(), cancelOnFirstBytes),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  expectCancelled(future);
  EXPECT_GT(std::filesystem::file_size(folder / "model.gguf.part"), 0u);
}

TEST_F(HubClientTest, AnUnreachableHubWithoutANetworkPathIsNotConnected) {
  auto monitor = std::make_shared<FakeNetworkMonitor>(NetworkStatus{false, false});
  auto http = std::make_shared<HttpClient>(HttpClientConfiguration::standard, monitor);
  int port;
  {
    LoopbackServer closed;
    closed.start();
    port = closed.port();
  }
  HubClientConfiguration configuration;
  configuration.endpoint = "http://127.0.0.1:" + std::to_string(port);
  HubClient hub(http, configuration);
  TempFolder folder;
  try {
    runCoroutine(context_, hub.download("org/model", "main", {}, folder.path()));
    FAIL() << "no error";
  } catch (const HubError& e) {
    EXPECT_EQ(e.code(), HubErrorCode::notConnected);
  }
}

TEST(HubNames, RepositoryIdsAndFileNames) {
  EXPECT_TRUE(isValidHubRepositoryId("LiquidAI/LFM2.5-1.2B-Instruct-GGUF"));
  EXPECT_TRUE(isValidHubRepositoryId("gpt2"));
  for (const char* bad : {"", "a/b/c", "../x", "a/..", "a b/c", "/a", "a/"}) {
    EXPECT_FALSE(isValidHubRepositoryId(bad)) << bad;
  }
  EXPECT_TRUE(isSafeRelativeFileName("onnx/model.onnx"));
  EXPECT_TRUE(isSafeRelativeFileName(".gitattributes"));
  EXPECT_FALSE(isSafeRelativeFileName("a/"));
}

}  // namespace
