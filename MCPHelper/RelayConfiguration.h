#pragma once
// Names, texts and limits of the relay. The relay links nothing of the application, so the names both
// sides must agree on are repeated here and must stay equal to the application's own.
#include <cstddef>
#include <string_view>

namespace murmory::relay {

inline constexpr std::string_view kSocketFileName = "mcp-direct.sock";
inline constexpr std::string_view kEnabledMarkerFileName = "mcp-enabled-direct";
// The socket folder under the user's runtime folder, when MURMORY_MCP_SOCKET_DIR does not name one.
inline constexpr std::string_view kSocketFolderName = "murmory";
// The marker must outlive logout and reboot, which wipe the runtime folder: it lives in the
// application's data folder ($XDG_DATA_HOME/Murmory) unless MURMORY_MCP_SOCKET_DIR names one folder
// for both.
inline constexpr std::string_view kMarkerFolderName = "Murmory";
// The application program, looked for beside the relay and then on PATH.
inline constexpr std::string_view kApplicationProgramName = "murmory";
inline constexpr std::string_view kServerName = "murmory";
inline constexpr std::string_view kServerTitle = "Murmory";
inline constexpr std::string_view kRelayVersion = "1.0";
// The 104-byte path field of a socket address on the application's other platform, less its NUL; the
// application refuses longer paths too, so both sides keep the same limit.
inline constexpr std::size_t kMaxSocketPathBytes = 103;

inline constexpr std::string_view kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";
inline constexpr std::string_view kUpgradeRequestId = "murmory-mcp-upgrade";

inline constexpr std::string_view kDefaultFallbackMessage =
    "Turn on Settings \u203A AI Apps in Murmory (and keep Murmory running).";
// While the switch is on, telling the user to turn it on would send them looking for nothing.
inline constexpr std::string_view kSwitchedOnFallbackMessage =
    "Start Murmory, or keep it running (AI Apps is on in its settings).";
inline constexpr std::string_view kDifferentCopyFallbackMessage =
    "This Murmory helper belongs to a different copy of Murmory. Reconnect from Settings \u203A AI Apps in "
    "the copy you use.";
inline constexpr std::string_view kDifferentCopyDiagnostic =
    "Murmory closed the connection without answering: this helper may belong to a different copy of "
    "Murmory. Reconnect from Settings \u203A AI Apps in the copy you use.";

struct RelayConfiguration {
  double defaultRetrySeconds;
  double minimumRetrySeconds;
  // Only keeps timer arithmetic finite; no sensible setting comes near it.
  double maximumRetrySeconds;
  double launchWaitSeconds;
  double launchWaitStepSeconds;
  // The whole upgrade handshake, writing and reading, must finish within this.
  double handshakeSeconds;
  double refusalTestSeconds;
  double differentCopyBackoffSeconds;
  // The longest line, line feed aside, either way; the application's socket takes the same.
  std::size_t maxLineBytes;
  // An AI app's line over maxLineBytes is still read up to this, so that its request is refused
  // with its own id; a longer one is skipped unread and refused with id null.
  std::size_t maxRefusedLineBytes;
  // Lines from the verified application are read up to this; one over maxLineBytes is answered with an
  // error for its id instead of being passed to the AI app.
  std::size_t maxApplicationLineBytes;
  std::size_t readChunkBytes;
  // Past either bound the oldest request the application still owes is forgotten (it then gets no local
  // answer should the application go away), so the relay never stops reading the AI app.
  std::size_t maxPendingRequests;
  std::size_t maxPendingBytes;
  int maxJSONDepth;

  static const RelayConfiguration standard;
};

inline const RelayConfiguration RelayConfiguration::standard{
    .defaultRetrySeconds = 3.0,
    .minimumRetrySeconds = 0.1,
    .maximumRetrySeconds = 1e9,
    .launchWaitSeconds = 10.0,
    .launchWaitStepSeconds = 0.25,
    .handshakeSeconds = 5.0,
    .refusalTestSeconds = 1.0,
    .differentCopyBackoffSeconds = 30.0,
    .maxLineBytes = 4'194'304,
    .maxRefusedLineBytes = 64u << 20,
    .maxApplicationLineBytes = 64u << 20,
    .readChunkBytes = 65'536,
    .maxPendingRequests = 256,
    .maxPendingBytes = 32u << 20,
    .maxJSONDepth = 64,
};

}  // namespace murmory::relay
