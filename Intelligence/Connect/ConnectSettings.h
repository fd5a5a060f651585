#pragma once
// The names, places and limits on which the application and the relay (murmory-mcp) agree. The
// relay links nothing of ours and repeats these in MCPHelper/RelayConfiguration.h; keep both equal.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "Platform/UserDefaults.h"

namespace murmory::ai {

struct ConnectSettings {
  static constexpr std::string_view enabledKey = "connect.mcpEnabled";
  static constexpr std::string_view serverName = "murmory";
  static constexpr std::string_view socketFileName = "mcp-direct.sock";
  static constexpr std::string_view enabledMarkerFileName = "mcp-enabled-direct";
  // The relay program, beside the application's own executable.
  static constexpr std::string_view helperFileName = "murmory-mcp";
  // The 104-byte path field of a socket address less its NUL; the relay keeps the same limit.
  static constexpr std::size_t maxSocketPathBytes = 103;
  // Overrides the folder of the socket and the marker (both then live in it).
  static constexpr std::string_view socketDirEnvironmentKey = "MURMORY_MCP_SOCKET_DIR";

  // The switch: false until the user turns AI Apps on.
  static bool isEnabled(const platform::UserDefaults& defaults);
  // MURMORY_MCP_SOCKET_DIR when set and not empty, else $XDG_RUNTIME_DIR/murmory, else
  // /run/user/<uid>/murmory.
  static std::filesystem::path socketDirectory();
  // The marker must survive logout and reboot, so it lives in $XDG_DATA_HOME/Murmory rather than
  // beside the socket in the runtime folder; with MURMORY_MCP_SOCKET_DIR set, that folder.
  static std::filesystem::path markerDirectory();
  static std::filesystem::path socketPath() { return socketDirectory() / socketFileName; }
  static std::filesystem::path enabledMarkerPath() { return markerDirectory() / enabledMarkerFileName; }
  // murmory-mcp beside the given executable (the application's resolved /proc/self/exe).
  static std::filesystem::path helperURL(const std::filesystem::path& applicationExecutable);
};

}  // namespace murmory::ai
