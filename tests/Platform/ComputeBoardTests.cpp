// The compute budgets of two real processes sharing the cores through the user's board.
#include "Platform/ComputeBoard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/ComputeThreadBudget.h"
#include "support/Eventually.h"
#include "support/FileMode.h"
#include "support/SmallDisk.h"
#include "support/TempFolder.h"

namespace murmory::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Another process computing beside the test's: one computation on a budget of `capacity` threads
// over the board in `runtime`, which follows its share and tells each width it steps at, until
// told to end; with `othersReady`, its budget reads that many other programs' threads ready.
class ComputingProcess {
 public:
  enum class Ending { endsItsComputation, exitsWhileComputing };

  ComputingProcess(const fs::path& runtime, int wants, int capacity = 8, std::optional<int> othersReady = std::nullopt) {
    if (::pipe2(reports_, O_CLOEXEC) != 0 || ::pipe2(control_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ != 0) {
      ::close(reports_[1]);
      ::close(control_[0]);
      return;
    }
    ::close(reports_[0]);
    ::close(control_[1]);
    {
      ComputeSpinControl spin;
      if (othersReady) {
        spin.othersReady = [othersReady] { return othersReady; };
        spin.setSpinning = [](bool) {};
      }
      ComputeThreadBudget budget(capacity, 2s, {}, spin, {}, ComputeBoard::open(runtime));
      budget.run(wants, {}, [&](const ComputeShare& width) {
        for (int told = 0;;) {
          const int now = width.forNextStep();
          if (now != told && ::write(reports_[1], &now, sizeof now) != sizeof now) ::_exit(3);
          told = now;
          pollfd control{control_[0], POLLIN, 0};
          if (::poll(&control, 1, 1) <= 0) continue;
          char order = 0;
          // 'x': ends the process with the computation running, its entry left on the board.
          if (::read(control_[0], &order, 1) == 1 && order == 'x') ::_exit(0);
          return;
        }
      });
    }
    ::_exit(0);
  }
  ComputingProcess(const ComputingProcess&) = delete;
  ComputingProcess& operator=(const ComputingProcess&) = delete;
  ~ComputingProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(reports_[0]);
    if (control_[1] >= 0) ::close(control_[1]);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Whether it steps at `threads`, as last told (waiting up to 10 s for it).
  bool stepsAt(int threads) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (last_ != threads) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd report{reports_[0], POLLIN, 0};
      if (left <= 0ms || ::poll(&report, 1, static_cast<int>(left.count())) <= 0) return false;
      int width = 0;
      if (::read(reports_[0], &width, sizeof width) != sizeof width) return false;
      last_ = width;
    }
    return true;
  }
  int lastWidth() const { return last_; }
  // Ends its computation, then the process, and reaps it.
  void end(Ending how = Ending::endsItsComputation) {
    const char order = how == Ending::exitsWhileComputing ? 'x' : 'e';
    if (::write(control_[1], &order, 1) != 1) return;
    reap();
  }
  // Kills it; `reap`: and reaps it, else it stays a zombie until this is destroyed.
  void kill(bool reapIt) {
    ::kill(pid_, SIGKILL);
    if (reapIt) return reap();
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }

 private:
  void reap() {
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
  pid_t pid_ = -1;
  bool reaped_ = false;
  int reports_[2] = {-1, -1};
  int control_[2] = {-1, -1};
  int last_ = 0;
};

