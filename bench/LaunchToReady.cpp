// Launch of the real binary until its control socket answers `status` with ready (database open,
// startup recovery done), against spawning `sqlite3 <file> "select count(*) from recordings"` on the
// same library in the same run.
//
// The library is the one bench_TranscriptSearch keeps: run that first with MURMORY_BENCH_LIBRARY
// naming a database file (10,000 recordings, 1,000,000 segments), then this with the same variable.
// The recordings folder of the launched application is empty: the orphan scan lists no files.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "App/ControlSocket.h"
#include "tests/support/Process.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace support = murmory::testing;

fs::path besideThisProgram(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

const char* library() { return std::getenv("MURMORY_BENCH_LIBRARY"); }

void BM_LaunchToReady(benchmark::State& state) {
  if (library() == nullptr || !fs::exists(library())) {
    state.SkipWithError("MURMORY_BENCH_LIBRARY must name a library made by bench_TranscriptSearch");
    return;
  }
  support::TempFolder home(fs::temp_directory_path(), "murmory-launch-bench-");
  fs::create_directories(home / "data" / "Murmory");
  fs::create_directories(home / "run");
  fs::create_directories(home / "tmp");  // the launch sweeps its temporary folder: not the machine's
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_symlink(fs::absolute(library()), home / "data" / "Murmory" / "larkwell.db");
  const fs::path socket = home / "run" / "murmory" / "control.sock";
  support::ProcessOptions options{.environment = {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                                  "XDG_CONFIG_HOME=" + (home / "config").string(),
                                                  "XDG_DATA_HOME=" + (home / "data").string(), "TMPDIR=" + (home / "tmp").string(),
                                                  "MURMORY_LOG_LEVEL=error"},
                                  .unset = {"XDG_*", "DBUS_SESSION_BUS_ADDRESS"}};
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    pid_t app = support::spawnProcess({besideThisProgram("murmory").string()}, options);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() - started < 60s) {
      auto reply = murmory::app::sendControlRequest(socket, "status", 5s);
      ready = reply && reply->find("state=ready") != std::string::npos && reply->find("recovery=done") != std::string::npos;
      if (!ready) usleep(1000);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    murmory::app::sendControlRequest(socket, "quit", 5s);
    if (!support::waitForExit(app, 30s)) support::stopProcess(app);
    if (!ready) state.SkipWithError("the application never answered ready");
  }
}
BENCHMARK(BM_LaunchToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SqliteCountRecordings(benchmark::State& state) {
  if (library() == nullptr || !fs::exists(library())) {
    state.SkipWithError("MURMORY_BENCH_LIBRARY must name a library made by bench_TranscriptSearch");
    return;
  }
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    support::runProcess({"sqlite3", library(), "select count(*) from recordings"}, {.output = "/dev/null"});
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
}
BENCHMARK(BM_SqliteCountRecordings)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
