#pragma once
// The process's heap as the operating system sees it.
//
// Thread contract: any thread.
namespace platform {

// Hands the heap's free memory back to the operating system as far as the allocator can (after a
// large teardown, so that the process's resident size falls again); it takes a few milliseconds.
void releaseFreeMemory();

} // namespace platform
