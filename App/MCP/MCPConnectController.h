#pragma once
// Ties the AI Apps switch ("connect.mcpEnabled") to the MCP server: on, it writes the empty marker
// the relay reads (0600, in a folder that survives logout) and listens on the socket; off, it
// removes the marker and closes the socket. It builds the one query service the tools read on first
// need and keeps it for its whole life.
//
// Thread safety: every method may be called from any thread. A change of any setting posts apply()
// to the executor given at construction, which must allow blocking work (the library may be opened
// there). The application shell calls start() at launch and stop() at termination.
#include <asio.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "App/MCP/MCPPeerVerifier.h"
#include "App/MCP/MCPSocketListener.h"
#include "Intelligence/Connect/ConnectQueryService.h"
#include "Intelligence/Connect/ConnectSearchAdapters.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"

namespace murmory::app {

class MCPConnectController {
 public:
  using Handler = MCPSocketListener::Handler;
  // Where the socket and the marker go; asked anew on every use.
  struct Places {
    std::function<std::filesystem::path()> socketDirectory;
    std::function<std::filesystem::path()> markerDirectory;
    static Places standard();
  };

  // The AI service's retrieval pipeline, asked on every semantic search; none while AI is off or
  // not ready (then semantic search answers with keyword hits).
  using SemanticPipelineSource = std::function<std::shared_ptr<ai::SemanticSearchPipeline>()>;

  // Video search and frames. `service` is asked for the frame-search service in use on every
  // search (none: video search is still starting); frames are read only from videos inside
  // `recordingsFolder`. Without a `service` function the video tools say they are still starting.
  struct VideoSearch {
    std::function<std::shared_ptr<ai::FrameSearchServing>()> service;
    std::filesystem::path recordingsFolder;
  };
  // The frames' loader: pictures up to the tools' own size, the last 8 kept.
  static constexpr int frameCacheLimit = 8;
  // The query service's video provider over `videoSearch`; none without its `service` function.
  static std::shared_ptr<ai::ConnectVideoProvider> makeVideoProvider(const VideoSearch& videoSearch);

  // `makeHandler`, when given, replaces the standard handler (an MCPServer over the query service
  // of the shared database); it gives none when no handler can be made.
  MCPConnectController(platform::UserDefaults& defaults, std::shared_ptr<const MCPPeerVerifying> verifier,
                       asio::any_io_executor executor, std::function<std::optional<Handler>()> makeHandler = {},
                       Places places = Places::standard(), SemanticPipelineSource semanticPipeline = {},
                       VideoSearch videoSearch = {});
  ~MCPConnectController();
  MCPConnectController(const MCPConnectController&) = delete;
  MCPConnectController& operator=(const MCPConnectController&) = delete;

  // Follows the switch from now on and applies it once.
  void start();
  // Stops following the switch and closes the socket; the marker stays, so a relay started later may
  // still open the application.
  void stop();
  // Brings marker and listener in line with the switch; acts only when the switch changed since the
  // last application (or after a failure that asks for another try).
  void apply();
  bool isListening() const;

  // The verifier of the running application: murmory-mcp beside its resolved executable.
  static std::shared_ptr<const MCPPeerVerifying> liveVerifier();
  static std::string serverVersion();

 private:
  void writeEnabledMarker(bool enabled);
  std::optional<Handler> makeHandler();
  std::shared_ptr<ai::ConnectQueryService> makeService();
  // Creates the folder 0700 when missing; false (logged) when it is a link, not the user's own, or
  // others may enter it.
  static bool prepareFolder(const std::filesystem::path& folder);

  platform::UserDefaults& defaults_;
  std::shared_ptr<const MCPPeerVerifying> verifier_;
  asio::any_io_executor executor_;
  std::function<std::optional<Handler>()> makeHandlerOverride_;
  Places places_;
  SemanticPipelineSource semanticPipeline_;
  VideoSearch videoSearch_;

  mutable std::mutex mutex_;
  std::unique_ptr<MCPSocketListener> listener_;       // guarded by mutex_
  std::shared_ptr<ai::ConnectQueryService> service_;  // guarded by mutex_
  platform::ObserverToken defaultsObserver_;          // guarded by mutex_
  bool isStarted_ = false;                            // guarded by mutex_
  std::optional<bool> lastEnabled_;                   // guarded by mutex_
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace murmory::app
