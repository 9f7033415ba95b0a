#pragma once
// The production Open Interface: reaches the network controller at the address and port given to
// connect() over TCP and speaks the JSON-line protocol of docs/ncsim.md.
//
// getVersion, registerClientInterface and deregisterClientInterface concern this component only
// and are answered here; every other call goes to the controller and blocks until its reply.
// A failed call raises oi::ComError with the controller's HRESULT and description; without a
// usable connection a call fails with OIERROR_NO_CONNECTION.
//
// Thread contract: as ICalvoraOpenInterface states. Callbacks run on the reader thread of the
// current connection, one at a time, under m_sinkMutex (re-entrant, so that the sink may
// deregister from inside a callback); deregisterClientInterface and the destructor take it and so
// wait for a callback in progress. A lost connection gives raw_connectionBroken once, on the
// reader thread. The instance must not be destroyed from inside one of its own callbacks.
// Lock order: m_mutex before nothing (it is never held while calling the controller or the sink);
// m_sinkMutex before m_mutex; m_reportMutex before nothing (released before the report runs).
#include "oi/ICalvoraOpenInterface.h"
#include "oi/OiTcpChannel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace oi {

class OiTcpOpenInterface final : public ICalvoraOpenInterface4 {
public:
    struct Options {
        // Longest wait for a TCP connection, for the controller to take a call, and for its reply
        // (whatever callbacks arrive meanwhile); a controller that exceeds it is treated as a lost
        // connection.
        int ioTimeoutMs = 10000;
        std::size_t maxLineBytes = wire::kMaxLineBytes;
        // Where the binding reports what a controller sent that it had to drop: a line that fails
        // the protocol's checks (the connection then ends) or a callback the sink could not take.
        // One line of text per report (a quoted line's control characters and backslashes
        // escaped), at most one report per kReportIntervalMs; the reports in between are counted
        // into the next.
        // Without a next one, their count is reported on its own by the first call to the
        // controller once the interval has passed (the connection check makes one every few
        // seconds), or when the instance ends. None: nothing is reported. Runs on a reader
        // thread, the calling thread or the destroying thread.
        std::function<void(const std::string& text)> report = nullptr;
        // Opens the connection to the controller at address and port (as OiTcpSocket::connectTcp,
        // which is used when none is given): an invalid socket and a reason in *error on failure.
        std::function<OiTcpSocket(const std::string& address, std::uint16_t port, int timeoutMs,
                                  std::string* error)>
            connector = nullptr;
        // The subscriptions are answered after the replay of the controller's existing events:
        // their replies may come later than the I/O time-out, as long as the controller is never
        // silent for that long, and at most this long after the call (the server's own replay
        // time-out).
        int replayTimeoutMs = 120000;
    };
    static constexpr std::uint64_t kReportIntervalMs = 60000;
    // The most that a report's quote of a dropped line takes (its control characters and
    // backslashes escaped).
    static constexpr std::size_t kReportExcerptBytes = 200;

    static constexpr const char* kVersion = "OI-TCP 1.0";

    OiTcpOpenInterface() : OiTcpOpenInterface(Options{}) {}
    explicit OiTcpOpenInterface(Options options);
    ~OiTcpOpenInterface() override;
    OiTcpOpenInterface(const OiTcpOpenInterface&) = delete;
    OiTcpOpenInterface& operator=(const OiTcpOpenInterface&) = delete;

