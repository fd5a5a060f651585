#include "Platform/ComputeWaiting.h"

#include <cstdlib>

namespace murmory::platform {

bool chooseComputeWaiting() {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr) return false;
  return ::setenv("GOMP_SPINCOUNT", computeSpinCount, 0) == 0;
}

}  // namespace murmory::platform
