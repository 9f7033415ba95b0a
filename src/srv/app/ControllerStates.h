#pragma once
// The texts of a network controller's connection in the server's status answer (one detail line
// "Controller NAME: STATE" per controller). calvora-opc prints them as they come and quotes them
// in its help; its help test holds the two to these texts.
//
// Thread contract: constants only.

namespace controllerstate {

// The server contacts its controllers only once a client activates an AE subscription.
inline constexpr const char* kNotStarted =
    "not started: contacted once a client activates an event subscription";
inline constexpr const char* kDisconnected = "disconnected";
inline constexpr const char* kConnected = "connected, not yet running (replaying its existing events)";
inline constexpr const char* kRunning = "running";

} // namespace controllerstate
