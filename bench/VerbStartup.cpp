// What a verb that only talks to the running application costs from spawn to exit: `murmory status`
// against a running application, and `murmory-mcp` from its spawn until it has relayed the answer to
// initialize from the application's MCP server, beside `true` and a C hello world (the floors of any
// program's start). Each round runs the four once, interleaved, so that a shared machine's drift
// moves them all; the counters are medians over the rounds, in milliseconds, and the peak resident
// memory of each program in MB. status_reply_ms is the application's answer to the same request sent
// from the benchmark's own process.
//
// The programs are this build's (beside this benchmark in bin/); the application runs with its own
// home, runtime and settings folders in a temporary folder, with AI Apps switched on.
//
// Last measured (medians of 31 rounds, a shared machine): `murmory status` 5.7 ms and 5.1 MB (104 ms
// and 61.7 MB while `murmory` was the whole application, loading 211 shared objects), of which the
// application's answer is 0.5 ms; `murmory-mcp` to its relayed initialize 3.2 ms and 3.2 MB; `true`
// 1.5 ms, the C hello world 1.6 ms.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// Milliseconds from `started` until `pid` exits; negative when it did not exit 0.
double reap(pid_t pid, std::chrono::steady_clock::time_point started) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

class RunningApplication {
 public:
  RunningApplication() {
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(home_ / "tmp");  // the launch sweeps its temporary folder: not the machine's
    fs::create_directories(home_ / "config" / "murmory");
    std::ofstream(home_ / "config" / "murmory" / "settings.json") << R"({"connect.mcpEnabled": true})";
    options_ = {.environment = {"HOME=" + home_.path().string(), "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                                "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                "XDG_DATA_HOME=" + (home_ / "data").string(), "TMPDIR=" + (home_ / "tmp").string(),
                                "MURMORY_LOG_LEVEL=error", "MURMORY_MCP_NO_LAUNCH=1"},
                .unset = {"XDG_*", "DBUS_SESSION_BUS_ADDRESS"}};
    auto appOptions = options_;
    appOptions.output = home_ / "app.log";
    pid_ = support::spawnProcess({besideThisProgram("murmory").string()}, appOptions);
    const auto started = std::chrono::steady_clock::now();
    while (!ready_ && std::chrono::steady_clock::now() - started < 120s) {
      auto reply = murmory::app::sendControlRequest(socket(), "status", 5s);
      ready_ = reply && reply->find("state=ready") != std::string::npos && fs::exists(home_ / "run" / "murmory" / "mcp-direct.sock");
      if (!ready_) usleep(10'000);
    }
  }
  ~RunningApplication() {
    murmory::app::sendControlRequest(socket(), "quit", 5s);
    if (!support::waitForExit(pid_, 30s)) support::stopProcess(pid_);
  }
  bool ready() const { return ready_; }
  const support::ProcessOptions& options() const { return options_; }
  fs::path socket() const { return home_ / "run" / "murmory" / "control.sock"; }

 private:

  support::TempFolder home_{fs::temp_directory_path(), "murmory-verb-bench-"};
  support::ProcessOptions options_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// `args` run to their end; `measure` goes before them (the peak memory helper), when given.
double runToEnd(std::vector<std::string> args, support::ProcessOptions options, std::vector<std::string> measure = {}) {
  options.output = "/dev/null";
  args.insert(args.begin(), measure.begin(), measure.end());
  const auto started = std::chrono::steady_clock::now();
  return reap(support::spawnProcess(args, options), started);
}

// The relay from its spawn until the answer to initialize is read; negative when the answer is the
// relay's own (it did not reach the application) or the relay failed.
double relayInitialize(const support::ProcessOptions& base, std::vector<std::string> measure = {}) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  auto options = base;
  options.descriptors = {{in[0], 0}, {out[1], 1}};
  measure.push_back(besideThisProgram("murmory-mcp").string());
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = support::spawnProcess(measure, options);
  ::close(in[0]);
  ::close(out[1]);
  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"bench","version":"1"}}})"
      "\n";
  bool written = ::write(in[1], request.data(), request.size()) == static_cast<ssize_t>(request.size());
  std::string answer;
  char buffer[4096];
  while (written && answer.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) break;
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  ::close(in[1]);  // the AI app goes: the relay ends
  const bool ended = reap(pid, started) >= 0;
  ::close(out[0]);
  const bool relayed = answer.find("\"result\"") != std::string::npos && answer.find("isn't reachable") == std::string::npos;
  return ended && relayed ? ms : -1;
}

void BM_VerbStartup(benchmark::State& state) {
  RunningApplication application;
  if (!application.ready()) {
    state.SkipWithError("the application never answered ready with its MCP socket");
    return;
  }
  const std::vector<std::pair<std::string, std::vector<std::string>>> programs{
      {"true", {"true"}},
      {"hello", {MURMORY_BENCH_HELLO}},
      {"status", {besideThisProgram("murmory").string(), "status"}},
  };
  const std::string relay = "mcp_initialize";
  auto run = [&](std::size_t i, std::vector<std::string> measure = {}) {
    return i < programs.size() ? runToEnd(programs[i].second, application.options(), std::move(measure))
                               : relayInitialize(application.options(), std::move(measure));
  };
  auto name = [&](std::size_t i) { return i < programs.size() ? programs[i].first : relay; };
  std::vector<std::vector<double>> times(programs.size() + 1);
  std::vector<double> replies;
  for (auto _ : state) {
    double round = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
      const double ms = run(i);
      if (ms < 0) {
        const std::string why = "a program failed: " + name(i);
        state.SkipWithError(why.c_str());
        return;
      }
      times[i].push_back(ms);
      round += ms / 1000;
    }
    // The application's own answer, asked from this process: the part of `status` no program's
    // start can take away.
    const auto asked = std::chrono::steady_clock::now();
    murmory::app::sendControlRequest(application.socket(), "status", 5s);
    replies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    state.SetIterationTime(round);
  }
  state.counters["status_reply_ms"] = median(replies);
  // Peak memory, once each, under the small parent that can see it.
  support::TempFolder scratch(fs::temp_directory_path(), "murmory-verb-peak-");
  for (std::size_t i = 0; i < times.size(); ++i) {
    state.counters[name(i) + "_ms"] = median(times[i]);
    const fs::path figure = scratch / name(i);
    if (run(i, {MURMORY_BENCH_PEAK_MEMORY, figure.string()}) < 0) continue;
    double kB = 0;
    std::ifstream(figure) >> kB;
    state.counters[name(i) + "_MB"] = kB / 1024;
  }
}
BENCHMARK(BM_VerbStartup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(31);

}  // namespace
