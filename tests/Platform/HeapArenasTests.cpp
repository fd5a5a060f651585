#include "Platform/HeapArenas.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace murmory::platform {
namespace {

TEST(HeapArenasTest, TheBoundGivesWayToTheUsersOwnChoice) {
  struct Case {
    const char* arenaMax;
    const char* tunables;
    std::optional<int> bound;
  };
  const Case cases[] = {
      {nullptr, nullptr, heapArenas},
      {nullptr, "glibc.malloc.tcache_count=0", heapArenas},
      {"8", nullptr, std::nullopt},
      {nullptr, "glibc.malloc.check=0:glibc.malloc.arena_max=16", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(heapArenaBound(c.arenaMax, c.tunables), c.bound)
        << (c.arenaMax ? c.arenaMax : "-") << " / " << (c.tunables ? c.tunables : "-");
}

// The arenas malloc_info lists for the process.
int arenasListed() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* stream = ::open_memstream(&text, &size);
  ::malloc_info(0, stream);
  std::fclose(stream);
  int heaps = 0;
  for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos;) {
    rest.remove_prefix(rest.find("<heap nr=") + 1);
    ++heaps;
  }
  std::free(text);
  return heaps;
}

TEST(HeapArenasTest, ManyThreadsShareTheBoundedArenas) {
  if (std::getenv("MALLOC_ARENA_MAX") || std::getenv("GLIBC_TUNABLES")) GTEST_SKIP() << "the user bounds the arenas";
  // In a process of its own: the bound is the whole process's, and this one's threads have arenas already.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The arenas this process's threads made before it are the child's too.
    const int before = arenasListed();
    boundHeapArenas();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([] {
        std::vector<void*> blocks;
        for (int b = 0; b < 1000; ++b) blocks.push_back(std::malloc(200));
        for (void* block : blocks) std::free(block);
      });
    for (auto& thread : threads) thread.join();
    // Exits with the arenas the threads added beyond the bound.
    std::_Exit(std::max(0, arenasListed() - std::max(before, heapArenas)));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "arenas beyond the bound";
}

}  // namespace
}  // namespace murmory::platform
