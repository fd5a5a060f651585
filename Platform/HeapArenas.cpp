#include "Platform/HeapArenas.h"

#include <malloc.h>

#include <cstdlib>

namespace murmory::platform {

std::optional<int> heapArenaBound(const char* mallocArenaMax, const char* glibcTunables) {
  if (mallocArenaMax != nullptr) return std::nullopt;
  if (glibcTunables != nullptr && std::string_view(glibcTunables).find("glibc.malloc.arena_max") != std::string_view::npos)
    return std::nullopt;
  return heapArenas;
}

void boundHeapArenas() {
  if (const auto bound = heapArenaBound(std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES")))
    ::mallopt(M_ARENA_MAX, *bound);
}

}  // namespace murmory::platform
