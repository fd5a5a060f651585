#include "App/MCP/MCPConnectController.h"

#include <sys/stat.h>
#include <unistd.h>

#include "App/MCP/MCPServer.h"
#include "App/MCP/MCPToolCatalog.h"
#include "Database/DatabaseManager.h"
#include "Intelligence/Connect/ConnectSettings.h"
#include "Intelligence/FrameSearch/FrameThumbnailLoader.h"
#include "Intelligence/FrameSearch/Slides/SlideImageStore.h"
#include "Intelligence/FrameSearch/Slides/VideoFileInspector.h"
#include "Platform/FileUtil.h"
#include "Platform/Logger.h"

#ifndef MURMORY_VERSION
#define MURMORY_VERSION "0"
#endif

namespace murmory::app {

namespace {

using platform::pub;

const platform::Logger& mcpLogger() {
  static const platform::Logger log("MCP");
  return log;
}

}  // namespace

MCPConnectController::Places MCPConnectController::Places::standard() {
  return Places{[] { return ai::ConnectSettings::socketDirectory(); },
                [] { return ai::ConnectSettings::markerDirectory(); }};
}

MCPConnectController::MCPConnectController(platform::UserDefaults& defaults,
                                           std::shared_ptr<const MCPPeerVerifying> verifier,
                                           asio::any_io_executor executor,
                                           std::function<std::optional<Handler>()> makeHandler, Places places,
                                           SemanticPipelineSource semanticPipeline, VideoSearch videoSearch)
    : defaults_(defaults),
      verifier_(std::move(verifier)),
      executor_(std::move(executor)),
      makeHandlerOverride_(std::move(makeHandler)),
      places_(std::move(places)),
      semanticPipeline_(std::move(semanticPipeline)),
      videoSearch_(std::move(videoSearch)) {}

MCPConnectController::~MCPConnectController() {
  *alive_ = false;
  stop();
}

std::shared_ptr<const MCPPeerVerifying> MCPConnectController::liveVerifier() {
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  return std::make_shared<MCPPeerVerifier>(ai::ConnectSettings::helperURL(executable));
}

std::string MCPConnectController::serverVersion() { return MURMORY_VERSION; }

void MCPConnectController::start() {
  {
    std::lock_guard lock(mutex_);
    if (isStarted_) return;
    isStarted_ = true;
    std::weak_ptr<bool> alive = alive_;
    defaultsObserver_ = defaults_.observe([this, alive, executor = executor_](const std::string&) {
      asio::post(executor, [this, alive] {
        auto living = alive.lock();
        if (living && *living) apply();
      });
    });
  }
  apply();
}

void MCPConnectController::stop() {
  std::unique_ptr<MCPSocketListener> listener;
  {
    std::lock_guard lock(mutex_);
    defaultsObserver_.reset();
    isStarted_ = false;
    lastEnabled_.reset();
    listener = std::move(listener_);
  }
  if (listener) listener->stop();
}

bool MCPConnectController::isListening() const {
  std::lock_guard lock(mutex_);
  return listener_ != nullptr;
}

bool MCPConnectController::prepareFolder(const std::filesystem::path& folder) {
  try {
    platform::makePrivateFolder(folder);
    return true;
  } catch (const platform::FileError& e) {
    mcpLogger().error("MCP: the socket folder isn't private to this user; not listening ({})", platform::failure(e));
    return false;
  }
}

void MCPConnectController::writeEnabledMarker(bool enabled) {
  auto folder = places_.markerDirectory();
  if (folder.empty()) return;
  auto marker = folder / ai::ConnectSettings::enabledMarkerFileName;
  std::error_code ec;
  bool exists = std::filesystem::exists(std::filesystem::symlink_status(marker, ec));
  if (enabled) {
    if (exists) return;
    try {
      platform::makePrivateFolder(folder, platform::LooseFolder::tighten);
      platform::createFileExclusively(marker);
    } catch (const std::exception& e) {
      mcpLogger().error("MCP: couldn't write the AI Apps marker; AI apps won't open Murmory ({})", platform::failure(e));
    }
  } else if (exists) {
    std::filesystem::remove(marker, ec);
  }
}

void MCPConnectController::apply() {
  bool enabled = ai::ConnectSettings::isEnabled(defaults_);
  std::unique_ptr<MCPSocketListener> closing;
  {
    std::lock_guard lock(mutex_);
    if (lastEnabled_ == enabled) return;
    lastEnabled_ = enabled;
    if (!enabled && listener_) {
      mcpLogger().info("AI Apps turned off; closing the MCP socket");
      closing = std::move(listener_);
    }
  }
  writeEnabledMarker(enabled);
  if (closing) closing->stop();
  if (!enabled) return;
  {
    std::lock_guard lock(mutex_);
    if (listener_) return;
  }
  auto folder = places_.socketDirectory();
  if (folder.empty() || !prepareFolder(folder)) return;  // tried again when the switch changes
  auto socketPath = folder / ai::ConnectSettings::socketFileName;

  auto handler = makeHandler();
  if (!handler) return;
  std::lock_guard lock(mutex_);
  // Other calls may have run while the handler was made.
  if (!ai::ConnectSettings::isEnabled(defaults_) || !isStarted_ || listener_) return;
  auto listener = std::make_unique<MCPSocketListener>(std::move(*handler), socketPath, verifier_);
  try {
    listener->start();
    listener_ = std::move(listener);
  } catch (const std::exception& error) {
    mcpLogger().error("MCP socket didn't start: {}", platform::failure(error));
    lastEnabled_.reset();
  }
}

std::optional<MCPConnectController::Handler> MCPConnectController::makeHandler() {
  if (makeHandlerOverride_) return makeHandlerOverride_();
  auto service = makeService();
  if (!service) return std::nullopt;
  auto server = std::make_shared<MCPServer>(service, serverVersion());
  return Handler([server](std::string_view line) { return server->handle(line); });
}

std::shared_ptr<ai::ConnectVideoProvider> MCPConnectController::makeVideoProvider(const VideoSearch& videoSearch) {
  if (!videoSearch.service) return nullptr;
  return std::make_shared<ai::FrameSearchVideoProvider>(
      videoSearch.service,
      std::make_shared<ai::FrameThumbnailLoader>(std::make_shared<ai::LiveVideoFileInspector>(),
                                                 MCPToolCatalog::imagePixelSize, frameCacheLimit,
                                                 videoSearch.recordingsFolder));
}

std::shared_ptr<ai::ConnectQueryService> MCPConnectController::makeService() {
  {
    std::lock_guard lock(mutex_);
    if (service_) return service_;
  }
  std::shared_ptr<db::DatabaseManager> database;
  try {
    database = db::DatabaseManager::shared();
  } catch (const std::exception&) {
    mcpLogger().error("MCP: the library didn't open; not listening");
    std::lock_guard lock(mutex_);
    lastEnabled_.reset();
    return nullptr;
  }
  auto pipeline = semanticPipeline_;
  // Without frame search there is no video provider: the video tools say they are still starting.
  auto video = makeVideoProvider(videoSearch_);
  auto service = std::make_shared<ai::ConnectQueryService>(
      database,
      ai::SlideImageStore(ai::SlideImageStore::defaultRootDirectory(), ai::SlidesConfiguration::standard.imageQuality),
      std::make_shared<ai::LiveVideoFileInspector>(),
      std::make_shared<ai::AIServiceSemanticSearch>(
          [pipeline]() { return pipeline ? pipeline() : std::shared_ptr<ai::SemanticSearchPipeline>(); }),
      std::move(video));
  std::lock_guard lock(mutex_);
  if (!service_) service_ = service;
  return service_;
}

}  // namespace murmory::app
