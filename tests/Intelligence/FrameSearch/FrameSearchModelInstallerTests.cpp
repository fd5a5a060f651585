#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>

#include "Intelligence/FrameSearch/FrameSearchModelInstaller.h"
#include "Platform/FileUtil.h"
#include "Platform/Runtime/ModelFolderVerification.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/ScriptedHttpHost.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::ScriptedHttpHost;
using Reply = ScriptedHttpHost::Reply;
using Request = ScriptedHttpHost::Request;
using State = FrameSearchModelState;
using DownloadError = FrameSearchModelDownloadError;
using Installer = FrameSearchModelInstaller;

std::string content(std::size_t size, int seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 31 + i / 7 + seed * 17) % 251);
  return text;
}

std::string readText(const fs::path& path) { return platform::readFile(path); }

void writeText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> result;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) result.insert(entry.path().filename().string());
  return result;
}

// Records every state a download reports, from any thread.
struct StateLog {
  std::function<void(State)> sink() {
    return [this](State state) {
      std::lock_guard lock(mutex);
      states.push_back(std::move(state));
    };
  }
  std::vector<State> all() {
    std::lock_guard lock(mutex);
    return states;
  }
  std::mutex mutex;
  std::vector<State> states;
};

class FrameSearchModelInstallerTest : public ::testing::Test {
 protected:
  FrameSearchModelInstallerTest() {
    contents["a.gguf"] = std::make_shared<const std::string>(content(300'000, 1));
    contents["b.gguf"] = std::make_shared<const std::string>(content(40'000, 2));
  }
  ~FrameSearchModelInstallerTest() override { pool.join(); }

  FrameSearchModelCatalog catalogFor(std::vector<std::string> bases) const {
    FrameSearchModelCatalog catalog;
    catalog.version = "tiny-v1";
    catalog.baseURLs = std::move(bases);
    catalog.dimension = 16;
    catalog.repository = "test/tiny";
    catalog.revision = "0123";
    for (const auto& name : {"a.gguf", "b.gguf"}) {
      const auto& bytes = *contents.at(name);
      catalog.files.push_back({name, static_cast<std::int64_t>(bytes.size()), platform::Sha256::hex(bytes)});
    }
    return catalog.validated();
  }
  std::int64_t total() const { return static_cast<std::int64_t>(contents.at("a.gguf")->size() + contents.at("b.gguf")->size()); }

  // A host that serves the two files like a static host, unless `override` answers first.
  std::unique_ptr<ScriptedHttpHost> host(std::function<std::optional<Reply>(const Request&)> override = {}) {
    return std::make_unique<ScriptedHttpHost>([this, override](const Request& request) {
      if (override) {
        if (auto reply = override(request)) return *reply;
      }
      const auto name = request.path.substr(request.path.rfind('/') + 1);
      const auto found = contents.find(name);
      if (found == contents.end()) return ScriptedHttpHost::answer(404);
      return ScriptedHttpHost::serve(found->second, request);
    });
  }

  std::shared_ptr<Installer> make(FrameSearchModelCatalog catalog, std::function<void(Installer::Dependencies&)> tweak = {}) {
    Installer::Dependencies dependencies;
    dependencies.catalog = std::move(catalog);
    dependencies.root = root;
    dependencies.dataFolder = dataFolder;
    dependencies.http = http;
    dependencies.availableCapacity = [](const fs::path&) { return std::optional<std::int64_t>(); };
    dependencies.retryDelay = std::chrono::milliseconds(1);
    if (tweak) tweak(dependencies);
    return Installer::create(pool.get_executor(), std::move(dependencies));
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> operation) {
    return asio::co_spawn(pool, std::move(operation), asio::use_future);
  }
  template <class T>
  T run(asio::awaitable<T> operation) {
    return start(std::move(operation)).get();
  }
  // The download's error (it must fail).
  DownloadError failure(std::future<void> running) {
    try {
      running.get();
    } catch (const DownloadError& error) {
      return error;
    }
    ADD_FAILURE() << "the download did not fail";
    return DownloadError::cancelled();
  }
  DownloadError downloadFailure(const std::shared_ptr<Installer>& installer, StateLog* log = nullptr,
                                bool allowsExpensive = false) {
    return failure(start(installer->download(allowsExpensive, log ? log->sink() : nullptr)));
  }

  fs::path staged(const std::string& name) const { return root / ".partial" / "tiny-v1" / name; }

  testing::TempFolder folder;
  fs::path dataFolder = folder / "data";
  fs::path root = dataFolder / "Murmory" / "Models" / "frame-search";
  std::map<std::string, std::shared_ptr<const std::string>> contents;
  asio::thread_pool pool{2};
  std::shared_ptr<platform::HttpClient> http = std::make_shared<platform::HttpClient>();
};

// MARK: Whole downloads

TEST_F(FrameSearchModelInstallerTest, DownloadsChecksAndInstallsEveryFile) {
  auto server = host();
  auto installer = make(catalogFor({server->base()}));
  testing::LogCapture logs;
  EXPECT_EQ(run(installer->state()), State::notInstalled(total()));
  StateLog states;
  run(installer->download(false, states.sink()));

  EXPECT_EQ(run(installer->state()), State::installed(total()));
  const fs::path installed = root / "tiny-v1";
  EXPECT_EQ(installer->installedDirectory(), installed);
  EXPECT_EQ(installer->verifiedDirectory(), installed);
  EXPECT_EQ(readText(installed / "a.gguf"), *contents["a.gguf"]);
  EXPECT_EQ(readText(installed / "b.gguf"), *contents["b.gguf"]);
  EXPECT_FALSE(fs::exists(installed / ".download-state.json"));
  EXPECT_EQ(Installer::InstalledMarker::decode(readText(installed / ".installed.json")),
            (Installer::InstalledMarker{"tiny-v1", total(), {"a.gguf", "b.gguf"}}));
  EXPECT_TRUE(platform::isVerifiedModelFolder(installed, platform::ModelFolderCheck::fullHash));
  EXPECT_EQ(names(root), (std::set<std::string>{"tiny-v1", "CACHEDIR.TAG"}));

  const auto reported = states.all();
  ASSERT_GE(reported.size(), 3u);
  EXPECT_EQ(reported.front(), State::downloading(0, total()));
  EXPECT_EQ(reported.back(), State::installed(total()));
  for (std::size_t i = 1; i + 1 < reported.size(); ++i) {
    EXPECT_EQ(reported[i].kind, State::Kind::downloading);
    EXPECT_GT(reported[i].receivedBytes * 100 / total(), reported[i - 1].receivedBytes * 100 / total());
  }
  for (const auto& request : server->requests()) {
    EXPECT_EQ(request.header("Accept-Encoding"), "identity");
    EXPECT_EQ(request.header("Range"), std::nullopt);
  }
  EXPECT_TRUE(logs.contains("FrameSearch", "Model download: starting with 0 of 340000 bytes already here"));
  EXPECT_EQ(logs.countStartingWith("FrameSearch", "Model download: installed 340000 bytes in "), 1u);

  // Installed: a second download only says so.
  StateLog again;
  run(installer->download(false, again.sink()));
  EXPECT_EQ(again.all(), std::vector<State>{State::installed(total())});
  EXPECT_EQ(server->requestCount(), 2u);
}

TEST_F(FrameSearchModelInstallerTest, ACatalogWithoutFilesIsUnavailableAndDownloadsNothing) {
  auto catalog = catalogFor({"https://models.example/"});
  catalog.files.clear();
  auto installer = make(catalog);
  EXPECT_EQ(run(installer->state()), State::unavailable());
  StateLog states;
  const auto error = downloadFailure(installer, &states);
  EXPECT_EQ(error, DownloadError::installFailed("no model to download in this build"));
  EXPECT_TRUE(states.all().empty());
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(FrameSearchModelInstallerTest, AfterARestartAHalfFileIsPausedAndResumes) {
  const auto& a = *contents["a.gguf"];
  writeText(staged("a.gguf"), a.substr(0, 150'000));
  auto server = host();
  auto installer = make(catalogFor({server->base()}));
  EXPECT_EQ(run(installer->state()), State::paused(150'000, total(), FrameModelDownloadPause::interrupted));
  StateLog states;
  run(installer->download(false, states.sink()));
  EXPECT_EQ(states.all().front(), State::downloading(150'000, total()));
  EXPECT_EQ(readText(root / "tiny-v1" / "a.gguf"), a);
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=150000-");
}

TEST_F(FrameSearchModelInstallerTest, AResumeSendsIfRangeOnlyWithAStrongTagFromTheSameHost) {
  auto server = host();
  struct Case {
    std::optional<std::string> etag;
    std::optional<std::string> etagHost;
    std::optional<std::string> ifRange;
  };
  const Case cases[] = {
      {"\"model-v1\"", "127.0.0.1", "\"model-v1\""},
      {"W/\"model-v1\"", "127.0.0.1", std::nullopt},
      {"\"model-v1\"", "mirror.example", std::nullopt},
      {"\"model-v1\"", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    writeText(staged("a.gguf"), contents["a.gguf"]->substr(0, 100'000));
    Installer::DownloadJournal journal{"tiny-v1", {{"a.gguf", {c.etag, c.etagHost, false}}}};
    writeText(staged(".download-state.json"), journal.encode());
    const auto before = server->requestCount();
    run(make(catalogFor({server->base()}))->download(false, nullptr));
    const auto request = server->requests().at(before);
    EXPECT_EQ(request.header("Range"), "bytes=100000-");
    EXPECT_EQ(request.header("If-Range"), c.ifRange) << c.etag.value_or("-") << " " << c.etagHost.value_or("-");
  }
}

TEST_F(FrameSearchModelInstallerTest, AFileTheJournalMarksVerifiedIsKeptUnreadButNeverLoaded) {
  writeText(staged("a.gguf"), std::string(300'000, 'x'));  // the right size: its bytes are not read
  Installer::DownloadJournal journal{"tiny-v1", {{"a.gguf", {std::nullopt, std::nullopt, true}}}};
  writeText(staged(".download-state.json"), journal.encode());
  auto server = host();
  auto installer = make(catalogFor({server->base()}));
  run(installer->download(false, nullptr));
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/b.gguf");
  // Installed by its sizes, but its digest keeps it from the model runtime.
  EXPECT_EQ(installer->installedDirectory(), root / "tiny-v1");
  EXPECT_EQ(installer->verifiedDirectory(), std::nullopt);
}

TEST_F(FrameSearchModelInstallerTest, AnUnusableResumeStartsTheFileOverOnceOnTheSameHost) {
  writeText(staged("a.gguf"), contents["a.gguf"]->substr(0, 1000));
  auto refuseRanges = host([](const Request& request) -> std::optional<Reply> {
    if (request.header("Range")) return ScriptedHttpHost::answer(416);
    return std::nullopt;
  });
  testing::LogCapture logs;
  run(make(catalogFor({refuseRanges->base()}))->download(false, nullptr));
  EXPECT_EQ(readText(root / "tiny-v1" / "a.gguf"), *contents["a.gguf"]);
  EXPECT_TRUE(logs.contains("FrameSearch", "Model download: file 1/2 can't resume (HTTP 416), starting it over"));

  // Always refused: one start-over, then each try fails, and the last failure is the download's.
  fs::remove_all(root);
  writeText(staged("a.gguf"), contents["a.gguf"]->substr(0, 1000));
  auto always416 = host([](const Request&) -> std::optional<Reply> { return ScriptedHttpHost::answer(416); });
  auto installer = make(catalogFor({always416->base()}));
  EXPECT_EQ(downloadFailure(installer), DownloadError::server(416, "a.gguf"));
  EXPECT_EQ(always416->requestCount(), 3u);
  EXPECT_EQ(run(installer->state()).kind, State::Kind::failed);
}

TEST_F(FrameSearchModelInstallerTest, AWholeFileAnsweringAResumeReplacesThePartialFile) {
  writeText(staged("a.gguf"), "not the start of the file");
  auto ignoresRanges = host([this](const Request& request) -> std::optional<Reply> {
    Reply reply;
    reply.sharedBody = contents[request.path.substr(1)];
    return reply;
  });
  run(make(catalogFor({ignoresRanges->base()}))->download(false, nullptr));
  EXPECT_EQ(readText(root / "tiny-v1" / "a.gguf"), *contents["a.gguf"]);
}

TEST_F(FrameSearchModelInstallerTest, DamagedBodiesAreFetchedOnceMoreThenRefused) {
  struct Case {
    const char* what;
    std::function<Reply(const std::string&)> reply;
    DownloadError error;
  };
  const Case cases[] = {
      {"gzip", [](const std::string& body) {
         return ScriptedHttpHost::answer(200, {{"Content-Encoding", "gzip"}}, body.substr(0, 1000));
       }, DownloadError::sizeMismatch("a.gguf")},
      {"other bytes", [](const std::string& body) {
         std::string other = body;
         other[5] ^= 1;
         return ScriptedHttpHost::answer(200, {}, other);
       }, DownloadError::checksumMismatch("a.gguf")},
      {"one byte long", [](const std::string& body) {
         Reply reply = ScriptedHttpHost::answer(200, {}, body + "!");
         reply.declareLength = false;
         return reply;
       }, DownloadError::sizeMismatch("a.gguf")},
      {"short", [](const std::string& body) {
         Reply reply = ScriptedHttpHost::answer(200, {}, body);
         reply.declareLength = false;
         reply.sendBytes = body.size() - 10;
         return reply;
       }, DownloadError::sizeMismatch("a.gguf")},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    auto server = host([&](const Request& request) -> std::optional<Reply> {
      if (request.path == "/a.gguf") return c.reply(*contents["a.gguf"]);
      return std::nullopt;
    });
    auto installer = make(catalogFor({server->base()}));
    EXPECT_EQ(downloadFailure(installer), c.error) << c.what;
    EXPECT_EQ(server->requestCount(), 2u) << c.what;
    const auto state = run(installer->state());
    EXPECT_EQ(state.kind, State::Kind::failed) << c.what;
    EXPECT_EQ(state.message, "The download was damaged. Try again.");
    EXPECT_FALSE(fs::exists(staged("a.gguf"))) << c.what;
  }
}

TEST_F(FrameSearchModelInstallerTest, AFailingServerIsTriedTwicePerHostInOrder) {
  std::mutex mutex;
  std::vector<std::string> order;
  auto failing = [&](std::string name) {
    return host([&, name](const Request&) -> std::optional<Reply> {
      std::lock_guard lock(mutex);
      order.push_back(name);
      return ScriptedHttpHost::answer(500);
    });
  };
  auto a = failing("A");
  auto b = failing("B");
  testing::LogCapture logs;
  auto installer = make(catalogFor({a->base(), b->base()}));
  EXPECT_EQ(downloadFailure(installer), DownloadError::server(500, "a.gguf"));
  EXPECT_EQ(order, (std::vector<std::string>{"A", "A", "B", "B"}));
  EXPECT_EQ(logs.countStartingWith("FrameSearch", "Model download: file 1/2 try "), 3u);
  EXPECT_EQ(logs.countStartingWith("FrameSearch", "Model download: file 1/2 failed on every try ("), 1u);
  EXPECT_TRUE(logs.contains("FrameSearch", "Model download: stopped (server 500)"));

  // A later host that answers saves the download, after two tries of each file at the first.
  auto good = host();
  order.clear();
  run(make(catalogFor({a->base(), good->base()}))->download(false, nullptr));
  EXPECT_EQ(order, (std::vector<std::string>{"A", "A", "A", "A"}));
  EXPECT_EQ(good->requestCount(), 2u);
}

TEST_F(FrameSearchModelInstallerTest, WithoutANetworkTheDownloadPausesOffline) {
  auto monitor = std::make_shared<platform::FakeNetworkMonitor>(platform::NetworkStatus{false, false});
  auto closed = host();
  const std::string base = closed->base();
  closed.reset();
  auto installer = make(catalogFor({base}), [&](Installer::Dependencies& d) {
    d.http = std::make_shared<platform::HttpClient>(platform::HttpClientConfiguration::standard, monitor);
    d.network = monitor;
  });
  StateLog states;
  const auto error = downloadFailure(installer, &states);
  EXPECT_EQ(error, DownloadError::offline());
  EXPECT_STREQ(error.what(), "You're offline. Try again when you're connected.");
  EXPECT_EQ(states.all().back(), State::paused(0, total(), FrameModelDownloadPause::offline));
  EXPECT_EQ(run(installer->state()), State::paused(0, total(), FrameModelDownloadPause::offline));
}

TEST_F(FrameSearchModelInstallerTest, AMeteredPathStopsTheDownloadUnlessAllowed) {
  auto monitor = std::make_shared<platform::FakeNetworkMonitor>();
  std::atomic<bool> turnMetered{true};
  auto server = host([&](const Request&) -> std::optional<Reply> {
    Reply reply;
    reply.sharedBody = contents["a.gguf"];
    reply.pauseAfter = 100'000;
    reply.atPause = [&] {
      if (turnMetered) monitor->setStatus({true, true});
    };
    return reply;
  });
  auto makeMetered = [&] {
    return make(catalogFor({server->base()}), [&](Installer::Dependencies& d) { d.network = monitor; });
  };
  auto installer = makeMetered();
  EXPECT_EQ(downloadFailure(installer), DownloadError::meteredNetwork());
  EXPECT_EQ(run(installer->state()).pause, FrameModelDownloadPause::meteredNetwork);
  EXPECT_EQ(run(installer->state()).kind, State::Kind::paused);

  // Still metered: the next try is refused before anything is sent.
  const auto sent = server->requestCount();
  EXPECT_EQ(downloadFailure(makeMetered()), DownloadError::meteredNetwork());
  EXPECT_EQ(server->requestCount(), sent);

  // Allowed: it resumes on the metered path.
  turnMetered = false;
  auto contentsServer = host();
  auto allowed = make(catalogFor({contentsServer->base()}), [&](Installer::Dependencies& d) { d.network = monitor; });
  run(allowed->download(true, nullptr));
  EXPECT_EQ(run(allowed->state()), State::installed(total()));
}

// A static host of `files` whose first answer for a.gguf stops part-way until released.
struct HeldHost {
  explicit HeldHost(std::map<std::string, std::shared_ptr<const std::string>> files) {
    auto releasedFuture = released.get_future().share();
    server = std::make_unique<ScriptedHttpHost>([this, files, releasedFuture](const Request& request) {
      Reply reply = ScriptedHttpHost::serve(files.at(request.path.substr(1)), request);
      if (request.path != "/a.gguf" || pausedOnce) return reply;
      reply.pauseAfter = 100'000;
      reply.atPause = [this, releasedFuture] {
        if (!pausedOnce.exchange(true)) paused.set_value();
        releasedFuture.wait_for(std::chrono::seconds(30));
      };
      return reply;
    });
  }
  ~HeldHost() {
    release();
    server->stop();
  }
  void release() {
    if (!releasedOnce.exchange(true)) released.set_value();
  }
  void waitPaused() { paused.get_future().wait(); }
  std::promise<void> paused;
  std::promise<void> released;
  std::atomic<bool> pausedOnce{false};
  std::atomic<bool> releasedOnce{false};
  std::unique_ptr<ScriptedHttpHost> server;
};

TEST_F(FrameSearchModelInstallerTest, ACancelInTransferPausesAndALaterDownloadResumes) {
  HeldHost held(contents);
  auto installer = make(catalogFor({held.server->base()}));
  StateLog states;
  auto running = start(installer->download(false, states.sink()));
  held.waitPaused();
  ASSERT_TRUE(eventually([&] { return Installer::fileSize(staged("a.gguf")).value_or(0) > 0; }));
  installer->cancel();
  EXPECT_EQ(failure(std::move(running)), DownloadError::cancelled());
  held.release();
  const auto state = run(installer->state());
  EXPECT_EQ(state.kind, State::Kind::paused);
  EXPECT_EQ(state.pause, FrameModelDownloadPause::cancelled);
  EXPECT_GT(state.receivedBytes, 0);
  EXPECT_EQ(states.all().back(), state);

  // The earlier cancel does not touch a download started after it.
  run(installer->download(false, nullptr));
  EXPECT_EQ(run(installer->state()), State::installed(total()));
  const auto requests = held.server->requests();
  EXPECT_TRUE(requests.at(1).header("Range").has_value());
}

TEST_F(FrameSearchModelInstallerTest, ACancelCutsThePauseBetweenTriesShort) {
  std::promise<void> asked;
  std::atomic<bool> once{false};
  auto failing = host([&](const Request&) -> std::optional<Reply> {
    if (!once.exchange(true)) asked.set_value();
    return ScriptedHttpHost::answer(503);
  });
  auto installer = make(catalogFor({failing->base()}),
                        [](Installer::Dependencies& d) { d.retryDelay = std::chrono::hours(1); });
  auto running = start(installer->download(false, nullptr));
  asked.get_future().wait();
  EXPECT_TRUE(eventually([&] { return failing->requestCount() == 1; }));
  installer->cancel();
  EXPECT_EQ(failure(std::move(running)), DownloadError::cancelled());
  EXPECT_EQ(failing->requestCount(), 1u);
}

TEST_F(FrameSearchModelInstallerTest, DownloadsTakeTurnsAndTheSecondFindsTheModelInstalled) {
  HeldHost held(contents);
  auto installer = make(catalogFor({held.server->base()}));
  StateLog first;
  StateLog second;
  auto one = start(installer->download(false, first.sink()));
  held.waitPaused();
  auto two = start(installer->download(false, second.sink()));
  held.release();
  one.get();
  two.get();
  EXPECT_EQ(second.all(), std::vector<State>{State::installed(total())});
  EXPECT_EQ(held.server->requestCount(), 2u);
}

TEST_F(FrameSearchModelInstallerTest, ACancelStopsADownloadWaitingForItsTurn) {
  HeldHost held(contents);
  auto installer = make(catalogFor({held.server->base()}));
  auto one = start(installer->download(false, nullptr));
  held.waitPaused();
  StateLog waiting;
  auto two = start(installer->download(false, waiting.sink()));
  installer->cancel();
  EXPECT_EQ(failure(std::move(one)), DownloadError::cancelled());
  EXPECT_EQ(failure(std::move(two)), DownloadError::cancelled());
  EXPECT_EQ(waiting.all().back().pause, FrameModelDownloadPause::cancelled);
  EXPECT_EQ(held.server->requestCount(), 1u);
}

TEST_F(FrameSearchModelInstallerTest, ARemovalDuringATransferDeletesTheModelAndRecordsNothing) {
  HeldHost held(contents);
  auto installer = make(catalogFor({held.server->base()}));
  testing::LogCapture logs;
  auto running = start(installer->download(false, nullptr));
  held.waitPaused();
  run(installer->remove());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(failure(std::move(running)), DownloadError::cancelled());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(run(installer->state()), State::notInstalled(total()));
  EXPECT_TRUE(logs.contains("FrameSearch", "Model download: removed the model folder"));

  // Nothing there: a quiet success.
  logs.clear();
  run(installer->remove());
  EXPECT_FALSE(logs.contains("FrameSearch", "Model download: removed the model folder"));
}

TEST_F(FrameSearchModelInstallerTest, AFullDiskIsInsufficientSpaceNeverAHalfInstall) {
  auto server = host();
  std::atomic<std::int64_t> written{0};
  auto installer = make(catalogFor({server->base()}), [&](Installer::Dependencies& d) {
    d.availableCapacity = [](const fs::path&) { return std::optional<std::int64_t>(123); };
    d.writer = [&written](int fd, const void* data, std::size_t size) -> ssize_t {
      if (written + static_cast<std::int64_t>(size) > 200'000) {
        errno = ENOSPC;
        return -1;
      }
      written += static_cast<std::int64_t>(size);
      return ::write(fd, data, size);
    };
  });
  // The free-space rule is passed by a capacity the function does not know...
  auto unknownFirst = make(catalogFor({server->base()}), [&](Installer::Dependencies& d) {
    d.writer = [](int, const void*, std::size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    };
  });
  const auto error = downloadFailure(unknownFirst);
  EXPECT_EQ(error.code(), DownloadError::Code::insufficientSpace);
  EXPECT_EQ(error.neededBytes(), total() + Installer::freeSpaceMargin);
  EXPECT_EQ(error.availableBytes(), 0);
  EXPECT_EQ(installer->installedDirectory(), std::nullopt);
  EXPECT_FALSE(fs::exists(root / "tiny-v1"));
  // ...and a known one too small refuses before anything is sent.
  const auto refused = downloadFailure(installer);
  EXPECT_EQ(refused, DownloadError::insufficientSpace(total() + Installer::freeSpaceMargin, 123));
  EXPECT_EQ(run(installer->state()).message, refused.what());
}

// MARK: Links planted around the model

TEST_F(FrameSearchModelInstallerTest, PlantedLinksNeverLeadOutsideTheRoot) {
  auto server = host();
  const fs::path victims = folder / "victims";
  writeText(victims / "notes.txt", "the user's notes");
  auto victimsUnchanged = [&] {
    return names(victims) == std::set<std::string>{"notes.txt"} && readText(victims / "notes.txt") == "the user's notes";
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool installs;  // the link lies at or inside the staging folders, which are ours to clear
  };
  const Case cases[] = {
      {"Models is a link", [&] {
         fs::create_directories(dataFolder / "Murmory");
         fs::create_directory_symlink(victims, dataFolder / "Murmory" / "Models");
       }, false},
      {"the root is a link", [&] {
         fs::create_directories(root.parent_path());
         fs::create_directory_symlink(victims, root);
       }, false},
      {".partial is a link", [&] {
         fs::create_directories(root);
         fs::create_directory_symlink(victims, root / ".partial");
       }, true},
      {".partial is a file", [&] {
         fs::create_directories(root);
         writeText(root / ".partial", "planted");
       }, true},
      {"the staging folder is a link", [&] {
         fs::create_directories(root / ".partial");
         fs::create_directory_symlink(victims, root / ".partial" / "tiny-v1");
       }, true},
      {"the staging folder is a link to a file", [&] {
         fs::create_directories(root / ".partial");
         fs::create_symlink(victims / "notes.txt", root / ".partial" / "tiny-v1");
       }, true},
      {"the staging folder is a dangling link", [&] {
         fs::create_directories(root / ".partial");
         fs::create_directory_symlink(folder / "nowhere", root / ".partial" / "tiny-v1");
       }, true},
      {"the staging folder is a file", [&] {
         fs::create_directories(root / ".partial");
         writeText(root / ".partial" / "tiny-v1", "planted");
       }, true},
      {"a staging file is a link", [&] {
         fs::create_directories(staged("a.gguf").parent_path());
         fs::create_symlink(victims / "notes.txt", staged("a.gguf"));
       }, true},
      {"a staging file is a link to a folder", [&] {
         fs::create_directories(staged("b.gguf").parent_path());
         fs::create_directory_symlink(victims, staged("b.gguf"));
       }, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(dataFolder);
    c.plant();
    auto installer = make(catalogFor({server->base()}));
    if (c.installs) {
      run(installer->download(false, nullptr));
      EXPECT_EQ(installer->verifiedDirectory(), root / "tiny-v1") << c.what;
      EXPECT_FALSE(fs::is_symlink(root / "tiny-v1" / "a.gguf")) << c.what;
      EXPECT_FALSE(fs::is_symlink(root / "tiny-v1" / "b.gguf")) << c.what;
    } else {
      EXPECT_EQ(downloadFailure(installer).code(), DownloadError::Code::installFailed) << c.what;
    }
    EXPECT_TRUE(victimsUnchanged()) << c.what;
    EXPECT_FALSE(fs::exists(folder / "nowhere")) << c.what;  // a link's target is never made
    std::error_code ec;
    fs::remove(dataFolder / "Murmory" / "Models", ec);  // a link only; a folder is kept
    if (fs::is_symlink(root)) {
      run(installer->remove());  // the link goes, not what it names
      EXPECT_FALSE(fs::exists(fs::symlink_status(root))) << c.what;
    }
    EXPECT_TRUE(victimsUnchanged()) << c.what;
  }

  // Links inside the tree are deleted as links by a removal.
  fs::remove_all(dataFolder);
  fs::create_directories(staged(""));
  fs::create_directory_symlink(victims, staged("folder-link"));
  fs::create_symlink(victims / "notes.txt", staged("file-link"));
  run(make(catalogFor({server->base()}))->remove());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(victimsUnchanged());

  // A removal through a linked folder above the root is refused.
  fs::remove_all(dataFolder);
  fs::create_directories(dataFolder / "Murmory");
  fs::create_directories(victims / "frame-search");
  fs::create_directory_symlink(victims, dataFolder / "Murmory" / "Models");
  EXPECT_THROW(run(make(catalogFor({server->base()}))->remove()), platform::FileError);
  EXPECT_TRUE(fs::is_directory(victims / "frame-search"));
}

// MARK: Folder, journal and marker

TEST_F(FrameSearchModelInstallerTest, JournalsThatCannotBeTrustedGiveAnEmptyOne) {
  auto installer = make(catalogFor({"https://models.example/"}));
  const Installer::DownloadJournal empty{"tiny-v1", {}};
  const std::string good = R"({"version":"tiny-v1","files":{"a.gguf":{"verified":true,"etag":"\"x\"","etagHost":"h"}}})";
  struct Case {
    std::string text;
    Installer::DownloadJournal expected;
  };
  const Case cases[] = {
      {good, {"tiny-v1", {{"a.gguf", {"\"x\"", "h", true}}}}},
      {R"({"version":"other","files":{}})", empty},
      {R"({"version":"tiny-v1","files":{"a.gguf":{"etag":"\"x\""}}})", empty},
      {R"({"files":{}})", empty},
      {"not json", empty},
      {R"({"version":"tiny-v1","files":{"a.gguf":{"verified":false,"etag":"\"a\u0001\"","etagHost":"h"}}})",
       {"tiny-v1", {{"a.gguf", {std::nullopt, std::nullopt, false}}}}},
      {R"({"version":"tiny-v1","files":{},"pad":")" + std::string(10 << 20, 'x') + "\"}", empty},
  };
  for (const auto& c : cases) {
    writeText(staged(".download-state.json"), c.text);
    EXPECT_EQ(installer->loadJournal(), c.expected) << c.text.substr(0, 80);
  }
  fs::remove(staged(".download-state.json"));
  EXPECT_EQ(installer->loadJournal(), empty);
  // No tag: no tag keys.
  installer->saveJournal({"tiny-v1", {{"a.gguf", {std::nullopt, std::nullopt, true}}}});
  EXPECT_EQ(readText(staged(".download-state.json")), R"({"files":{"a.gguf":{"verified":true}},"version":"tiny-v1"})");
}

TEST_F(FrameSearchModelInstallerTest, AnETagWithAControlCharacterIsNeverStored) {
  auto server = host([this](const Request& request) -> std::optional<Reply> {
    Reply reply = ScriptedHttpHost::serve(contents[request.path.substr(1)], request, "\"a\x01z\"");
    return reply;
  });
  writeText(staged("a.gguf"), contents["a.gguf"]->substr(0, 10));
  auto tagged = make(catalogFor({server->base()}));
  // Fail the second file so that the journal with a.gguf's entry stays behind.
  contents["b.gguf"] = std::make_shared<const std::string>("different");
  EXPECT_EQ(downloadFailure(tagged).code(), DownloadError::Code::sizeMismatch);
  const auto journal = tagged->loadJournal();
  ASSERT_TRUE(journal.files.count("a.gguf"));
  EXPECT_EQ(journal.files.at("a.gguf").etag, std::nullopt);
  EXPECT_TRUE(journal.files.at("a.gguf").verified);
}

TEST_F(FrameSearchModelInstallerTest, ACompleteInstallNeedsItsMarkerAndExactSizes) {
  auto catalog = catalogFor({"https://models.example/"});
  const fs::path installed = folder / "installed";
  auto lay = [&](Installer::InstalledMarker marker, std::int64_t shortBy) {
    fs::remove_all(installed);
    writeText(installed / "a.gguf", contents["a.gguf"]->substr(0, contents["a.gguf"]->size() - shortBy));
    writeText(installed / "b.gguf", *contents["b.gguf"]);
    writeText(installed / ".installed.json", marker.encode());
  };
  const Installer::InstalledMarker right{"tiny-v1", total(), {"a.gguf", "b.gguf"}};
  struct Case {
    const char* what;
    Installer::InstalledMarker marker;
    std::int64_t shortBy;
    bool installed;
  };
  const Case cases[] = {
      {"complete", right, 0, true},
      {"paths in another order", {"tiny-v1", total(), {"b.gguf", "a.gguf"}}, 0, false},
      {"total one byte off", {"tiny-v1", total() + 1, {"a.gguf", "b.gguf"}}, 0, false},
      {"other version", {"tiny-v2", total(), {"a.gguf", "b.gguf"}}, 0, false},
      {"a file one byte short", right, 1, false},
  };
  for (const auto& c : cases) {
    lay(c.marker, c.shortBy);
    EXPECT_EQ(Installer::completeInstall(catalog, installed).has_value(), c.installed) << c.what;
  }
  lay(right, 0);
  writeText(installed / "extra.txt", "unknown");
  EXPECT_TRUE(Installer::completeInstall(catalog, installed));
  fs::remove(installed / ".installed.json");
  EXPECT_FALSE(Installer::completeInstall(catalog, installed));
}

TEST_F(FrameSearchModelInstallerTest, PreparingAndInstallingLeaveOnlyTheCurrentVersion) {
  auto installer = make(catalogFor({"https://models.example/"}));
  writeText(root / ".partial" / "old-v0" / "a.gguf", "old");
  writeText(staged("kept.txt"), "kept");
  installer->prepareFolders();
  EXPECT_EQ(names(root / ".partial"), std::set<std::string>{"tiny-v1"});
  EXPECT_EQ(readText(staged("kept.txt")), "kept");
  EXPECT_TRUE(fs::exists(root / "CACHEDIR.TAG"));

  // A complete staging folder replaces an installed one of the same version.
  writeText(root / "tiny-v1" / "a.gguf", "older install");
  writeText(root / "old-v0" / "a.gguf", "another version");
  writeText(staged("a.gguf"), *contents["a.gguf"]);
  writeText(staged("b.gguf"), *contents["b.gguf"]);
  installer->install();
  EXPECT_EQ(names(root), (std::set<std::string>{"tiny-v1", "CACHEDIR.TAG"}));
  EXPECT_EQ(readText(root / "tiny-v1" / "a.gguf"), *contents["a.gguf"]);
  EXPECT_EQ(installer->installedDirectory(), root / "tiny-v1");

  // A checked file that changed since is refused.
  writeText(staged("a.gguf"), "changed");
  writeText(staged("b.gguf"), *contents["b.gguf"]);
  try {
    installer->install();
    ADD_FAILURE() << "installed";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error, DownloadError::installFailed("a checked file changed before the install"));
  }
  EXPECT_EQ(installer->installedDirectory(), root / "tiny-v1");
}

TEST_F(FrameSearchModelInstallerTest, OnlyFilesThatHashToTheirDigestsAreVerified) {
  auto server = host();
  auto installer = make(catalogFor({server->base()}));
  run(installer->download(false, nullptr));
  const fs::path installed = root / "tiny-v1";
  ASSERT_EQ(installer->verifiedDirectory(), installed);
  // Same size, other bytes: still installed by sizes, no longer verified.
  std::string tampered = *contents["b.gguf"];
  tampered[0] ^= 1;
  fs::remove(installed / "b.gguf");
  writeText(installed / "b.gguf", tampered);
  EXPECT_EQ(installer->installedDirectory(), installed);
  EXPECT_EQ(run(installer->state()), State::installed(total()));
  EXPECT_EQ(installer->verifiedDirectory(), std::nullopt);
  // A manifest rewritten to the tampered digest does not help: the catalog's digest binds.
  auto manifest = *platform::readModelManifest(installed);
  for (auto& file : manifest.files) {
    if (file.path == "b.gguf") file.sha256 = platform::Sha256::hex(tampered);
  }
  platform::writeModelManifest(installed, manifest);
  EXPECT_EQ(installer->verifiedDirectory(), std::nullopt);

  // The developer's folder is given only once its own manifest checks out.
  const fs::path developer = folder / "developer";
  writeText(developer / "a.gguf", *contents["a.gguf"]);
  writeText(developer / "b.gguf", *contents["b.gguf"]);
  auto overridden = make(catalogFor({server->base()}),
                         [&](Installer::Dependencies& d) { d.developerOverrideDirectory = developer; });
  EXPECT_EQ(overridden->installedDirectory(), developer);
  EXPECT_EQ(overridden->verifiedDirectory(), std::nullopt);
  platform::ModelManifest own{"dev", "x", "x", {}};
  for (const auto& name : {"a.gguf", "b.gguf"}) {
    own.files.push_back({name, contents[name]->size(), platform::Sha256::hex(*contents[name]), std::nullopt});
  }
  platform::writeModelManifest(developer, own);
  EXPECT_EQ(overridden->verifiedDirectory(), developer);
}

TEST(FrameSearchModelInstallerFilesTest, SmallFileOperations) {
  testing::TempFolder folder;
  writeText(folder / "short", "12345");
  EXPECT_EQ(Installer::hashPrefixNow(folder / "short", 3).finishHex(), platform::Sha256::hex("123"));
  EXPECT_THROW(Installer::hashPrefixNow(folder / "short", 6), platform::FileError);
  fs::create_symlink(folder / "short", folder / "link");
  EXPECT_THROW(Installer::hashPrefixNow(folder / "link", 1), platform::FileError);
  EXPECT_EQ(Installer::fileSize(folder / "short"), 5);
  EXPECT_EQ(Installer::fileSize(folder / "link"), std::nullopt);
  EXPECT_EQ(Installer::fileSize(folder.path()), std::nullopt);
  EXPECT_NO_THROW(Installer::removeIfPresent(folder / "missing"));
  EXPECT_TRUE(Installer::availableCapacity(folder / "not" / "made" / "yet").has_value());
}

TEST(FrameSearchModelDownloadProgressTest, ReportsEachWholePercentOnce) {
  std::vector<State> reports;
  FrameSearchModelDownloadProgress progress(200, [&](State state) { reports.push_back(state); });
  for (std::int64_t n = 0; n <= 200; ++n) progress.update(n);
  EXPECT_EQ(reports.size(), 101u);
  EXPECT_EQ(reports.front(), State::downloading(0, 200));
  EXPECT_EQ(reports.back(), State::downloading(200, 200));
  progress.update(10);  // a file started over reports again
  EXPECT_EQ(reports.back(), State::downloading(10, 200));
  EXPECT_EQ(progress.received(), 10);

  std::vector<State> empty;
  FrameSearchModelDownloadProgress none(0, [&](State state) { empty.push_back(state); });
  for (std::int64_t n = 0; n < 5; ++n) none.update(n);
  EXPECT_EQ(empty, std::vector<State>{State::downloading(0, 0)});
}

}  // namespace
}  // namespace murmory::ai
