#pragma once
// Finding and starting a server by its ProgID, as COM activation does: the registry store names
// the server's class, its executable and its socket; when nothing listens on the socket, the
// executable is started with "-embedding" and given up to 10 s to open it.
//
// Thread contract: free functions; any thread.
#include <chrono>
#include <optional>
#include <string>

namespace kitipc {

struct ServerLocation {
    std::string classId;
    std::string executable;
    std::string socketPath;
};

// The registered server of a ProgID (version-independent or not), or nullopt.
std::optional<ServerLocation> findServer(const std::string& progId);

// Connects through `tryConnect` (true when connected); when that fails, starts the server's
// executable with "-embedding" in a session of its own and tries again until `timeout` has
// passed. The reason of a failure goes to `why`.
template <class TryConnect>
bool activate(const ServerLocation& where, TryConnect tryConnect, std::string& why,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Starts the executable with "-embedding", detached from the caller; false when it could not
// be started.
bool startEmbedded(const std::string& executable, std::string& why);
// Waits a little between two connection attempts during activation.
void activationPause();

template <class TryConnect>
bool activate(const ServerLocation& where, TryConnect tryConnect, std::string& why,
              std::chrono::milliseconds timeout) {
    if (tryConnect())
        return true;
    if (!startEmbedded(where.executable, why))
        return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (tryConnect())
            return true;
        activationPause();
    }
    why = "the server " + where.executable + " did not open " + where.socketPath + " within " +
          std::to_string(timeout.count() / 1000) + " s";
    return false;
}

} // namespace kitipc
