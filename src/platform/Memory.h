#pragma once
// The process's heap as the operating system sees it.
//
// Thread contract: any thread.
namespace platform {

// Hands the heap's free memory back to the operating system as far as the allocator can (after a
// large teardown, so that the process's resident size falls again); it takes a few milliseconds.
void releaseFreeMemory();

// Keeps the allocator's trim and mmap thresholds fixed at their initial values, set once at the
// process's start. Otherwise the first large block freed raises both for good, and the free top
// of a thread's own heap, which releaseFreeMemory() cannot hand back, is kept up to that size.
void fixHeapThresholds();

} // namespace platform