// A computation of this process starting while another process computes: it gets its share of
// the cores beside that one, not the whole, and the other narrows to make room; as this one ends,
// the other widens back.
TEST(ComputeBoardTest, AComputationBesideAnotherProcesssGetsItsShareAndTheOtherNarrowsAndWidensBack) {
  struct Case {
    const char* name;
    int otherWants;
    int wants;
    bool fixed;  // this one's width fixed at what it wants
    int otherAlone, beside, otherBeside;
  };
  const Case cases[] = {
      {"two of eight on eight cores", 8, 8, false, 8, 4, 4},
      {"one wanting little leaves the rest to the other", 2, 8, false, 2, 6, 2},
      {"a fixed width is kept, the other gives way", 8, 6, true, 8, 6, 2},
  };
  for (const auto& c : cases) {
    testing::TempFolder runtime;
    ComputingProcess other(runtime.path(), c.otherWants);
    ASSERT_TRUE(other.started()) << c.name;
    ASSERT_TRUE(other.stepsAt(c.otherAlone)) << c.name << ": alone it steps at " << other.lastWidth();
    ComputeThreadBudget budget(8, 2s, {}, {}, {}, ComputeBoard::open(runtime.path()));
    int beside = 0;
    bool otherNarrowed = false;
    ASSERT_TRUE(budget.run(
        c.wants, {},
        [&](const ComputeShare& width) {
          beside = width.forNextStep();
          otherNarrowed = other.stepsAt(c.otherBeside);
        },
        {.fixedWidth = c.fixed}))
        << c.name;
    EXPECT_EQ(beside, c.beside) << c.name;
    EXPECT_TRUE(otherNarrowed) << c.name << ": the other steps at " << other.lastWidth();
    EXPECT_TRUE(other.stepsAt(c.otherAlone)) << c.name << ": widened back to " << other.lastWidth();
    other.end();
  }
}

// Two computations in different processes beside other programs' threads that outnumber the cores:
// neither is alone, so they share half the cores and spin there, where their threads fit, and
// sleep at the barriers where a width fixed beyond its share makes them outnumber those cores. The
// spin is decided again as the other process narrows: beside its width from before, the threads
// of the two outnumbered the half.
TEST(ComputeBoardTest, ComputationsInTwoProcessesSleepAtTheBarriersOnlyWhereTheirThreadsOutnumberTheCoresTheyShare) {
  struct Case {
    const char* name;
    int wants;
    bool fixed;
    int width, otherBeside;
    bool sleeps;
  };
  const Case cases[] = {
      {"both at their shares of half the 8 cores", 8, false, 2, 2, false},
      {"one fixed at 6 of the half's 4", 6, true, 6, 1, true},
  };
  for (const auto& c : cases) {
    testing::TempFolder runtime;
    // Both read the same other programs' threads, as two processes on the same cores do.
    ComputingProcess other(runtime.path(), 8, 8, 20);
    ASSERT_TRUE(other.stepsAt(8)) << c.name;
    std::mutex mutex;
    std::vector<bool> told;
    ComputeSpinControl spin;
    spin.othersReady = [] { return std::optional<int>(20); };
    spin.setSpinning = [&](bool on) {
      std::lock_guard lock(mutex);
      told.push_back(on);
    };
    const auto sleepingNow = [&] {
      std::lock_guard lock(mutex);
      return !told.empty() && !told.back();
    };
    ComputeThreadBudget budget(8, 2s, {}, spin, {}, ComputeBoard::open(runtime.path()));
    int width = 0;
    bool otherNarrowed = false, asDecided = false;
    ASSERT_TRUE(budget.run(
        c.wants, {},
        [&](const ComputeShare& share) {
          width = share.forNextStep();
          otherNarrowed = other.stepsAt(c.otherBeside);
          asDecided = testing::eventually([&] { return sleepingNow() == c.sleeps; });
        },
        {.fixedWidth = c.fixed}))
        << c.name;
    EXPECT_EQ(width, c.width) << c.name;
    EXPECT_TRUE(otherNarrowed) << c.name << ": the other steps at " << other.lastWidth();
    EXPECT_TRUE(asDecided) << c.name << (c.sleeps ? ": spinning" : ": sleeping");
    // Its end leaves the other process's computation alone: the spin is back.
    EXPECT_FALSE(sleepingNow()) << c.name;
    other.end();
    // Alone, on the board too, it keeps its full width and its spin.
    const auto toldBefore = told;
    ASSERT_TRUE(budget.run(8, {}, [&](const ComputeShare& share) { width = share.forNextStep(); })) << c.name;
    EXPECT_EQ(width, 8) << c.name;
    EXPECT_EQ(told, toldBefore) << c.name;
  }
}

