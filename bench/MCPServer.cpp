// The MCP server's cost on a 10,000-recording library: search_transcripts through relay and server
// against the same search on DatabaseManager in-process; a trivial tools/call from a raw socket client
// against a raw Unix-socket echo of a reply of the same size; and a 1 MiB line through relay and
// server against the same line sent to the server directly.
//
// The relay is this build's murmory-mcp (beside this program in bin/); the library is generated into a
// temporary folder once per run and removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "App/MCP/MCPServer.h"
#include "App/MCP/MCPSocketListener.h"
#include "Database/RecordingStore.h"
#include "Database/SearchStore.h"

namespace {

namespace fs = std::filesystem;
using murmory::app::Json;
using murmory::db::DatabaseManager;

// MURMORY_BENCH_RECORDINGS sets a smaller library for quick runs.
int recordingCount() {
  const char* value = ::getenv("MURMORY_BENCH_RECORDINGS");
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 10'000;
}
constexpr int kSegmentsPerRecording = 5;

class UidOnly : public murmory::app::MCPPeerVerifying {
 public:
  murmory::app::MCPPeerVerdict verify(int) const override { return murmory::app::MCPPeerVerdict::allow(); }
};

// Reads whole lines from a descriptor.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::string line() {
    for (;;) {
      auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string out = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return out;
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

void writeAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

int connectTo(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

// Times each round trip so the median can be reported beside Google Benchmark's mean: one late
// wake-up of a thread moves a mean far more than a median. Counter "p50_us" is in microseconds.
class RoundTrips {
 public:
  explicit RoundTrips(benchmark::State& state) : state_(state) { samples_.reserve(1 << 16); }
  ~RoundTrips() {
    if (samples_.empty()) return;
    auto middle = samples_.begin() + static_cast<std::ptrdiff_t>(samples_.size() / 2);
    std::nth_element(samples_.begin(), middle, samples_.end());
    state_.counters["p50_us"] = benchmark::Counter(*middle);
  }
  template <class Fn>
  void time(Fn fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    samples_.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }

 private:
  benchmark::State& state_;
  std::vector<double> samples_;
};

class Fixture {
 public:
  static Fixture& shared() {
    static Fixture fixture;
    return fixture;
  }

  std::shared_ptr<DatabaseManager> database;
  std::shared_ptr<murmory::ai::ConnectQueryService> service;
  std::shared_ptr<murmory::app::MCPServer> server;
  fs::path folder;
  int relayIn = -1;
  int relayOut = -1;
  std::unique_ptr<LineReader> relayReader;
  int direct = -1;
  std::unique_ptr<LineReader> directReader;

 private:
  Fixture() {
    char pattern[] = "/tmp/murmory-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
    ::chmod(folder.c_str(), 0700);
    database = std::make_shared<DatabaseManager>(folder / "larkwell.db");
    for (int r = 0, n = recordingCount(); r < n; ++r) {
      auto id = database->saveRecording("Meeting " + std::to_string(r),
                                        murmory::platform::Date(std::chrono::seconds(1'700'000'000 + r)), 60,
                                        folder / "audio" / (std::to_string(r) + ".m4a"), 10, std::nullopt, std::nullopt,
                                        std::nullopt, false);
      std::vector<DatabaseManager::TranscriptSegment> segments;
      for (int s = 0; s < kSegmentsPerRecording; ++s) {
        DatabaseManager::TranscriptSegment segment;
        segment.startTime = s * 10;
        segment.endTime = s * 10 + 9;
        segment.speaker = "Speaker 1";
        segment.text = (r % 500 == 0 && s == 2) ? "the zebra budget was approved" : "we talked about the roadmap " +
                                                                                         std::to_string(r * 7 + s);
        segments.push_back(segment);
      }
      database->saveTranscript(id, "", std::nullopt, 1, segments);
    }
    service = std::make_shared<murmory::ai::ConnectQueryService>(
        database, murmory::ai::SlideImageStore(folder / "Slides", 0.8), std::make_shared<murmory::ai::LiveVideoFileInspector>());
    server = std::make_shared<murmory::app::MCPServer>(service, "bench");
    auto handler = [server = server](std::string_view line) { return server->handle(line); };
    auto relayPath = fs::read_symlink("/proc/self/exe").parent_path() / "murmory-mcp";
    relayListener_ = std::make_unique<murmory::app::MCPSocketListener>(
        handler, folder / "mcp-direct.sock", std::make_shared<murmory::app::MCPPeerVerifier>(relayPath));
    relayListener_->start();
    // The listener makes its socket's folder itself, private, and refuses one others may enter.
    rawListener_ = std::make_unique<murmory::app::MCPSocketListener>(handler, folder / "raw" / "mcp-direct.sock",
                                                                     std::make_shared<UidOnly>());
    rawListener_->start();
    direct = connectTo(folder / "raw" / "mcp-direct.sock");
    directReader = std::make_unique<LineReader>(direct);
    startRelay(relayPath);
  }
  ~Fixture() {
    ::close(relayIn);
    if (relayPid_ > 0) {
      ::kill(relayPid_, SIGKILL);
      ::waitpid(relayPid_, nullptr, 0);
    }
    ::close(direct);
    relayListener_.reset();
    rawListener_.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  void startRelay(const fs::path& relayPath) {
    int in[2], out[2];
    ::pipe2(in, O_CLOEXEC);
    ::pipe2(out, O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string dir = "MURMORY_MCP_SOCKET_DIR=" + folder.string();
    std::string noLaunch = "MURMORY_MCP_NO_LAUNCH=1";
    std::string home = "HOME=" + folder.string();
    char* envp[] = {dir.data(), noLaunch.data(), home.data(), nullptr};
    std::string binary = relayPath.string();
    char* argv[] = {binary.data(), nullptr};
    ::posix_spawn(&relayPid_, binary.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    relayIn = in[1];
    relayOut = out[0];
    relayReader = std::make_unique<LineReader>(relayOut);
    writeAll(relayIn, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n");
    relayReader->line();
  }
  std::unique_ptr<murmory::app::MCPSocketListener> relayListener_;
  std::unique_ptr<murmory::app::MCPSocketListener> rawListener_;
  pid_t relayPid_ = -1;
};

std::string searchRequest() {
  return Json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "tools/call"},
              {"params", {{"name", "search_transcripts"}, {"arguments", {{"query", "zebra budget"}}}}}}
             .dump() +
         "\n";
}

void BM_SearchTranscriptsInProcess(benchmark::State& state) {
  auto& fixture = Fixture::shared();
  RoundTrips trips(state);
  for (auto _ : state) {
    trips.time([&] {
      auto rows = fixture.database->searchTranscriptSegments("zebra budget", std::nullopt, 20);
      benchmark::DoNotOptimize(rows);
    });
  }
}
BENCHMARK(BM_SearchTranscriptsInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchTranscriptsThroughRelayAndServer(benchmark::State& state) {
  auto& fixture = Fixture::shared();
  const std::string request = searchRequest();
  RoundTrips trips(state);
  for (auto _ : state) {
    trips.time([&] {
      writeAll(fixture.relayIn, request);
      benchmark::DoNotOptimize(fixture.relayReader->line());
    });
  }
}
BENCHMARK(BM_SearchTranscriptsThroughRelayAndServer)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string missingRecordingRequest() {
  return Json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "tools/call"},
              {"params", {{"name", "get_recording"}, {"arguments", {{"recording_id", 99999999}}}}}}
             .dump() +
         "\n";
}

// The server alone, without the socket: what the transport adds is the difference.
void BM_TrivialCallHandleOnly(benchmark::State& state) {
  auto& fixture = Fixture::shared();
  const std::string request = missingRecordingRequest();
  const std::string_view line(request.data(), request.size() - 1);
  RoundTrips trips(state);
  for (auto _ : state) trips.time([&] { benchmark::DoNotOptimize(fixture.server->handle(line)); });
}
BENCHMARK(BM_TrivialCallHandleOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TrivialCallRawSocket(benchmark::State& state) {
  auto& fixture = Fixture::shared();
  const std::string request = missingRecordingRequest();
  RoundTrips trips(state);
  for (auto _ : state) {
    trips.time([&] {
      writeAll(fixture.direct, request);
      benchmark::DoNotOptimize(fixture.directReader->line());
    });
  }
}
BENCHMARK(BM_TrivialCallRawSocket)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A Unix-socket echo that answers each line with a reply of the size the server gives the same call.
void BM_RawSocketEchoOfTheSameSize(benchmark::State& state) {
  auto& fixture = Fixture::shared();
  const std::string request = missingRecordingRequest();
  const std::string reply = *fixture.server->handle(request.substr(0, request.size() - 1)) + "\n";
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  std::thread echo([fd = pair[1], reply] {
    LineReader reader(fd);
    while (!reader.line().empty()) writeAll(fd, reply);
  });
  LineReader reader(pair[0]);
  {
    RoundTrips trips(state);
    for (auto _ : state) {
      trips.time([&] {
        writeAll(pair[0], request);
        benchmark::DoNotOptimize(reader.line());
      });
    }
  }
  ::shutdown(pair[0], SHUT_WR);
  echo.join();
  ::close(pair[0]);
  ::close(pair[1]);
}
BENCHMARK(BM_RawSocketEchoOfTheSameSize)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::string largePing() {
  return Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}, {"params", {{"pad", std::string(1 << 20, 'p')}}}}.dump() +
         "\n";
}

void BM_OneMiBLineDirect(benchmark::State& state) {
  auto& fixture = Fixture::shared();
  const std::string request = largePing();
  RoundTrips trips(state);
  for (auto _ : state) {
    trips.time([&] {
      writeAll(fixture.direct, request);
      benchmark::DoNotOptimize(fixture.directReader->line());
    });
  }
}
BENCHMARK(BM_OneMiBLineDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneMiBLineThroughRelay(benchmark::State& state) {
  auto& fixture = Fixture::shared();
  const std::string request = largePing();
  RoundTrips trips(state);
  for (auto _ : state) {
    trips.time([&] {
      writeAll(fixture.relayIn, request);
      benchmark::DoNotOptimize(fixture.relayReader->line());
    });
  }
}
BENCHMARK(BM_OneMiBLineThroughRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
