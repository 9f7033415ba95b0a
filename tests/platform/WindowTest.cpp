/*
 * Drives the window emulation the way a program would: a class is registered with testProc, a
 * window is created from it, and runMessageLoop returns once a quit is posted. testProc logs every
 * message into g_seen and answers WM_DESTROY with a quit of 0, so closing the window ends the loop
 * with 0, whether the close comes from another thread or through SignalForwarder from SIGTERM.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/Window.h"

using namespace platform;

namespace {
std::vector<UINT> g_seen;

LRESULT testProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    g_seen.push_back(msg);
    if (msg == WM_DESTROY) {
        postQuitMessage(0);
        return 0;
    }
    return defWindowProc(hwnd, msg, wParam, lParam);
}

HWND makeWindow() {
    // Clears the registry and the message log so each test starts from the same state.
    resetWindowsForTests();
    g_seen.clear();
    WindowClass wc;
    wc.proc = testProc;
    wc.className = "TestClass";
    EXPECT_TRUE(registerClass(wc));
    HWND h = createWindow(0, "TestClass", "Title", WS_MINIMIZE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 0,
                          0, 400, 0, nullptr);
    EXPECT_NE(h, nullptr);
    return h;
}
} // namespace

TEST(Window, KeepsTheRegisteredData) {
    HWND h = makeWindow();
    // The style is kept as passed, the four flags of makeWindow combined.
    EXPECT_EQ(h->style, 0x20CA0000u);
    EXPECT_EQ(h->title, "Title");
    EXPECT_EQ(h->width, 400);
    EXPECT_EQ(h->height, 0);
    EXPECT_EQ(createWindow(0, "NoSuchClass", "", 0, 0, 0, 0, 0, nullptr), nullptr);
}

TEST(Window, CloseFromAnotherThreadEndsTheLoopWithZero) {
    HWND h = makeWindow();
    std::thread t([h] { postMessage(h, WM_CLOSE, 0, 0); });
    EXPECT_EQ(runMessageLoop(), 0);
    t.join();
    EXPECT_TRUE(h->destroyed);
    // defWindowProc turns the close into a destroy, so testProc sees exactly these two.
    EXPECT_EQ(g_seen, (std::vector<UINT>{WM_CLOSE, WM_DESTROY}));
}

TEST(Window, QuitCodeIsTheLoopResult) {
    makeWindow();
    postQuitMessage(7);
    EXPECT_EQ(runMessageLoop(), 7);
}

TEST(Window, SigtermPostsClose) {
    HWND h = makeWindow();
    {
        SignalForwarder fwd(h);
        ::kill(::getpid(), SIGTERM); // process-directed, as a service manager sends it
        EXPECT_EQ(runMessageLoop(), 0);
    }
    EXPECT_TRUE(h->destroyed);
}
