#pragma once
// The process entry: start-up, message loop and shutdown of the server.
//
// Thread contract: wWinMain runs on the main thread only; WndProc runs on the thread that runs
// the message loop (the main thread).
#include "platform/Window.h"

// Exit codes of the process entry.
namespace exitcode {
constexpr int Ok = 0;
constexpr int InitFailed = -2;          // OpcManager::init failed
constexpr int CommandTablesFailed = -1; // the command tables could not be loaded
constexpr int StartFailed = -3;         // namespace, start or configuration load failed
constexpr int RegistrationFailed = -4;  // registering or unregistering failed
} // namespace exitcode

// `commandLine` is the text behind the program name, or nullptr.
int wWinMain(void* hInstance, void* hPrevInstance, const char* commandLine, int nShowCmd);
platform::LRESULT WndProc(platform::HWND hwnd, platform::UINT msg, platform::WPARAM wParam,
                          platform::LPARAM lParam);

// Observes the shutdown sequence (tests); called with a step's name as the entry reaches it.
void setShutdownObserver(void (*observer)(const char* step));