// A test process's computations are recorded on a board in a runtime folder made for that process
// alone: never on the user's own, where the user's session and the suite's other test processes
// would count them and narrow theirs.
TEST(ComputeBoardTest, ATestProcesssBoardIsInARuntimeFolderOfItsOwn) {
  const auto board = ComputeBoard::forThisUser();
  ASSERT_TRUE(board) << "no board in " << (std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "(unset)");
  const fs::path folder = board->file().parent_path().parent_path();
  EXPECT_EQ(folder.parent_path(), fs::temp_directory_path()) << board->file();
  EXPECT_EQ(folder.filename().string().rfind("murmory-run-", 0), 0u) << board->file();
  EXPECT_EQ(testing::modeOf(folder), 0700u);
}

// However another process ends, crashed or not, its computations hold no widths after it: one
// narrowed beside it widens back while it runs, and one that starts after it has all it wants.
TEST(ComputeBoardTest, AProcessThatHasEndedHoldsNoWidths) {
  enum class End { killedNotReaped, killedAndReaped, exitedWhileComputing, endedItsComputation };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"killed, its parent not yet told", End::killedNotReaped},
      {"killed and reaped", End::killedAndReaped},
      {"exited while computing", End::exitedWhileComputing},
      {"ended its computation", End::endedItsComputation},
  };
  for (const auto& c : cases) {
    testing::TempFolder runtime;
    auto board = ComputeBoard::open(runtime.path());
    ASSERT_TRUE(board);
    ComputingProcess other(runtime.path(), 8);
    ASSERT_TRUE(other.stepsAt(8)) << c.name;
    const auto before = board->record({});
    ASSERT_TRUE(before) << c.name;
    ASSERT_EQ(before->size(), 1u) << c.name;
    EXPECT_EQ(before->front().pid, other.pid()) << c.name;
    ComputeThreadBudget budget(8, 2s, {}, {}, {}, board);
    int beside = 0;
    bool otherNarrowed = false, widenedBack = false;
    ASSERT_TRUE(budget.run(8, {}, [&](const ComputeShare& share) {
      beside = share.forNextStep();
      otherNarrowed = other.stepsAt(4);
      if (!otherNarrowed) return;
      switch (c.end) {
        case End::killedNotReaped: other.kill(false); break;
        case End::killedAndReaped: other.kill(true); break;
        case End::exitedWhileComputing: other.end(ComputingProcess::Ending::exitsWhileComputing); break;
        case End::endedItsComputation: other.end(); break;
      }
      widenedBack = testing::eventually([&] { return share.forNextStep() == 8; });
    })) << c.name;
    EXPECT_EQ(beside, 4) << c.name;
    ASSERT_TRUE(otherNarrowed) << c.name << ": the other steps at " << other.lastWidth();
    EXPECT_TRUE(widenedBack) << c.name;
    const auto after = board->record({});
    ASSERT_TRUE(after) << c.name;
    EXPECT_TRUE(after->empty()) << c.name;
    int width = 0;
    ASSERT_TRUE(budget.run(8, {}, [&](const ComputeShare& share) { width = share.forNextStep(); })) << c.name;
    EXPECT_EQ(width, 8) << c.name << ": alone";
  }
}

