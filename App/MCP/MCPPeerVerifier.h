#pragma once
// Who may talk to the MCP socket: only this build's relay program, run by this user.
#include <filesystem>
#include <string>

namespace murmory::app {

struct MCPPeerVerdict {
  bool allowed = false;
  std::string reason;  // why it was refused
  static MCPPeerVerdict allow() { return {true, {}}; }
  static MCPPeerVerdict refuse(std::string why) { return {false, std::move(why)}; }
};

// Safe to call from any thread; called once per accepted connection, before a byte is read.
class MCPPeerVerifying {
 public:
  virtual ~MCPPeerVerifying() = default;
  virtual MCPPeerVerdict verify(int connectedSocket) const = 0;
};

// Admits a peer whose SO_PEERCRED uid is ours and whose executable (/proc/<pid>/exe) is the file at
// `helperPath` (same device and inode). Where the kernel offers SO_PEERPIDFD, the process is pinned
// by it and checked to be alive after its executable was read, so a reused pid can't pass.
class MCPPeerVerifier final : public MCPPeerVerifying {
 public:
  explicit MCPPeerVerifier(std::filesystem::path helperPath) : helperPath_(std::move(helperPath)) {}
  MCPPeerVerdict verify(int connectedSocket) const override;
  const std::filesystem::path& helperPath() const { return helperPath_; }

 private:
  std::filesystem::path helperPath_;
};

}  // namespace murmory::app
