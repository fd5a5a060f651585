#pragma once
// A private D-Bus session daemon on a given address, started and waited for until it listens: the
// socket file appears before the daemon accepts on it, and a client that connects in between is
// refused, so the daemon's own word that it listens (the address it prints) is what is waited for.
//
// It starts no service: a name nobody owns yet is an error at once. The standard session bus would
// start the machine's service for it, with the daemon's environment, and that service would race
// the test's own (two accessibility bus launchers, say, the activated one in the shared cache folder
// where every other test's activated one is too).
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string_view>
#include <string>

#include "support/Process.h"

namespace murmory::testing {

// The daemon's pid once it listens on `address`, or -1. `options.output` takes its log.
inline pid_t spawnListeningSessionBus(const std::string& address, ProcessOptions options = {}) {
  // Its <listen> is replaced by --address; the daemon insists on one.
  constexpr std::string_view config =
      "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
      "<allow own=\"*\"/></policy></busconfig>";
  const int configFile = ::memfd_create("session.conf", MFD_CLOEXEC);
  if (configFile < 0 || ::write(configFile, config.data(), config.size()) != static_cast<ssize_t>(config.size())) {
    if (configFile >= 0) ::close(configFile);
    return -1;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    ::close(configFile);
    return -1;
  }
  options.descriptors.push_back({fds[1], 3});
  options.descriptors.push_back({configFile, 4});
  const pid_t pid = spawnProcess(
      {"dbus-daemon", "--config-file=/dev/fd/4", "--nofork", "--address=" + address, "--print-address=3"}, options);
  ::close(configFile);
  ::close(fds[1]);
  std::string printed;
  char c;
  while (pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') printed.push_back(c);
  ::close(fds[0]);
  if (pid > 0 && printed.empty()) {
    stopProcess(pid);
    return -1;
  }
  return pid;
}

// What `busctl <options> --address=<address> call <call>` prints, its errors included, without
// trailing line breaks. `call` is the destination, path, interface, method and arguments as words.
inline std::string busctlCall(const std::string& address, const std::string& call, const std::string& options = "") {
  const std::string command = "busctl " + options + " --address=" + address + " call " + call + " 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    ::pclose(pipe);
  }
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

}  // namespace murmory::testing
