#pragma once
// How the threads of the model runtimes wait. libgomp, on which ggml's CPU backend runs, reads once,
// as it is loaded, how a thread waits at a barrier: by default it spins, which on a busy machine
// burns the cores that the thread it waits for needs (two picture-indexing jobs at once ran ten
// times slower, nine tenths of their time in the wait loop).
namespace murmory::platform {

// Sets OMP_WAIT_POLICY=passive in this process's environment unless the user chose a policy
// (OMP_WAIT_POLICY or GOMP_SPINCOUNT is set); true when it set it, and so when a process that has
// libgomp loaded already must exec itself again for the choice to take. Call it before any thread
// is started.
bool choosePassiveComputeWaiting();

}  // namespace murmory::platform
