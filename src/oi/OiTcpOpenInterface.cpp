/*
 * Implements the Open Interface over TCP. Each connect builds a Link that owns an OiTcpChannel and
 * serves as its listener. Calls go through invoke() on the current link, which turns a failed
 * reply into a ComError. Callbacks arrive on the link's reader thread and pass to deliver(), which
 * converts their JSON arguments and calls the registered sink under m_sinkMutex. A link that is
 * replaced or disconnected is retired. If its reader is the current thread, it cannot be joined
 * there, so it waits in m_retired until reapRetired() or the destructor. Reports pass through a
 * rate limiter that counts what it drops and tells the count later.
 */
#include "oi/OiTcpOpenInterface.h"

#include "oi/ComError.h"
#include "oi/DiagEvent.h"
#include "oi/OiTcpLogOn.h"
#include "platform/Clock.h"
#include "platform/ControlEscape.h"

#include <optional>

#include <string_view>
#include <utility>

namespace oi {

namespace {

[[noreturn]] void raise(TOIError code, HRESULT hr = E_FAIL) {
    // The ComError description is the OIERROR name; the HRESULT is E_FAIL unless the caller passes
    // another.
    throw ComError(hr, oiErrorName(code));
}

// The start of a dropped line for a report. Its control characters, a tab too, are written escaped:
// a report is one line of text, which a NUL would end (for whoever reads it as a C string) and a
// line break would break. Its backslashes are escaped as well, so that the quote shows the
// controller's bytes as they were: a line that holds the four characters \x00 reads apart from one
// that holds a NUL. Cut between two characters, escaped or not, at most kReportExcerptBytes.
std::string excerpt(std::string_view line) {
    std::string quoted;
    std::string buffer;
    for (std::size_t at = 0; at < line.size();) {
        // One character: a byte and the UTF-8 continuation bytes after it (at most a sequence's).
        std::size_t end = at + 1;
        // A lead byte plus up to three continuation bytes, so a two-byte character such as é is
        // kept whole and never split by the cut.
        while (end < line.size() && end - at < 4 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) {
            ++end;
        }
        const std::string_view shown = platform::escapeControls(
            line.substr(at, end - at), buffer, platform::Tab::escaped, platform::Backslash::escaped);
        // Stops before the character that would pass the limit and marks the cut with three dots;
        // a line that fits is shown whole with no mark.
        if (quoted.size() + shown.size() > OiTcpOpenInterface::kReportExcerptBytes) {
            return quoted + "...";
        }
        quoted.append(shown);
        at = end;
    }
    return quoted;
}

} // namespace

// Forwards one channel's events to the owning interface, tagged with the peer name.
class OiTcpOpenInterface::Link final : public OiTcpChannel::Listener {
public:
    Link(OiTcpOpenInterface& owner, std::string peerName, OiTcpSocket socket, OiTcpChannel::Options options)
        : peer(std::move(peerName)), m_owner(owner), channel(std::move(socket), options, *this) {}

    void onCallback(const wire::CallbackSpec& spec, const nlohmann::json& args) override {
        m_owner.deliver(*this, spec, args);
    }
    void onRejectedLine(const std::string& reason, std::string_view line) override {
        // The excerpt is appended only for a line with content; an oversize line arrives as an
        // empty view.
        m_owner.report(peer, reason + "; the connection ends" +
                                 (line.empty() ? std::string() : "; the line: " + excerpt(line)));
    }
    void onBroken(const std::string& reason, bool established) override {
        m_owner.onLinkBroken(reason, established);
    }