    std::string getVersion() override;
    HRESULT registerClientInterface(std::shared_ptr<ICalvoraOpenInterfaceEvents_V0300> sink) override;
    HRESULT deregisterClientInterface() override;
    HRESULT connect(const std::string& address, std::uint16_t port, const std::string& userName,
                    const std::string& password) override;
    HRESULT disconnect() override;
    std::string getNetworkControllerVersion() override;
    HRESULT ackAllFaults() override;
    HRESULT resetAllFaults() override;
    HRESULT setSubscription(VariantBool on, TOIEventGroup group) override;
    HRESULT setSubscriptionEvacAlarm(VariantBool on) override;
    HRESULT setSubscriptionFaultAlarm(VariantBool on) override;
    HRESULT setSubscriptionResources(VariantBool on, const std::string& names) override;
    std::uint32_t createCall(const std::string& routing, std::int32_t priority, VariantBool partial,
                             const std::string& startChime, const std::string& endChime,
                             VariantBool liveSpeech, const std::string& audioInput,
                             const std::string& messages, std::int32_t repeat) override;
    HRESULT startCreatedCall(std::uint32_t callId) override;
    HRESULT stopCall(std::uint32_t callId) override;
    HRESULT abortCall(std::uint32_t callId) override;
    HRESULT addToCall(std::uint32_t callId, const std::string& routing) override;
    HRESULT removeFromCall(std::uint32_t callId, const std::string& routing) override;
    HRESULT ackEvacAlarm() override;
    HRESULT resetEvacAlarm() override;
    HRESULT ackFault(std::int32_t eventId) override;
    HRESULT resetFault(std::int32_t eventId) override;
    HRESULT setSubscriptionBgmRouting(VariantBool on, const std::string& channel) override;
    HRESULT setBgmRouting(const std::string& channel, const std::string& routing) override;
    HRESULT addBgmRouting(const std::string& channel, const std::string& routing) override;
    HRESULT removeBgmRouting(const std::string& channel, const std::string& routing) override;
    HRESULT setBgmVolume(const std::string& routing, std::int32_t volume) override;
    HRESULT incrementBgmVolume(const std::string& routing) override;
    HRESULT decrementBgmVolume(const std::string& routing) override;
    HRESULT resolveFault(std::int32_t eventId) override;
    HRESULT setTime(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                    std::int32_t minute, std::int32_t second) override;

    // Why the last connection was lost (empty while none was); for diagnostics and tests.
    std::string lastBreakReason() const;

private:
    // One TCP connection and what this instance knows of it; the channel's listener.
    class Link;

    std::shared_ptr<Link> currentLink() const;
    // Sends one call on the current connection; raises ComError on a failed reply or without one.
    OiTcpChannel::Reply invoke(const char* name, nlohmann::json args,
                               OiTcpChannel::CallKind kind = OiTcpChannel::CallKind::Plain);
    HRESULT invokeHr(const char* name, nlohmann::json args) { return invoke(name, std::move(args)).hr; }
    HRESULT subscribe(const char* name, nlohmann::json args) {
        return invoke(name, std::move(args), OiTcpChannel::CallKind::Subscription).hr;
    }
    // Ends a link in order (no break report) and keeps it for joining when called on its reader.
    void retire(std::shared_ptr<Link> link);
    void reapRetired();

    // Reader thread: the link's callbacks, its rejected lines and its break.
    void deliver(const Link& link, const wire::CallbackSpec& spec, const nlohmann::json& args);
    void onLinkBroken(const std::string& reason, bool established);
    // Hands text about the controller at peer to Options::report, rate-limited.
    void report(const std::string& peer, const std::string& text);
    // Reports how many reports were left out, once the interval has passed (`atEnd`: at once).
    void reportLeftOut(bool atEnd);

    const Options m_options;

    mutable std::mutex m_mutex; // guards m_link, m_retired, m_lastBreak
    std::shared_ptr<Link> m_link;
    std::vector<std::shared_ptr<Link>> m_retired;
    std::string m_lastBreak;

    std::mutex m_reportMutex; // guards the four below; held only while they are read and set
    bool m_reported = false;
    std::uint64_t m_lastReportMs = 0;
    std::uint64_t m_unreported = 0;
    std::string m_unreportedPeer; // of the last report left out

    std::recursive_mutex m_sinkMutex; // guards m_sink; held while a callback runs
    std::shared_ptr<ICalvoraOpenInterfaceEvents_V0300> m_sink;
};

} // namespace oi