// The board is the user's alone, 0600 in a 0700 folder; where it cannot be, there is none, and the
// budget shares its cores among its own computations only.
TEST(ComputeBoardTest, TheBoardIsTheUsersAloneOrThereIsNone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& runtime)> prepare;
    bool board;
  };
  const Case cases[] = {
      {"a fresh runtime folder", [](const fs::path&) {}, true},
      {"a board left open to others is made private",
       [](const fs::path& runtime) {
         fs::create_directory(runtime / "murmory");
         ::chmod((runtime / "murmory").c_str(), 0700);
         std::ofstream(runtime / "murmory" / "computations") << "";
         ::chmod((runtime / "murmory" / "computations").c_str(), 0644);
       },
       true},
      {"no runtime folder", [](const fs::path& runtime) { fs::remove_all(runtime); }, false},
      {"the runtime folder a file",
       [](const fs::path& runtime) {
         fs::remove_all(runtime);
         std::ofstream(runtime) << "x";
       },
       false},
      {"its folder open to others",
       [](const fs::path& runtime) {
         fs::create_directory(runtime / "murmory");
         ::chmod((runtime / "murmory").c_str(), 0755);
       },
       false},
      {"its folder a link",
       [](const fs::path& runtime) {
         fs::create_directory(runtime / "elsewhere");
         ::chmod((runtime / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(runtime / "elsewhere", runtime / "murmory");
       },
       false},
      {"its folder another user's",
       [](const fs::path& runtime) {
         fs::create_directory(runtime / "murmory");
         ::chmod((runtime / "murmory").c_str(), 0700);
         if (::geteuid() == 0 && ::chown((runtime / "murmory").c_str(), 65534, 65534) != 0) FAIL();
       },
       false},
      {"the board a link",
       [](const fs::path& runtime) {
         fs::create_directory(runtime / "murmory");
         ::chmod((runtime / "murmory").c_str(), 0700);
         std::ofstream(runtime / "target") << "";
         fs::create_symlink(runtime / "target", runtime / "murmory" / "computations");
       },
       false},
      {"the board a folder",
       [](const fs::path& runtime) {
         fs::create_directory(runtime / "murmory");
         ::chmod((runtime / "murmory").c_str(), 0700);
         fs::create_directory(runtime / "murmory" / "computations");
       },
       false},
  };
  for (const auto& c : cases) {
    if (std::string(c.name) == "its folder another user's" && ::geteuid() != 0) continue;  // only root can make one
    testing::TempFolder base;
    const fs::path runtime = base / "runtime";
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    c.prepare(runtime);
    const auto board = ComputeBoard::open(runtime);
    EXPECT_EQ(board != nullptr, c.board) << c.name;
    if (!board) {
      // The budget still runs its computations, alone at their full width.
      ComputeThreadBudget budget(8, 2s, {}, {}, {}, board);
      int width = 0;
      EXPECT_TRUE(budget.run(8, {}, [&](const ComputeShare& share) { width = share.forNextStep(); })) << c.name;
      EXPECT_EQ(width, 8) << c.name;
      continue;
    }
    EXPECT_EQ(board->file(), runtime / "murmory" / "computations") << c.name;
    EXPECT_EQ(testing::modeOf(runtime / "murmory"), 0700u) << c.name;
    EXPECT_EQ(testing::modeOf(board->file()), 0600u) << c.name;
    const auto others = board->record({{.wanted = 8, .fixed = false, .width = 8}});
    ASSERT_TRUE(others) << c.name;
    EXPECT_TRUE(others->empty()) << c.name;
  }
}

// A process that only sleeps until it is killed, reaped as this goes.
class SleepingProcess {
 public:
  SleepingProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  SleepingProcess(const SleepingProcess&) = delete;
  SleepingProcess& operator=(const SleepingProcess&) = delete;
  ~SleepingProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Its start time in clock ticks since boot, as /proc gives it.
  unsigned long long start() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 22; ++i) fields >> field;  // state .. itrealvalue
    unsigned long long ticks = 0;
    fields >> ticks;
    return ticks;
  }

 private:
  pid_t pid_ = -1;
};

