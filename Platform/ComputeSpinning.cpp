// The process's ComputeSpinControl and ComputeTeamPlacement (declared in ComputeThreadBudget.h).
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ComputeThreadBudget.h"

// libgomp's entry points, bound only where the process has libgomp loaded (the model runtimes bring
// it); the platform library does not load it itself.
extern "C" {
void GOMP_parallel(void (*fn)(void*), void* data, unsigned numThreads, unsigned flags) __attribute__((weak));
int omp_get_num_procs() __attribute__((weak));
int omp_get_thread_num() __attribute__((weak));
}

namespace murmory::platform {
namespace {

// The machine's threads ready to run now (the kernel's procs_running), none when unreadable.
std::optional<int> machineReadyThreads() {
  std::ifstream stat("/proc/stat");
  std::string key;
  long long value = 0;
  while (stat >> key) {
    if (key == "procs_running" && stat >> value) return static_cast<int>(value);
    stat.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

// This process's threads ready to run now (state R): all of them, and of those the computations'
// (the budget's compute threads and the teams they start, which take their names).
struct ProcessReady {
  int all = 0;
  int computations = 0;
};

ProcessReady processReadyThreads() {
  ProcessReady ready;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return ready;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) continue;
    char line[512];
    const std::size_t n = std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    line[n] = '\0';
    // "pid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
    const char* open = std::strchr(line, '(');
    const char* close = std::strrchr(line, ')');
    if (open == nullptr || close == nullptr || close[1] != ' ' || close[2] != 'R') continue;
    ++ready.all;
    if (std::strncmp(open + 1, "compute-", 8) == 0) ++ready.computations;
  }
  ::closedir(tasks);
  return ready;
}

// The threads ready to run now (state R) queued on the cores this process may use, from the state of
// every thread of the machine and the core it is queued on: other processes', and this process's
// other than its computations' (the budget counts those) and the reading thread. A count of the
// machine's ready threads took those of programs bound to other cores for its own (with other work
// pinned to the machine's other cores, two computations sharing 12 cores beside 6 busy threads
// narrowed to a thread each); none when /proc cannot be read.
std::optional<int> readyOnUsableCores() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (::sched_getaffinity(::getpid(), sizeof usable, &usable) != 0) return std::nullopt;
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return std::nullopt;
  const std::string self = std::to_string(::getpid());
  const std::string reader = std::to_string(::gettid());
  int ready = 0;
  char path[600];  // room for two names of 255 bytes, though /proc's are short
  char line[1024];
  while (const dirent* process = ::readdir(processes)) {
    if (process->d_name[0] < '0' || process->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/task", process->d_name);
    DIR* tasks = ::opendir(path);
    if (tasks == nullptr) continue;  // ended meanwhile
    const bool own = self == process->d_name;
    while (const dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.' || (own && reader == task->d_name)) continue;
      std::snprintf(path, sizeof path, "/proc/%s/task/%s/stat", process->d_name, task->d_name);
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const ssize_t n = ::read(fd, line, sizeof line - 1);
      ::close(fd);
      if (n <= 0) continue;
      line[n] = '\0';
      // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
      const char* open = std::strchr(line, '(');
      const char* close = std::strrchr(line, ')');
      if (open == nullptr || close == nullptr || close[1] != ' ' || close[2] != 'R') continue;
      if (own && std::strncmp(open + 1, "compute-", 8) == 0) continue;
      // The core is the 39th field, the 37th after the state.
      const char* field = close + 2;
      for (int skip = 0; skip < 36 && field != nullptr; ++skip) {
        field = std::strchr(field, ' ');
        if (field != nullptr) ++field;
      }
      if (field == nullptr) continue;
      const int core = std::atoi(field);
      if (core >= 0 && core < CPU_SETSIZE && CPU_ISSET(core, &usable)) ++ready;
    }
    ::closedir(tasks);
  }
  ::closedir(processes);
  return ready;
}

// An idle OpenMP team that makes libgomp manage more threads than the process has cores, so that it
// throttles every team's spin, for as long as it is held; its threads sleep at libgomp's dock.
class SpinBallast {
 public:
  void hold(bool held) {
    std::unique_lock lock(mutex_);
    if (held == thread_.joinable()) return;
    if (held) {
      release_ = false;
      thread_ = std::thread([this] { run(); });
      return;
    }
    release_ = true;
    changed_.notify_all();
    std::thread ending = std::move(thread_);
    lock.unlock();
    // The team leaves with the thread that made it: libgomp frees its pool as that thread exits.
    ending.join();
  }

 private:
  void run() {
    ::pthread_setname_np(::pthread_self(), "compute-nospin");
    const unsigned cores = static_cast<unsigned>(std::max(omp_get_num_procs(), 1));
    GOMP_parallel([](void*) {}, nullptr, cores + 2, 0);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return release_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool release_ = false;
  std::thread thread_;
};

void runOn(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int core : cores)
    if (core >= 0 && core < CPU_SETSIZE) CPU_SET(core, &set);
  if (CPU_COUNT(&set) > 0) ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

}  // namespace

ComputeTeamPlacement liveComputeTeamPlacement() {
  if (GOMP_parallel == nullptr || omp_get_thread_num == nullptr) return {};
  return [](int threads) {
    const auto cores = ComputeThreadBudget::usableCoreList();
    if (threads < 2) return runOn(cores);
    const auto groups = ComputeThreadBudget::teamCores(cores, threads);
    // The runtime's next team of this width from this thread is this one, each thread in its place:
    // libgomp hands a team's thread numbers to the same pool threads every time.
    GOMP_parallel(
        [](void* data) {
          const auto& groups = *static_cast<const std::vector<std::vector<int>>*>(data);
          runOn(groups[static_cast<std::size_t>(omp_get_thread_num()) % groups.size()]);
        },
        const_cast<std::vector<std::vector<int>>*>(&groups), static_cast<unsigned>(threads), 0);
  };
}

int othersReadyOnUsableCores(int machineReady, int processReady, int processComputations, int onlineCores,
                             int usableCores) {
  // The computations are the budget's to count. This process's other threads run on its cores;
  // the rest of the machine's go first to the cores this process may not use (the scheduler moves
  // ready threads to idle cores), and only those beyond them come to its own.
  const int own = std::max(0, processReady - processComputations);
  const int elsewhere = std::max(0, machineReady - processReady);
  const int outside = std::max(0, onlineCores - usableCores);
  return own + std::max(0, elsewhere - outside);
}

ComputeSpinControl liveComputeSpinControl() {
  if (GOMP_parallel == nullptr || omp_get_num_procs == nullptr) return {};
  // Never destroyed: a computation may decide while the process exits.
  static auto* ballast = new SpinBallast;
  ComputeSpinControl control;
  control.othersReady = []() -> std::optional<int> {
    if (const auto ready = readyOnUsableCores()) return ready;
    const ProcessReady process = processReadyThreads();
    const auto machine = machineReadyThreads();
    if (!machine) return std::nullopt;
    // The thread reading is one of the process's ready threads.
    return othersReadyOnUsableCores(*machine, process.all - 1, process.computations,
                                    static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)), ComputeThreadBudget::usableCores());
  };
  control.setSpinning = [](bool spin) { ballast->hold(!spin); };
  return control;
}

}  // namespace murmory::platform
