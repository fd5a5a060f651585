#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <future>
#include <set>
#include <string>

#include "Platform/Threads.h"

namespace murmory::platform {
namespace {

struct Seen {
  std::string name;
  int nice = 0;
};

Seen currentThread() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return {name, ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)))};
}

TEST(Threads, QualityOfServiceMapsToNiceValues) {
  const std::pair<int, int> cases[] = {{33, 0}, {25, 0}, {17, 10}, {9, 19}, {-1, 0}, {42, 10}};
  for (auto [raw, nice] : cases) EXPECT_EQ(niceValue(qualityOfService(raw)), nice) << raw;
}

TEST(Threads, ADetachedThreadRunsNamedAtItsLevelWithItsStack) {
  std::promise<std::pair<Seen, std::size_t>> seen;
  startDetachedThread("fs-test-a-very-long-name", QualityOfService::utility, 4u << 20, [&seen] {
    pthread_attr_t attributes;
    std::size_t stack = 0;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
      ::pthread_attr_getstacksize(&attributes, &stack);
      ::pthread_attr_destroy(&attributes);
    }
    seen.set_value({currentThread(), stack});
  });
  auto [thread, stack] = seen.get_future().get();
  EXPECT_EQ(thread.name, "fs-test-a-very-");  // the kernel's 15 bytes
  EXPECT_GE(thread.nice, 10);
  EXPECT_GE(stack, 4u << 20);
}

TEST(Threads, EveryThreadOfAConfiguredPoolIsNamedAndLowered) {
  auto pool = makeConfiguredPool("fs-pool", 3, QualityOfService::utility);
  std::set<std::string> names;
  for (int i = 0; i < 12; ++i) {
    std::promise<Seen> seen;
    asio::post(*pool, [&seen] { seen.set_value(currentThread()); });
    auto thread = seen.get_future().get();
    names.insert(thread.name);
    EXPECT_GE(thread.nice, 10);
  }
  EXPECT_EQ(names, std::set<std::string>{"fs-pool"});
  pool->join();
}

}  // namespace
}  // namespace murmory::platform
