#pragma once
// Finding and starting a server by its ProgID, as COM activation does: the registry store names
// the server's class, its executable and its socket; when nothing listens on the socket, the
// executable is started with "-embedding" and given up to 10 s to open it.
//
// Thread contract: free functions; any thread. The process started by activate() is not waited
// for beyond its start (it serves other clients after this one): a caller that lives on after
// the server has ended keeps it as a zombie until the caller ends.
#include <sys/types.h>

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

// How often one activation lets a server it started fail (end with an exit code other than 0)
// before it gives up.
constexpr int kActivationFailedStarts = 3;

// Connects through `tryConnect` (true when connected); when that fails, starts the server's
// executable with "-embedding" in a session of its own and tries again until `timeout` has
// passed. A started server that ends before it is reached is started again; one that fails
// kActivationFailedStarts times ends the activation. The reason of a failure goes to `why`.
template <class TryConnect>
bool activate(const ServerLocation& where, TryConnect tryConnect, std::string& why,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Starts the executable with "-embedding", detached from the caller's session; its process id,
// or -1 (with the reason in `why`) when it could not be started.
pid_t startEmbedded(const std::string& executable, std::string& why);
// True when the started server has already ended: its exit code (-1 when a signal ended it)
// and how it ended, as a text, in `why`.
bool startedServerEnded(pid_t pid, int& exitCode, std::string& why);
// Waits until nothing accepts connections on the socket any more, at most until `deadline`.
// A server that has stopped taking clients (its last client left and it is ending) still
// listens for a moment; an activation waits for it to go before it starts a new one.
bool waitUntilNobodyListens(const std::string& socketPath, std::chrono::steady_clock::time_point deadline);
// Waits a little between two connection attempts during activation.
void activationPause();

template <class TryConnect>
bool activate(const ServerLocation& where, TryConnect tryConnect, std::string& why,
              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int failed = 0;;) {
        if (tryConnect())
            return true;
        if (failed == kActivationFailedStarts)
            return false; // `why` holds how the last start ended
        const pid_t pid = startEmbedded(where.executable, why);
        if (pid < 0)
            return false;
        std::string ended;
        int exitCode = 0;
        for (;;) {
            if (tryConnect())
                return true;
            if (startedServerEnded(pid, exitCode, ended))
                break;
            if (std::chrono::steady_clock::now() >= deadline) {
                why = "the server " + where.executable + " did not open " + where.socketPath + " within " +
                      std::to_string(timeout.count() / 1000) + " s";
                return false;
            }
            activationPause();
        }
        // Ended before this client reached it: it has already served another client and left
        // (exit code 0), or it lost the race against a server that another client started at
        // the same moment (that one is reached now), or it cannot start at all (then the next
        // starts fail the same way and the reason is told).
        if (exitCode != 0)
            ++failed;
        why = "the server " + where.executable + " " + ended + " before this client reached it";
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

} // namespace kitipc
