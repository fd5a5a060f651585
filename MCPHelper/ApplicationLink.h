#pragma once
// Finding, joining and starting the application. Every descriptor opened here is close-on-exec.
#include "MCPHelper/RelayConfiguration.h"

#include <optional>
#include <string>

namespace murmory::relay {

// The folder of the socket and the marker: MURMORY_MCP_SOCKET_DIR when set and not empty, else
// "murmory" in $XDG_RUNTIME_DIR (when absolute) or in /run/user/<uid>. Looked up anew on every call so
// a folder made later is found. Whether it exists is not looked at here.
std::string murmoryDirectory();

// A connected, non-blocking socket to the application, or -1. Joins only a socket of the user's own:
// the folder must belong to the user and be writable by no one else, and the process listening on it
// must run as the user; the socket file itself must be a socket of the user's own, checked before
// connecting; anything else is refused with a line on standard error (once until it changes). A path
// over the length limit is said once too; a missing folder or socket gives no line.
int connectToMurmory();

// The folder of the marker: MURMORY_MCP_SOCKET_DIR when set and not empty, else "Murmory" in
// $XDG_DATA_HOME (when absolute), else in $HOME/.local/share, else in the password entry's home.
std::string markerDirectory();
// Whether the application's AI Apps switch is on: its marker file exists in a folder of the user's own.
bool aiAppsTurnedOn();

// The application program: "murmory" in the relay's own folder, else on PATH (absolute entries only).
std::optional<std::string> applicationProgram();

// Starts the application detached from the relay: in a new session, standard streams on /dev/null,
// no other descriptor of the relay, default signal handling. Failures are diagnosed.
void launchMurmory();

// Collects the launched application when it has exited; never waits.
void reapLaunchedApplication();

// Tries to connect until `seconds` have passed, a step at a time; the socket or -1.
int waitForMurmory(double seconds, double stepSeconds);

// Whether the application accepts connections and closes them without a byte: a relay it does not
// admit. A socket file left behind by an application that has quit does not count.
bool murmoryRefusesConnections(double seconds);

// MURMORY_MCP_RETRY_SECONDS: its whole value as a number, at least the minimum (NaN gives the minimum);
// the default when unset or not a number.
double retryIntervalFromEnvironment(const RelayConfiguration& configuration);

// MURMORY_MCP_NO_LAUNCH is exactly "1".
bool launchForbiddenByEnvironment();

}  // namespace murmory::relay
