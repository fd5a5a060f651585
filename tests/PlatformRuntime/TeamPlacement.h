#pragma once
// Where the runtime's team of the calling compute thread runs: its threads are those named as it is
// (the team threads take the name of the compute thread that starts them).
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace murmory::platform::testing {

struct TeamCores {
  int threads = 0;
  // No two of its threads may run on the same core, and none outside the process's cores.
  bool apart = true;
  std::string cores;  // each thread's cores, for a failure's message
};

inline TeamCores callingThreadsTeam() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  cpu_set_t usable;
  CPU_ZERO(&usable);
  ::sched_getaffinity(::getpid(), sizeof usable, &usable);
  TeamCores team;
  std::vector<int> takenBy(CPU_SETSIZE, 0);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(std::stoi(entry.path().filename().string()), sizeof set, &set) != 0) continue;
    ++team.threads;
    team.cores += "[";
    for (int core = 0; core < CPU_SETSIZE; ++core) {
      if (!CPU_ISSET(core, &set)) continue;
      team.cores += std::to_string(core) + " ";
      team.apart = team.apart && CPU_ISSET(core, &usable) && takenBy[static_cast<std::size_t>(core)]++ == 0;
    }
    team.cores += "]";
  }
  return team;
}

}  // namespace murmory::platform::testing
