// Test executables end the way the application does: once every test has run, the shared worker
// pool is stopped and joined before the process's static objects go. Work a test left on the pool
// (a poll that a stopped component had already handed over) would otherwise read objects that exit
// is destroying.
#include <gtest/gtest.h>

#include "Platform/Concurrency.h"

namespace {

class WorkerPoolDrain : public ::testing::Environment {
 public:
  void TearDown() override {
    murmory::platform::workerPool().stop();
    murmory::platform::workerPool().join();
  }
};

[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new WorkerPoolDrain);

}  // namespace
