/*
 * Emulates window classes, windows and one process-wide message queue, and turns SIGTERM and
 * SIGINT into WM_CLOSE messages. createWindow copies a registered class's procedure into a new
 * Window owned by g_windows and returns a raw pointer to it. postMessage appends to the queue that
 * runMessageLoop drains, calling each live window's procedure until WM_QUIT arrives.
 * SignalForwarder runs a thread waiting on a pipe and a signalfd that posts WM_CLOSE to one
 * window, so a stop signal reaches the loop as an ordinary message.
 */
#include "platform/Window.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <vector>

namespace platform {

namespace {
// Guards the class map and window list only; destroyWindow and runMessageLoop use a window's
// fields without it.
std::mutex g_windowsLock;
std::map<std::string, WindowClass> g_classes;
// Windows are kept until resetWindowsForTests, so an HWND stays a valid pointer after
// destroyWindow and a late message to it is merely skipped.
std::vector<std::unique_ptr<Window>> g_windows;
} // namespace

MessageQueue& MessageQueue::instance() {
    static MessageQueue q;
    return q;
}

void MessageQueue::post(const Message& m) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(m);
    }
    m_cv.notify_one();
}

bool MessageQueue::get(Message& m) {
    std::unique_lock lock(m_mutex);
    // Blocks until a message exists; WM_QUIT is removed and left in m with false returned, so the
    // caller can read its exit code.
    m_cv.wait(lock, [this] { return !m_queue.empty(); });
    m = m_queue.front();
    m_queue.pop_front();
    return m.message != WM_QUIT;
}

void MessageQueue::reset() {
    std::lock_guard lock(m_mutex);
    m_queue.clear();
}

bool registerClass(const WindowClass& wc) {
    std::lock_guard lock(g_windowsLock);
    // emplace keeps the first class of a name, so a second registration returns false and changes
    // nothing.
    return g_classes.emplace(wc.className, wc).second;
}

const WindowClass* findClass(const std::string& name) {
    std::lock_guard lock(g_windowsLock);
    auto it = g_classes.find(name);
    // The pointer leads into the map and stays valid until resetWindowsForTests clears it.
    return it == g_classes.end() ? nullptr : &it->second;
}

HWND createWindow(std::uint32_t exStyle, const std::string& className, const std::string& title,
                  std::uint32_t style, int x, int y, int width, int height, void* instance) {
    std::lock_guard lock(g_windowsLock);
    auto it = g_classes.find(className);
    // An unknown class gives nullptr; the window keeps the procedure it was created with.
    if (it == g_classes.end())
        return nullptr;
    auto w = std::make_unique<Window>();
    w->exStyle = exStyle;
    w->className = className;
    w->title = title;
    w->style = style;
    w->x = x;
    w->y = y;
    w->width = width;
    w->height = height;
    w->instance = instance;
    w->proc = it->second.proc;
    g_windows.push_back(std::move(w));
    return g_windows.back().get();
}

bool destroyWindow(HWND hwnd) {
    // Marking destroyed before calling the procedure makes a second call, or one made inside
    // WM_DESTROY, return false without another WM_DESTROY.
    if (!hwnd || hwnd->destroyed)
        return false;
    hwnd->destroyed = true;
    if (hwnd->proc)
        hwnd->proc(hwnd, WM_DESTROY, 0, 0);
    return true;
}

bool postMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Queued without checking whether the window is destroyed; runMessageLoop drops such messages
    // on delivery.
    if (!hwnd)
        return false;
    MessageQueue::instance().post(Message{hwnd, msg, wParam, lParam});
    return true;
}

void postQuitMessage(int exitCode) {
    // The exit code travels in wParam, so postQuitMessage(3) makes runMessageLoop return 3.
    MessageQueue::instance().post(Message{nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0});
}

LRESULT defWindowProc(HWND hwnd, UINT msg, WPARAM, LPARAM) {
    if (msg == WM_CLOSE)
        destroyWindow(hwnd);
    return 0;
}

int runMessageLoop() {
    Message m;
    while (MessageQueue::instance().get(m)) {
        // Messages for a null, destroyed or procedure-less window are discarded; WM_QUIT never
        // arrives here because get returns false for it.
        if (m.hwnd && !m.hwnd->destroyed && m.hwnd->proc)
            m.hwnd->proc(m.hwnd, m.message, m.wParam, m.lParam);
    }
    return static_cast<int>(static_cast<std::intptr_t>(m.wParam));
}

void resetWindowsForTests() {
    std::lock_guard lock(g_windowsLock);
    g_classes.clear();
    g_windows.clear();
    MessageQueue::instance().reset();
}

// ---- signals ----------------------------------------------------------------------------

namespace {
// Atomic because onStopSignal reads it inside a signal handler; -1 means the handler writes
// nothing.
std::atomic<int> g_signalPipe{-1};

extern "C" void onStopSignal(int) {
    int fd = g_signalPipe.load();
    if (fd >= 0) {
        char c = 'S';
        // write may change errno under code the signal interrupted, so errno is restored; each
        // signal writes one 'S'.
        int saved = errno;
        (void)!::write(fd, &c, 1);
        errno = saved;
    }
}
} // namespace

SignalForwarder::SignalForwarder(HWND hwnd) {
    // If pipe2 fails, nothing else is set up: no mask, no handlers, no thread.
    if (::pipe2(m_pipe, O_CLOEXEC) != 0)
        return;
    // The calling thread and every thread started after this point inherit the two signals
    // blocked; the forwarder's thread reads them from a signalfd, so no handler has to run in a
    // thread that sleeps in a wait (a sanitizer may hold a handler back until the thread leaves
    // its call, which for the message loop is never). The handler stays for threads that existed
    // before and take the signal themselves.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, &m_previousMask);
    m_signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    g_signalPipe.store(m_pipe[1]);
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    const int readFd = m_pipe[0];
    const int signalFd = m_signalFd;
    m_thread = std::thread([readFd, signalFd, hwnd] {
        for (;;) {
            pollfd fds[2] = {{readFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
            // If signalfd failed only the pipe is watched; the wait has no timeout, and EINTR just
            // repeats it.
            int r = ::poll(fds, signalFd >= 0 ? 2 : 1, -1);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return;
            if (fds[1].revents & POLLIN) {
                signalfd_siginfo info;
                if (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                    postMessage(hwnd, WM_CLOSE, 0, 0);
            }
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                char c = 0;
                ssize_t n = ::read(readFd, &c, 1);
                // 'Q' from the destructor, end of file or a read error ends the thread; any other
                // byte, the 'S' of onStopSignal, posts WM_CLOSE.
                if (n <= 0 || c == 'Q')
                    return;
                postMessage(hwnd, WM_CLOSE, 0, 0);
            }
        }
    });
}

SignalForwarder::~SignalForwarder() {
    // The 'Q' must be written before join, since the thread otherwise waits in poll for ever.
    if (m_pipe[1] >= 0) {
        char q = 'Q';
        (void)!::write(m_pipe[1], &q, 1);
    }
    if (m_thread.joinable())
        m_thread.join();
    // Sets both signals to their default action, not to any earlier handler, clears the handler's
    // pipe, and restores the saved mask on the calling thread.
    if (m_pipe[1] >= 0) {
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGINT, &sa, nullptr);
        g_signalPipe.store(-1);
        ::pthread_sigmask(SIG_SETMASK, &m_previousMask, nullptr);
    }
    if (m_signalFd >= 0)
        ::close(m_signalFd);
    for (int fd : m_pipe)
        if (fd >= 0)
            ::close(fd);
}

} // namespace platform
