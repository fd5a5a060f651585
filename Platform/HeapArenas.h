#pragma once
// How many heaps (arenas) glibc's malloc keeps for the process. glibc gives a thread that finds the
// arenas busy one of its own, up to eight per core, and the blocks a thread frees stay parked in
// its arena: after a thousand library searches spread over the worker pool's threads, about 40 MB
// stayed resident at idle that malloc_trim did not give back. A few arenas shared by every thread
// keep that small at little cost in contention (bench/UnifiedSearchEngine BM_ResidentAfterSearches).
#include <optional>
#include <string_view>

namespace murmory::platform {

// The arenas the process keeps.
inline constexpr int heapArenas = 2;

// The bound to set, or none when the user chose one: `mallocArenaMax` and `glibcTunables` are the
// values of MALLOC_ARENA_MAX and GLIBC_TUNABLES (null when unset); glibc reads either at start.
std::optional<int> heapArenaBound(const char* mallocArenaMax, const char* glibcTunables);

// Bounds this process's arenas by `heapArenaBound` of its environment. Call it first in main,
// before threads start: a thread that already has an arena of its own keeps it.
void boundHeapArenas();

}  // namespace murmory::platform