// Only a line of a living process, as it started, within the bounds of a real computation counts:
// a pid another process has taken since, and a line that is not one of the board's, count for
// nothing and are dropped at the next write.
TEST(ComputeBoardTest, OnlyWellFormedLinesOfLivingProcessesCount) {
  SleepingProcess living;
  ASSERT_GT(living.pid(), 0);
  const std::string pid = std::to_string(living.pid());
  const std::string start = std::to_string(living.start());
  ASSERT_NE(start, "0");
  const std::string counted = pid + " " + start + " 6 0 3";
  struct Case {
    const char* name;
    std::string line;
    bool counts;
  };
  const Case cases[] = {
      {"the living process as it started", counted, true},
      {"its fixed computation", pid + " " + start + " 4 1 4", true},
      {"its pid, taken since by it from another process", pid + " " + std::to_string(living.start() + 1) + " 8 0 8", false},
      {"no start time", pid + " 8 0 8", false},
      {"no threads wanted", pid + " " + start + " 0 0 1", false},
      {"more threads than any machine's", pid + " " + start + " 5000 0 8", false},
      {"a width of none", pid + " " + start + " 8 0 0", false},
      {"fixed neither way", pid + " " + start + " 8 2 8", false},
      {"a field more", counted + " 1", false},
      {"a pid of none", "0 " + start + " 8 0 8", false},
      {"a negative pid", "-" + pid + " " + start + " 8 0 8", false},
      {"a pid past any", "4294967297 " + start + " 8 0 8", false},
      {"words", "eight threads please", false},
  };
  for (const auto& c : cases) {
    testing::TempFolder runtime;
    auto board = ComputeBoard::open(runtime.path());
    ASSERT_TRUE(board) << c.name;
    std::ofstream(board->file()) << c.line << '\n';
    const auto others = board->record({});
    ASSERT_TRUE(others) << c.name;
    ASSERT_EQ(others->size(), c.counts ? 1u : 0u) << c.name;
    EXPECT_EQ(testing::fileText(board->file()), c.counts ? c.line + '\n' : "") << c.name;
    if (c.counts) {
      EXPECT_EQ(others->front().pid, living.pid()) << c.name;
    }
  }
  // Of several, those that count in the order of their pids, whatever the file's order.
  SleepingProcess second;
  testing::TempFolder runtime;
  auto board = ComputeBoard::open(runtime.path());
  ASSERT_TRUE(board);
  const pid_t high = std::max(living.pid(), second.pid()), low = std::min(living.pid(), second.pid());
  const auto lineOf = [&](pid_t p, int wanted) {
    const auto& process = p == living.pid() ? living : second;
    return std::to_string(p) + " " + std::to_string(process.start()) + " " + std::to_string(wanted) + " 0 " +
           std::to_string(wanted) + "\n";
  };
  std::ofstream(board->file()) << lineOf(high, 2) << "words\n" << lineOf(low, 3);
  const auto others = board->record({});
  ASSERT_TRUE(others);
  EXPECT_EQ(*others, (std::vector<ComputeBoard::Elsewhere>{{low, {.wanted = 3, .fixed = false, .width = 3}},
                                                           {high, {.wanted = 2, .fixed = false, .width = 2}}}));
}

// A runtime folder too full to hold the board's write leaves no process reading widths that are
// not so, neither the writer's lines from before nor part of its new ones: each then shares its
// own cores alone, and the board is used again once it can be written.
TEST(ComputeBoardTest, ABoardItsFullFolderCannotHoldCountsNoOne) {
  testing::TempFolder base;
  testing::SmallDisk disk(base / "runtime", 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  auto reader = ComputeBoard::open(disk.path());
  ASSERT_TRUE(reader);
  // The writer, another process: told how many computations to record, it answers whether it could.
  int orders[2], answers[2];
  ASSERT_EQ(::pipe2(orders, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    // Its copy of the orders' writing end would keep it waiting for orders once the test is done.
    ::close(orders[1]);
    ::close(answers[0]);
    auto board = ComputeBoard::open(disk.path());
    for (int count = 0; board && ::read(orders[0], &count, sizeof count) == sizeof count;) {
      const std::vector<ComputeBoard::Computation> mine(static_cast<std::size_t>(count), {.wanted = 8, .fixed = false, .width = 8});
      const char recorded = board->record(mine) ? 1 : 0;
      if (::write(answers[1], &recorded, 1) != 1) break;
    }
    ::_exit(0);
  }
  ASSERT_GT(writer, 0);
  const auto recordInWriter = [&](int count) {
    char recorded = -1;
    if (::write(orders[1], &count, sizeof count) != sizeof count || ::read(answers[0], &recorded, 1) != 1) return -1;
    return static_cast<int>(recorded);
  };
  EXPECT_EQ(recordInWriter(1), 1);
  auto seen = reader->record({});
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->size(), 1u);
  disk.fill();
  // More lines than fit the board's page: the write needs room the folder no longer has.
  EXPECT_EQ(recordInWriter(600), 0);
  seen = reader->record({});
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->empty()) << seen->size() << " computations told by a board that could not be written";
  disk.unfill();
  EXPECT_EQ(recordInWriter(2), 1);
  seen = reader->record({});
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->size(), 2u);
  ::close(orders[1]);
  ::waitpid(writer, nullptr, 0);
  for (const int fd : {orders[0], answers[0], answers[1]}) ::close(fd);
}

}  // namespace
}  // namespace murmory::platform