    const std::string peer; // address:port, for reports

private:
    OiTcpOpenInterface& m_owner;

public:
    // Declared last, so it is built last and destroyed first. Its destructor joins the reader
    // while peer and m_owner are still valid for callbacks in progress.
    OiTcpChannel channel;
};

OiTcpOpenInterface::OiTcpOpenInterface(Options options) : m_options(options) {}

OiTcpOpenInterface::~OiTcpOpenInterface() {
    std::shared_ptr<Link> link;
    std::vector<std::shared_ptr<Link>> retired;
    {
        // The links are taken out under m_mutex and closed outside it. A reader in onLinkBroken
        // takes m_mutex, so joining it while holding m_mutex could wait forever.
        std::lock_guard lock(m_mutex);
        link = std::move(m_link);
        retired = std::move(m_retired);
    }
    if (link) {
        link->channel.close();
    }
    for (auto& r : retired) {
        r->channel.close();
    }
    // The readers are joined now, so no callback is running or will start.
    reportLeftOut(true);
    std::lock_guard sinkLock(m_sinkMutex);
    m_sink.reset();
}

std::string OiTcpOpenInterface::lastBreakReason() const {
    std::lock_guard lock(m_mutex);
    return m_lastBreak;
}

std::shared_ptr<OiTcpOpenInterface::Link> OiTcpOpenInterface::currentLink() const {
    std::lock_guard lock(m_mutex);
    // A copy, so the link stays alive for the length of a call even if connect or disconnect
    // replaces m_link meanwhile.
    return m_link;
}

void OiTcpOpenInterface::retire(std::shared_ptr<Link> link) {
    if (!link) {
        return;
    }
    link->channel.close();
    // close() has joined the reader unless that reader is this thread. Only such a link is kept,
    // because destroying its channel here would try to join the thread itself.
    if (link->channel.onReaderThread()) {
        // Its reader is this very thread: it ends when the callback returns and is joined later.
        std::lock_guard lock(m_mutex);
        m_retired.push_back(std::move(link));
    }
}

void OiTcpOpenInterface::reapRetired() {
    std::vector<std::shared_ptr<Link>> retired;
    {
        std::lock_guard lock(m_mutex);
        // Swapped out under m_mutex and destroyed outside it, for the same reason as in the
        // destructor.
        retired.swap(m_retired);
    }
    std::vector<std::shared_ptr<Link>> keep;
    for (auto& r : retired) {
        // A link whose reader is still this thread goes back into the list for a later reap.
        if (r->channel.onReaderThread()) {
            keep.push_back(std::move(r));
        }
    }
    retired.clear(); // joins the others
    if (!keep.empty()) {
        std::lock_guard lock(m_mutex);
        for (auto& k : keep) {
            m_retired.push_back(std::move(k));
        }
    }
}

OiTcpChannel::Reply OiTcpOpenInterface::invoke(const char* name, nlohmann::json args,
                                               OiTcpChannel::CallKind kind) {
    // Writes a held-back report count once the interval has passed, so the count is told even if
    // no further report comes.
    reportLeftOut(false);
    const std::shared_ptr<Link> link = currentLink();
    if (!link) {
        raise(OIERROR_NO_CONNECTION);
    }
    if (link->channel.onReaderThread()) {
        // From inside a callback: the reply could only be read by this very thread.
        raise(OIERROR_INTERNAL_ERROR, E_UNEXPECTED);
    }
    const wire::CallSpec* spec = wire::findCall(name);
    auto reply = link->channel.call(*spec, std::move(args), kind);
    // No reply means the connection broke, before the call or while it waited.
    if (!reply) {
        raise(OIERROR_NO_CONNECTION);
    }
    // A failure HRESULT raises with the controller's own code and text; success codes, S_FALSE
    // included, are returned.
    if (reply->hr < 0) {
        throw ComError(reply->hr, reply->error);
    }
    return std::move(*reply);
}

std::string OiTcpOpenInterface::getVersion() {
    return kVersion;
}

HRESULT OiTcpOpenInterface::registerClientInterface(std::shared_ptr<ICalvoraOpenInterfaceEvents_V0300> sink) {
    if (!sink) {
        raise(OIERROR_INVALID_PARAMETERS, E_POINTER);
    }
    std::lock_guard lock(m_sinkMutex);
    // A second registration raises rather than replacing the first sink.
    if (m_sink) {
        raise(OIERROR_ALREADY_REGISTERED);
    }
    m_sink = std::move(sink);
    return S_OK;
}

HRESULT OiTcpOpenInterface::deregisterClientInterface() {
    // Taking m_sinkMutex waits for a deliver() in progress, so no callback runs after this
    // returns.
    std::lock_guard lock(m_sinkMutex);
    if (!m_sink) {
        raise(OIERROR_NOT_REGISTERED);
    }
    m_sink.reset();
    return S_OK;
}

HRESULT OiTcpOpenInterface::connect(const std::string& address, std::uint16_t port,
                                    const std::string& userName, const std::string& password) {
    reapRetired();
    // The password proves itself against the controller's nonce and never goes on the wire.
    const auto logOnArgs = [&](const nlohmann::json& nonce) -> std::optional<nlohmann::json> {
        // A nonce that is not a string in makeNonce's exact form, or a proof that could not be
        // computed, yields no arguments.
        if (!nonce.is_string() || !logon::isNonce(nonce.get_ref<const std::string&>()))
            return std::nullopt;
        std::string proof = logon::proof(password, nonce.get_ref<const std::string&>(), userName);
        if (proof.empty())
            return std::nullopt;
        return nlohmann::json{
            {"address", address}, {"port", port}, {"user", userName}, {"proof", std::move(proof)}};
    };
    std::shared_ptr<Link> old = currentLink();
    if (old && !old->channel.isBroken()) {
        // Already connected: the controller answers a second log-on itself.
        auto args = logOnArgs(invoke("logOnChallenge", nlohmann::json::object()).result);
        if (!args) {
            raise(OIERROR_INTERNAL_ERROR);
        }
        return invokeHr("connect", std::move(*args));
    }
    {
        std::lock_guard lock(m_mutex);
        // A broken or absent link is dropped before the new attempt, so calls made meanwhile raise
        // OIERROR_NO_CONNECTION.
        m_link.reset();
    }
    retire(std::move(old));

    // Port 0 is refused only after the old link has gone.
    if (port == 0) {
        raise(OIERROR_INVALID_PARAMETERS, E_INVALIDARG);
    }
    std::string error;
    // A connector given in the options replaces the plain TCP connect; on failure its error text
    // becomes lastBreakReason().
    OiTcpSocket socket = m_options.connector
                             ? m_options.connector(address, port, m_options.ioTimeoutMs, &error)
                             : OiTcpSocket::connectTcp(address, port, m_options.ioTimeoutMs, &error);
    if (!socket.valid()) {
        std::lock_guard lock(m_mutex);
        m_lastBreak = error;
        // The lock guard is released by unwinding when raise throws.
        raise(OIERROR_UNABLE_TO_MAKE_CONNECTION);
    }
    auto link = std::make_shared<Link>(
        *this, address + ":" + std::to_string(port), std::move(socket),
        OiTcpChannel::Options{m_options.ioTimeoutMs, m_options.maxLineBytes, m_options.replayTimeoutMs});
    // Started before the first call, because only the reader completes replies.
    link->channel.start();
    auto reply = link->channel.call(*wire::findCall("logOnChallenge"), nlohmann::json::object());
    std::optional<nlohmann::json> args;
    if (reply && reply->hr >= 0) {
        args = logOnArgs(reply->result);
        reply.reset();
        if (args) {
            // As LogOn, so m_established is set as the reply is read. A break from then on reaches
            // the sink as raw_connectionBroken.
            reply = link->channel.call(*wire::findCall("connect"), std::move(*args),
                                       OiTcpChannel::CallKind::LogOn);
        }
    }
    if (!reply || reply->hr < 0) {
        // Refused, or lost before the log-on completed: there was no session to report broken.
        retire(link);
        if (reply && reply->hr < 0) {
            throw ComError(reply->hr, reply->error);
        }
        raise(OIERROR_UNABLE_TO_MAKE_CONNECTION);
    }
    {
        std::lock_guard lock(m_mutex);
        // Published only after a successful log-on, so invoke() never uses a half-made link.
        m_link = link;
    }
    return reply->hr;
}

HRESULT OiTcpOpenInterface::disconnect() {
    reapRetired();
    const std::shared_ptr<Link> link = currentLink();
    // Sent first: if it raises, the lines after it do not run and the link stays current.
    const HRESULT hr = invokeHr("disconnect", nlohmann::json::object());
    {
        std::lock_guard lock(m_mutex);
        // Cleared only if no connect replaced the link meanwhile.
        if (m_link == link) {
            m_link.reset();
        }
    }
    retire(link);
    return hr;
}

std::string OiTcpOpenInterface::getNetworkControllerVersion() {
    return invoke("getNetworkControllerVersion", nlohmann::json::object()).result.get<std::string>();
}

HRESULT OiTcpOpenInterface::ackAllFaults() {
    return invokeHr("ackAllFaults", nlohmann::json::object());
}

HRESULT OiTcpOpenInterface::resetAllFaults() {
    return invokeHr("resetAllFaults", nlohmann::json::object());
}

HRESULT OiTcpOpenInterface::setSubscription(VariantBool on, TOIEventGroup group) {
    // The group is sent as its number.
    return subscribe("setSubscription", {{"on", on}, {"group", static_cast<std::int32_t>(group)}});
}

HRESULT OiTcpOpenInterface::setSubscriptionEvacAlarm(VariantBool on) {
    return subscribe("setSubscriptionEvacAlarm", {{"on", on}});
}

HRESULT OiTcpOpenInterface::setSubscriptionFaultAlarm(VariantBool on) {
    return subscribe("setSubscriptionFaultAlarm", {{"on", on}});
}

HRESULT OiTcpOpenInterface::setSubscriptionResources(VariantBool on, const std::string& names) {
    return subscribe("setSubscriptionResources", {{"on", on}, {"resources", names}});
}

std::uint32_t OiTcpOpenInterface::createCall(const std::string& routing, std::int32_t priority,
                                             VariantBool partial, const std::string& startChime,
                                             const std::string& endChime, VariantBool liveSpeech,
                                             const std::string& audioInput, const std::string& messages,
                                             std::int32_t repeat) {
    // VariantBool flags go as their numbers (-1 on, 0 off); the new call's id is read from the
    // reply's result.
    return invoke("createCall", {{"routing", routing},
                                 {"priority", priority},
                                 {"partial", partial},
                                 {"startChime", startChime},
                                 {"endChime", endChime},
                                 {"liveSpeech", liveSpeech},
                                 {"audioInput", audioInput},
                                 {"messages", messages},
                                 {"repeat", repeat}})
        .result.get<std::uint32_t>();
}

HRESULT OiTcpOpenInterface::startCreatedCall(std::uint32_t callId) {
    return invokeHr("startCreatedCall", {{"callId", callId}});
}

HRESULT OiTcpOpenInterface::stopCall(std::uint32_t callId) {
    return invokeHr("stopCall", {{"callId", callId}});
}

HRESULT OiTcpOpenInterface::abortCall(std::uint32_t callId) {
    return invokeHr("abortCall", {{"callId", callId}});
}

HRESULT OiTcpOpenInterface::addToCall(std::uint32_t callId, const std::string& routing) {
    return invokeHr("addToCall", {{"callId", callId}, {"routing", routing}});
}

HRESULT OiTcpOpenInterface::removeFromCall(std::uint32_t callId, const std::string& routing) {
    return invokeHr("removeFromCall", {{"callId", callId}, {"routing", routing}});
}

HRESULT OiTcpOpenInterface::ackEvacAlarm() {
    return invokeHr("ackEvacAlarm", nlohmann::json::object());
}

HRESULT OiTcpOpenInterface::resetEvacAlarm() {
    return invokeHr("resetEvacAlarm", nlohmann::json::object());
}

HRESULT OiTcpOpenInterface::ackFault(std::int32_t eventId) {
    return invokeHr("ackFault", {{"eventId", eventId}});
}

HRESULT OiTcpOpenInterface::resetFault(std::int32_t eventId) {
    return invokeHr("resetFault", {{"eventId", eventId}});
}

HRESULT OiTcpOpenInterface::setSubscriptionBgmRouting(VariantBool on, const std::string& channel) {
    return subscribe("setSubscriptionBgmRouting", {{"on", on}, {"channel", channel}});
}

HRESULT OiTcpOpenInterface::setBgmRouting(const std::string& channel, const std::string& routing) {
    return invokeHr("setBgmRouting", {{"channel", channel}, {"routing", routing}});
}

HRESULT OiTcpOpenInterface::addBgmRouting(const std::string& channel, const std::string& routing) {
    return invokeHr("addBgmRouting", {{"channel", channel}, {"routing", routing}});
}

HRESULT OiTcpOpenInterface::removeBgmRouting(const std::string& channel, const std::string& routing) {
    return invokeHr("removeBgmRouting", {{"channel", channel}, {"routing", routing}});
}

HRESULT OiTcpOpenInterface::setBgmVolume(const std::string& routing, std::int32_t volume) {
    return invokeHr("setBgmVolume", {{"routing", routing}, {"volume", volume}});
}

HRESULT OiTcpOpenInterface::incrementBgmVolume(const std::string& routing) {
    return invokeHr("incrementBgmVolume", {{"routing", routing}});
}

HRESULT OiTcpOpenInterface::decrementBgmVolume(const std::string& routing) {
    return invokeHr("decrementBgmVolume", {{"routing", routing}});
}

HRESULT OiTcpOpenInterface::resolveFault(std::int32_t eventId) {
    return invokeHr("resolveFault", {{"eventId", eventId}});
}

HRESULT OiTcpOpenInterface::setTime(std::int32_t year, std::int32_t month, std::int32_t day,
                                    std::int32_t hour, std::int32_t minute, std::int32_t second) {
    return invokeHr("setTime", {{"year", year},
                                {"month", month},
                                {"day", day},
                                {"hour", hour},
                                {"minute", minute},
                                {"second", second}});
}

void OiTcpOpenInterface::deliver(const Link& link, const wire::CallbackSpec& spec,
                                 const nlohmann::json& args) {
    // m_sinkMutex is held for the whole sink call; this is how deregisterClientInterface and the
    // destructor wait for a callback in progress.
    std::lock_guard lock(m_sinkMutex);
    // With no sink registered, callbacks are dropped without a report.
    if (!m_sink) {
        return;
    }
    const std::string_view name = spec.name;
    // A sink that throws must not take the reader thread (and with it the process) down.
    try {
        // Each known name maps to one sink method, and any other name is ignored. A missing or
        // mistyped argument throws, is caught below and reported, and the connection goes on.
        if (name == "resourceState") {
            m_sink->raw_resourceState(args.at("resources").get<std::string>(),
                                      static_cast<TOIResourceState>(args.at("state").get<std::int32_t>()),
                                      args.at("priority").get<std::int32_t>(),
                                      args.at("callId").get<std::uint32_t>());
        } else if (name == "faultAlarmState") {
            m_sink->raw_faultAlarmState(static_cast<TOIAlarmState>(args.at("state").get<std::int32_t>()));
        } else if (name == "evacAlarmState") {
            m_sink->raw_evacAlarmState(static_cast<TOIAlarmState>(args.at("state").get<std::int32_t>()));
        } else if (name == "callState") {
            m_sink->raw_callState(args.at("callId").get<std::uint32_t>(),
                                  static_cast<TOICallState>(args.at("state").get<std::int32_t>()));
        } else if (name == "bgmRouting") {
            m_sink->raw_bgmRouting(args.at("channel").get<std::string>(), args.at("added").get<VariantBool>(),
                                   args.at("routing").get<std::string>());
        } else if (name == "diagEvent") {
            // The event object is built before the sink is called, so a malformed event is
            // reported without reaching the sink.
            std::shared_ptr<IOiDispatch> event = makeDiagEventObject(args.at("event").get<DiagEventData>());
            m_sink->raw_diagEvent(args.at("source").get<std::int32_t>(),
                                  static_cast<TOIDiagEventAction>(args.at("action").get<std::int32_t>()),
                                  event);
        }
    } catch (const std::exception& e) {
        report(link.peer, std::string("the callback ") + spec.name + " could not be delivered: " + e.what());
    } catch (...) {
        report(link.peer, std::string("the callback ") + spec.name + " could not be delivered");
    }
}

void OiTcpOpenInterface::report(const std::string& peer, const std::string& text) {
    if (!m_options.report) {
        return;
    }
    std::uint64_t unreported = 0;
    {
        // Read before taking the lock; the unsigned difference below is the time since the last
        // written report.
        const std::uint64_t now = platform::clock().tickMs();
        std::lock_guard lock(m_reportMutex);
        // Within kReportIntervalMs of the last written report, a text is dropped and counted,
        // keeping only the latest peer. Three reports inside one interval write the first and
        // count two, and the next report written after the interval ends with "(2 more not
        // reported since the last report)".
        if (m_reported && now - m_lastReportMs < kReportIntervalMs) {
            ++m_unreported;
            m_unreportedPeer = peer;
            return;
        }
        m_reported = true;
        m_lastReportMs = now;
        unreported = std::exchange(m_unreported, 0);
    }
    std::string line = "controller " + peer + ": " + text;
    if (unreported > 0) {
        line += " (" + std::to_string(unreported) + " more not reported since the last report)";
    }
    // Called outside m_reportMutex, so a slow report function does not hold up other threads'
    // counting.
    m_options.report(line);
}

void OiTcpOpenInterface::reportLeftOut(bool atEnd) {
    if (!m_options.report) {
        return;
    }
    std::uint64_t unreported = 0;
    std::string peer;
    {
        std::lock_guard lock(m_reportMutex);
        // Nothing is written when nothing was dropped.
        if (m_unreported == 0) {
            return;
        }
        const std::uint64_t now = platform::clock().tickMs();
        if (!atEnd && now - m_lastReportMs < kReportIntervalMs) {
            return;
        }
        m_lastReportMs = now;
        unreported = std::exchange(m_unreported, 0);
        // The peer named is the one from the latest dropped report.
        peer = std::move(m_unreportedPeer);
    }
    m_options.report("controller " + peer + ": " + std::to_string(unreported) +
                     " more not reported since the last report");
}

void OiTcpOpenInterface::onLinkBroken(const std::string& reason, bool established) {
    {
        std::lock_guard lock(m_mutex);
        // Kept even for a link that never logged on, so that lastBreakReason() can tell why an
        // attempt failed.
        m_lastBreak = reason;
    }
    // A link lost before its log-on succeeded never had a session, so the sink hears nothing.
    if (!established) {
        return;
    }
    std::lock_guard lock(m_sinkMutex);
    if (m_sink) {
        try {
            // Exceptions from the sink are swallowed, as in deliver(), so that a throwing sink
            // cannot end the reader thread.
            m_sink->raw_connectionBroken();
        } catch (...) {
        }
    }
}

} // namespace oi
