// Test executables end the way the application does: once every test has run, the recording's and
// the shared worker pools are stopped and joined before the process's static objects go. Work a
// test left on a pool (a poll that a stopped component had already handed over) would otherwise
// read objects that exit is destroying.
#include <gtest/gtest.h>

#include "Platform/Concurrency.h"

namespace {

class WorkerPoolDrain : public ::testing::Environment {
 public:
  void TearDown() override {
    for (auto* pool : {&murmory::platform::recordingPool(), &murmory::platform::workerPool()}) {
      pool->stop();
      pool->join();
    }
  }
};

[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new WorkerPoolDrain);

}  // namespace
