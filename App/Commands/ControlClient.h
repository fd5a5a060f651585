#pragma once
// The client side of the control socket (see App/ControlSocket.h): one request line, and its reply
// line or its streamed pieces. Needs nothing of the application, so the small `murmory` program
// links it alone.
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace murmory::app {

// Sends a request line to the running application: its reply line, or none when none runs.
using ControlRequest = std::function<std::optional<std::string>(const std::string& line)>;

// runtimeDir()/"murmory"/"control.sock".
std::filesystem::path controlSocketPath();

// nullopt when no application listens; otherwise the reply line (without its line feed), or
// "refused <why>" when the application did not answer in time.
// `serverPid`, when given, receives the serving process's pid once connected.
std::optional<std::string> sendControlRequest(const std::filesystem::path& socketPath, std::string_view line,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(120),
                                              pid_t* serverPid = nullptr);
// A streamed request: `onPiece` gets the JSON of each piece line as it comes; the result is the last
// line as sendControlRequest gives it. `idle`: how long to wait for each line.
std::optional<std::string> streamControlRequest(const std::filesystem::path& socketPath, std::string_view line,
                                                const std::function<void(std::string_view json)>& onPiece,
                                                std::chrono::milliseconds idle = std::chrono::seconds(130));

// The pid the holder of the single-instance lock at `file` wrote in it; none when it names none.
std::optional<pid_t> lockHolderPid(const std::filesystem::path& file);
// Whether a copy of the application holds its lock beside the socket at `socketPath` (the pid it
// wrote there runs): one launched a moment ago, which does not listen yet.
bool applicationHoldsItsLock(const std::filesystem::path& socketPath);

// Both ends: the address of the socket at `path` (std::system_error when the path does not fit in
// one), and a write of all of `text` that gives up quietly when the peer has gone.
sockaddr_un controlSocketAddress(const std::filesystem::path& path);
void sendAll(int fd, std::string_view text);

}  // namespace murmory::app
