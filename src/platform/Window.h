#pragma once
// Stand-in for the hidden window and the main thread's message loop.
//
// The window class and window records keep what the server registers (class name, title, style,
// size, icon id) as data; nothing is drawn. Messages posted from any thread are queued for the
// thread that runs the loop; getMessage() returns 0 when it takes the quit message.
// SIGTERM and SIGINT post WM_CLOSE to the window that installSignalHandlers() names, so a service
// manager stops the server the way closing its window would.
//
// Thread contract: postMessage/postQuitMessage from any thread (postMessage is safe from a signal
// handler only through the signal forwarder below); getMessage/dispatch on the loop's thread.
#include <signal.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;

constexpr std::uint32_t CS_VREDRAW = 0x0001;
constexpr std::uint32_t CS_HREDRAW = 0x0002;
constexpr std::uint32_t WS_MINIMIZE = 0x20000000;
constexpr std::uint32_t WS_CAPTION = 0x00C00000;
constexpr std::uint32_t WS_SYSMENU = 0x00080000;
constexpr std::uint32_t WS_MINIMIZEBOX = 0x00020000;
constexpr int COLOR_WINDOW = 5;

struct Window;
using HWND = Window*;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct WindowClass {
    std::uint32_t size = 80; // the extended class record's size
    std::uint32_t style = 0;
    WNDPROC proc = nullptr;
    int classExtra = 0;
    int windowExtra = 0;
    void* instance = nullptr;
    int iconId = 0;
    int cursor = 32512; // the standard arrow
    int background = 0;
    std::string menuName;
    std::string className;
    int smallIconId = 0;
};

struct Window {
    std::uint32_t exStyle = 0;
    std::string className;
    std::string title;
    std::uint32_t style = 0;
    int x = 0, y = 0, width = 0, height = 0;
    void* instance = nullptr;
    WNDPROC proc = nullptr;
    bool destroyed = false;
};

struct Message {
    HWND hwnd = nullptr;
    UINT message = WM_NULL;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

// The message queue of the thread that runs the loop (one per process here: the main thread's).
class MessageQueue {
public:
    static MessageQueue& instance();
    void post(const Message& m);
    // Blocks for the next message; false when it is the quit message (its code in m.wParam).
    bool get(Message& m);
    // Clears the queue and the quit flag (tests that run more than one loop in a process).
    void reset();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Message> m_queue;
};

bool registerClass(const WindowClass& wc);
const WindowClass* findClass(const std::string& name);
HWND createWindow(std::uint32_t exStyle, const std::string& className, const std::string& title,
                  std::uint32_t style, int x, int y, int width, int height, void* instance);
bool destroyWindow(HWND hwnd);
bool postMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
void postQuitMessage(int exitCode);
// The default procedure: WM_CLOSE destroys the window (which sends it WM_DESTROY).
LRESULT defWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Runs the loop until the quit message; returns its code.
int runMessageLoop();
// Drops all registered classes and windows (tests).
void resetWindowsForTests();

// SIGTERM and SIGINT post WM_CLOSE to `hwnd` (nullptr: stop forwarding). A small thread owned by
// the forwarder waits for the signals, so nothing unsafe runs in a signal handler. Construct it
// on the main thread before the other threads start: they inherit the two signals blocked, so
// only the forwarder's thread takes them.
class SignalForwarder {
public:
    explicit SignalForwarder(HWND hwnd);
    ~SignalForwarder();
    SignalForwarder(const SignalForwarder&) = delete;
    SignalForwarder& operator=(const SignalForwarder&) = delete;

private:
    std::thread m_thread;
    int m_pipe[2] = {-1, -1};
    int m_signalFd = -1;
    sigset_t m_previousMask{};
};

} // namespace platform
