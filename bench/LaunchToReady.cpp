// Launch of the real binary until its control socket answers `status` with ready (database open,
// startup recovery done), on libraries of several sizes in turn, against spawning
// `sqlite3 <file> "select count(*) from recordings"` on the same libraries in the same run.
//
// The libraries are those bench_TranscriptSearch keeps: run it with MURMORY_BENCH_LIBRARY naming a
// database file and MURMORY_BENCH_RECORDINGS its size (1000, 10000, 100000; 100 segments each),
// then this with MURMORY_BENCH_LIBRARIES naming the files, smallest first, separated by spaces
// (MURMORY_BENCH_LIBRARY alone names one). Each round launches once on every library, so that a
// shared machine's drift moves them all; the counters are the medians per library, and `ratio`
// that of the largest library to the smallest. The first launch of a build on a library, which may
// bring the file up to date and check its search indexes once, runs before the rounds and is
// reported apart (first_*). The recordings folder of the launched application is empty: the orphan
// scan lists no files.
//
// Last measured (medians of 7 rounds, two runs on a shared machine, load 30-50; every launch
// compares the search indexes with the row counts the schema's triggers keep), 1,000 / 10,000 /
// 100,000 recordings: 163 / 131 / 138 ms (ratio 0.85) and 167 / 126 / 138 ms (ratio 0.83), against
// sqlite3's count of 6.3 / 7.6 / 13.4 and 5.7 / 6.8 / 14.7 ms. The first launch of this build on a
// library an older build made counts its rows once: 332 / 1,478 / 5,213 ms. A launch that finds
// segments a second writer added without their index rows repairs the index: 19.9 s at 100,000.
// The quits (quits_held_up: over two seconds), five runs of each binary taking turns on 1,000
// recordings, a shared machine at load 50-70: 0 of 40 held up (longest 231 ms) against 9 of 40
// (5.04-5.07 s each, the forced exit) when a pool's thread waiting for the stopped main loop held the
// pools' join; beside a test suite (load 70-110) 0 of 8 (longest 698 ms) against 3 of 8.
// With the background check of the full-text indexes reading a batch of blocks at a time (7 rounds,
// load 45-65), 1,000 / 10,000:
// 132 / 143 ms (ratio 1.09); the check itself (timed by hand for this note) read the 69,720
// blocks of the 10,000-recording library's six indexes in 151-204 ms, against 114-145 ms as one
// read per index, which held the log from being folded past it for as long as its largest index
// took.
// The library reaches each launch through a symbolic link, so SQLite keeps its log beside the
// bench's file: a launch after a run that did not close it (a bench stopped midway, a quit given up)
// looked for the log beside the link, found none, and told "The library lost what it held" though
// the log held everything. The open now judges the log where SQLite keeps it.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "App/ControlSocket.h"
#include "BenchFigures.h"
#include "tests/support/Process.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace support = murmory::testing;
using murmory::bench::besideThisProgram;
using murmory::bench::median;

std::vector<fs::path> libraries() {
  std::vector<fs::path> files;
  const char* list = std::getenv("MURMORY_BENCH_LIBRARIES");
  if (list == nullptr) list = std::getenv("MURMORY_BENCH_LIBRARY");
  if (list == nullptr) return files;
  std::istringstream words(list);
  for (std::string word; words >> word;) files.push_back(fs::absolute(word));
  return files;
}

bool allExist(const std::vector<fs::path>& files) {
  if (files.empty()) return false;
  for (const auto& file : files) {
    if (!fs::exists(file)) return false;
  }
  return true;
}

// Quits that took longer than this were held up: an orderly quit of an idle application takes a
// fraction of it, and the forced exit that ends a stuck one comes after five seconds.
constexpr auto heldUpQuit = 2s;
int heldUpQuits = 0;
std::vector<double> quitTimes;

// Seconds from spawning the application on `library` until it answers ready; negative when it never
// does. The quit that follows is timed too.
double launchToReady(const fs::path& library) {
  support::TempFolder home(fs::temp_directory_path(), "murmory-launch-bench-");
  fs::create_directories(home / "data" / "Murmory");
  fs::create_directories(home / "run");
  fs::create_directories(home / "tmp");  // the launch sweeps its temporary folder: not the machine's
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_symlink(library, home / "data" / "Murmory" / "larkwell.db");
  const fs::path socket = home / "run" / "murmory" / "control.sock";
  support::ProcessOptions options{.environment = {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                                  "XDG_CONFIG_HOME=" + (home / "config").string(),
                                                  "XDG_DATA_HOME=" + (home / "data").string(), "TMPDIR=" + (home / "tmp").string(),
                                                  "MURMORY_LOG_LEVEL=error"},
                                  .unset = {"XDG_*", "DBUS_SESSION_BUS_ADDRESS"}};
  const auto started = std::chrono::steady_clock::now();
  pid_t app = support::spawnProcess({besideThisProgram("murmory").string()}, options);
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() - started < 120s) {
    auto reply = murmory::app::sendControlRequest(socket, "status", 5s);
    ready = reply && reply->find("state=ready") != std::string::npos && reply->find("recovery=done") != std::string::npos;
    if (!ready) usleep(1000);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto quitting = std::chrono::steady_clock::now();
  murmory::app::sendControlRequest(socket, "quit", 5s);
  if (!support::waitForExit(app, 30s)) support::stopProcess(app);
  const auto quit = std::chrono::steady_clock::now() - quitting;
  quitTimes.push_back(std::chrono::duration<double, std::milli>(quit).count());
  if (quit > heldUpQuit) ++heldUpQuits;
  return ready ? seconds : -1;
}

double sqliteCount(const fs::path& library) {
  const auto started = std::chrono::steady_clock::now();
  support::runProcess({"sqlite3", library.string(), "select count(*) from recordings"}, {.output = "/dev/null"});
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void BM_LaunchToReady(benchmark::State& state) {
  const auto files = libraries();
  if (!allExist(files)) {
    state.SkipWithError("MURMORY_BENCH_LIBRARIES must name libraries made by bench_TranscriptSearch");
    return;
  }
  std::vector<double> first;
  for (const auto& file : files) first.push_back(launchToReady(file));
  std::vector<std::vector<double>> launches(files.size()), counts(files.size());
  for (auto _ : state) {
    double round = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const double seconds = launchToReady(files[i]);
      if (seconds < 0) {
        state.SkipWithError("the application never answered ready");
        return;
      }
      launches[i].push_back(seconds * 1000);
      counts[i].push_back(sqliteCount(files[i]) * 1000);
      round += seconds;
    }
    state.SetIterationTime(round);
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string name = files[i].stem().string();
    state.counters[name + "_ms"] = median(launches[i]);
    state.counters["first_" + name + "_ms"] = first[i] * 1000;
    state.counters["sqlite3_" + name + "_ms"] = median(counts[i]);
  }
  state.counters["ratio"] = median(launches.back()) / median(launches.front());
  // Every quit of the run, the first launches' too.
  state.counters["quits"] = static_cast<double>(quitTimes.size());
  state.counters["quits_held_up"] = heldUpQuits;
  state.counters["quit_median_ms"] = median(quitTimes);
  state.counters["quit_longest_ms"] = *std::max_element(quitTimes.begin(), quitTimes.end());
}
BENCHMARK(BM_LaunchToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace
