#pragma once
// How the threads of the model runtimes wait. libgomp, on which ggml's CPU backend runs, reads once,
// as it is loaded, how long a thread spins at a barrier before it sleeps. Its default (300,000 turns,
// milliseconds) burns, on a busy machine, the cores that the thread it waits for needs: two embedding
// jobs beside a load of one busy thread per core ran 6.7 times slower than alone, at four times the
// CPU. Sleeping at once (the passive policy) costs every barrier ggml crosses between two operations
// a wake-up: quiet generation ran 0.37x llama-bench. A tenth of the default spin covers the gap
// between two operations and sleeps through anything longer: quiet generation keeps llama-bench's
// speed, and the loaded jobs wait as the passive ones do (bench/ComputeWaiting).
namespace murmory::platform {

// The spin, in libgomp's turns, the application's computations wait with.
inline constexpr const char* computeSpinCount = "30000";

// Sets GOMP_SPINCOUNT to `computeSpinCount` in this process's environment unless the user chose how
// libgomp waits (OMP_WAIT_POLICY or GOMP_SPINCOUNT is set); true when it set it, and so when a
// process that has libgomp loaded already must exec itself again for the choice to take. Call it
// before any thread is started.
bool chooseComputeWaiting();

}  // namespace murmory::platform
