#pragma once
// Ending the process at once: no destructors, no atexit handlers, no flushing of the C library's
// buffers; what the kernel closes is all that is closed.
//
// Thread contract: any thread.
namespace platform {

[[noreturn]] void exitProcessNow(int code);

} // namespace platform
