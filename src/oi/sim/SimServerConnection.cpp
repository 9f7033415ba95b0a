/*
 * Serves one TCP client. start creates a SimOpenInterface on the shared model, registers a Sink
 * for its callbacks and starts a writer thread, then a reader thread. The reader parses each line,
 * runs it through execute and pushes the reply into the Outbox. The Sink pushes callbacks into the
 * same Outbox from the model's delivery thread, and the writer alone pops lines and sends them.
 * The Outbox is the shared point of shutdown: abort shuts the socket down and drops what is
 * queued, while drain lets queued lines out first. Each thread increments m_ended when it leaves.
 */
#include "oi/sim/SimServerConnection.h"

#include "oi/OiTcpLogOn.h"

#include "oi/ComError.h"
#include "oi/DiagEvent.h"
#include "oi/sim/SimOpenInterface.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <system_error>

namespace oi::sim {

// The lines waiting for the writer. Ending it also ends the socket, so that both threads of the
// connection and the client notice at once; after detachSocket() it no longer touches the socket.
class SimServerConnection::Outbox {
public:
    // The raw fd is kept so abort can shut the socket down from any thread; the destructor
    // detaches it before closing the socket, so a later abort through the shared Outbox cannot
    // reach a descriptor number that has been reused.
    Outbox(int fd, std::size_t maxBytes) : m_fd(fd), m_max(maxBytes) {}

    // False when the connection is ending, or when the client fell so far behind that it is
    // treated as gone (the connection is then ended).
    bool push(std::string line) {
        std::unique_lock lock(m_mutex);
        if (m_closed || m_draining) {
            return false;
        }
        // With a 100-byte cap and 95 bytes queued, a 6-byte line overflows: the connection is
        // aborted and all queued lines are dropped.
        if (m_bytes + line.size() > m_max) {
            abortLocked();
            return false;
        }
        m_bytes += line.size();
        m_lines.push_back(std::move(line));
        // Only the writer thread waits in pop, so one wakeup is enough.
        m_cv.notify_one();
        return true;
    }

    // The next line; nullopt once the connection is ending, or once a draining queue is empty.
    std::optional<std::string> pop() {
        std::unique_lock lock(m_mutex);
        // While draining, lines still come out one by one and only an empty queue returns nullopt;
        // a closed outbox returns nullopt at once.
        m_cv.wait(lock, [&] { return m_closed || !m_lines.empty() || m_draining; });
        if (m_closed || m_lines.empty()) {
            return std::nullopt;
        }
        std::string line = std::move(m_lines.front());
        m_lines.pop_front();
        // m_bytes stays the sum of queued line sizes, so a line the writer has taken no longer
        // counts toward the cap.
        m_bytes -= line.size();
        return line;
    }

    void abort() {
        std::lock_guard lock(m_mutex);
        abortLocked();
    }

    // Takes no more lines, but lets the writer send those queued (the client half-closed).
    void drain() {
        std::lock_guard lock(m_mutex);
        m_draining = true;
        m_cv.notify_all();
    }

    void detachSocket() {
        std::lock_guard lock(m_mutex);
        m_fd = -1;
    }

private:
    void abortLocked() {
        // shutdown rather than close: m_socket still owns the descriptor, yet the blocked reader,
        // the writer and the client all see the connection end.
        if (m_fd >= 0) {
            ::shutdown(m_fd, SHUT_RDWR);
        }
        m_closed = true;
        // Unlike drain, an abort sends nothing more.
        m_lines.clear();
        m_bytes = 0;
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::string> m_lines;
    int m_fd;
    std::size_t m_bytes = 0;
    const std::size_t m_max;
    bool m_closed = false;
    bool m_draining = false;
};

// Turns the model's callbacks into lines. Runs on the model's delivery thread.
class SimServerConnection::Sink final : public ICalvoraOpenInterfaceEvents_V0300 {
public:
    explicit Sink(std::shared_ptr<Outbox> outbox) : m_outbox(std::move(outbox)) {}

    HRESULT raw_resourceState(const std::string& resources, TOIResourceState state, std::int32_t priority,
                              std::uint32_t callId) override {
        return send("resourceState", {{"resources", resources},
                                      {"state", static_cast<std::int32_t>(state)},
                                      {"priority", priority},
                                      {"callId", callId}});
    }
    HRESULT raw_faultAlarmState(TOIAlarmState state) override {
        return send("faultAlarmState", {{"state", static_cast<std::int32_t>(state)}});
    }
    HRESULT raw_evacAlarmState(TOIAlarmState state) override {
        return send("evacAlarmState", {{"state", static_cast<std::int32_t>(state)}});
    }
    HRESULT raw_callState(std::uint32_t callId, TOICallState state) override {
        return send("callState", {{"callId", callId}, {"state", static_cast<std::int32_t>(state)}});
    }
    HRESULT raw_connectionBroken() override {
        // On the wire a broken connection is a closed socket, closed after what the controller
        // sent before it broke (a replay cut short arrives as far as it went).
        m_outbox->drain();
        return S_OK;
    }
    HRESULT raw_bgmRouting(const std::string& channel, VariantBool added,
                           const std::string& routing) override {
        return send("bgmRouting", {{"channel", channel}, {"added", added}, {"routing", routing}});
    }
    HRESULT raw_diagEvent(std::int32_t source, TOIDiagEventAction action,
                          const std::shared_ptr<IOiDispatch>& eventObject) override {
        const DiagEventData* data = diagEventDataOf(eventObject.get());
        if (data == nullptr) {
            return E_INVALIDARG; // not an event of the model: nothing we could describe
        }
        return send("diagEvent",
                    {{"source", source}, {"action", static_cast<std::int32_t>(action)}, {"event", *data}});
    }
    // The reserved slots are accepted and ignored.
    HRESULT raw_reservedV0230() override { return S_OK; }
    HRESULT raw_reservedV0300() override { return S_OK; }

private:
    HRESULT send(const char* name, nlohmann::json args) {
        // S_FALSE tells the caller the line was not queued, because the connection is ending or
        // has overflowed.
        return m_outbox->push(wire::toLine({{"cb", name}, {"args", std::move(args)}})) ? S_OK : S_FALSE;
    }

    std::shared_ptr<Outbox> m_outbox;
};

namespace {

// The steady clock does not follow wall-clock changes; only differences between its values are
// used.
std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

SimServerConnection::SimServerConnection(std::shared_ptr<ControllerModel> model, OiTcpSocket socket,
                                         Options options)
    : m_model(std::move(model)), m_socket(std::move(socket)), m_options(std::move(options)),
      m_outbox(std::make_shared<Outbox>(m_socket.fd(), m_options.maxQueuedBytes)), m_idleSinceMs(steadyMs()) {
}

SimServerConnection::~SimServerConnection() {
    // close joins both threads first, so no thread still uses the descriptor when the socket is
    // detached and closed.
    close();
    m_outbox->detachSocket();
    m_socket.close();
}

bool SimServerConnection::start() {
    try {
        m_oi = std::make_unique<SimOpenInterface>(m_model);
        m_oi->registerClientInterface(std::make_shared<Sink>(m_outbox));
        if (m_options.beforeThreadStart) {
            m_options.beforeThreadStart();
        }
        // The writer starts first: if the reader's thread cannot be created, the writer already
        // exists and is ended and joined in the handler.
        m_writer = std::thread([this] { writeLoop(); });
        if (m_options.beforeThreadStart) {
            m_options.beforeThreadStart();
        }
        m_reader = std::thread([this] { readLoop(); });
    } catch (const std::system_error&) {
        // Without a writer no other thread writes, so the refusal line is sent from here; with a
        // writer running, no line is sent and abort only ends it.
        const bool writer = m_writer.joinable();
        if (!writer) {
            // Short and best effort: the acceptor must not wait for a client that does not read.
            m_socket.sendAll(wire::toLine({{"refused", "no thread for the client"}}), 100);
        }
        m_outbox->abort();
        if (writer) {
            m_writer.join();
        }
        m_oi.reset();
        // Neither thread is running now, so finished() reports true and the owner may free the
        // object.
        m_ended = 2;
        return false;
    }
    return true;
}

void SimServerConnection::close() {
    // abort wakes the writer and shuts the socket down, unblocking the reader's read; without it
    // the joins could wait on a client that sends nothing.
    m_outbox->abort();
    if (m_reader.joinable()) {
        m_reader.join();
    }
    if (m_writer.joinable()) {
        m_writer.join();
    }
    m_oi.reset();
}

void SimServerConnection::endSocket() {
    m_outbox->abort();
}

void SimServerConnection::endIfNotLoggedOnFor(int ms) {
    // With a 10000 ms limit and a client that connected at t=5000 without logging on, the
    // acceptor's check aborts it at t=15001 or later; a logged-on client is never ended here.
    if (!m_loggedOn.load() && steadyMs() - m_idleSinceMs.load() > ms) {
        m_outbox->abort();
    }
}

void SimServerConnection::readLoop() {
    // The loop runs while lines arrive; any other result ends it, and only Closed counts as an
    // orderly end of the client's sending side.
    OiTcpLineReader reader(m_socket.fd(), m_options.maxLineBytes);
    std::string line;
    OiTcpLineReader::Result result;
    bool broken = false;
    while ((result = reader.next(line)) == OiTcpLineReader::Result::Line) {
        const auto msg = wire::parseLine(line);
        const wire::CallSpec* spec = nullptr;
        // A line that does not parse or is not a known call ends the connection without a reply.
        if (!msg || !wire::isCallLine(*msg, &spec)) {
            broken = true; // a client that breaks the protocol is disconnected
            break;
        }
        const auto reply = execute(msg->at("id").get<std::uint64_t>(), *spec, msg->at("args"));
        if (!m_outbox->push(wire::toLine(reply))) {
            break; // ending: what is queued still goes out (or was dropped with an overflow)
        }
    }
    // A protocol break or any reader result other than Closed aborts and drops queued lines; only
    // a clean end of stream drains them.
    if (broken || result != OiTcpLineReader::Result::Closed) {
        m_outbox->abort();
    } else {
        m_outbox->drain(); // the client only closed its sending side: its replies still go out
    }
    // Logs the session off; waits for a callback in progress, which only queues a line.
    m_oi.reset();
    // Counted after m_oi is released, so finished() cannot be true while the instance still
    // exists.
    ++m_ended;
}

void SimServerConnection::writeLoop() {
    // pop returns nullopt on abort or once a draining queue is empty, so after a half-close every
    // queued line is sent before the loop ends.
    while (auto line = m_outbox->pop()) {
        if (!m_socket.sendAll(*line, m_options.ioTimeoutMs)) {
            break; // gone, or not reading: give up on it
        }
    }
    // Ending the outbox here closes the socket both ways after the last line and wakes the reader;
    // further pushes then fail.
    m_outbox->abort();
    ++m_ended;
}

nlohmann::json SimServerConnection::execute(std::uint64_t id, const wire::CallSpec& spec,
                                            const nlohmann::json& args) {
    nlohmann::json reply = {{"id", id}};
    const std::string_view name = spec.name;
    // These accessors use at(), which throws for a missing field or a wrong type; the
    // std::exception handler turns that into E_FAIL.
    const auto text = [&](const char* field) { return args.at(field).get<std::string>(); };
    const auto i32 = [&](const char* field) { return args.at(field).get<std::int32_t>(); };
    const auto u32 = [&](const char* field) { return args.at(field).get<std::uint32_t>(); };
    const auto flag = [&](const char* field) { return args.at(field).get<VariantBool>(); };
    // execute runs only on the reader thread, which releases m_oi only after its loop, so the
    // instance exists here.
    SimOpenInterface& oi = *m_oi;
    try {
        HRESULT hr = S_OK;
        if (name == "logOnChallenge") {
            // An empty nonce becomes an internal-error reply, so no challenge is handed out empty.
            m_nonce = m_options.makeNonce ? m_options.makeNonce() : logon::makeNonce();
            if (m_nonce.empty())
                throw ComError(E_FAIL, oiErrorName(OIERROR_INTERNAL_ERROR));
            reply["result"] = m_nonce;
        } else if (name == "connect") {
            // A nonce answers one log-on only, right or wrong.
            const std::string nonce = std::exchange(m_nonce, std::string());
            hr = oi.connectWithProof(text("address"), args.at("port").get<std::uint16_t>(), text("user"),
                                     nonce, text("proof"));
        } else if (name == "disconnect") {
            hr = oi.disconnect();
        } else if (name == "getNetworkControllerVersion") {
            reply["result"] = oi.getNetworkControllerVersion();
        } else if (name == "ackAllFaults") {
            hr = oi.ackAllFaults();
        } else if (name == "resetAllFaults") {
            hr = oi.resetAllFaults();
        } else if (name == "setSubscription") {
            hr = oi.setSubscription(flag("on"), static_cast<TOIEventGroup>(i32("group")));
        } else if (name == "setSubscriptionEvacAlarm") {
            hr = oi.setSubscriptionEvacAlarm(flag("on"));
        } else if (name == "setSubscriptionFaultAlarm") {
            hr = oi.setSubscriptionFaultAlarm(flag("on"));
        } else if (name == "setSubscriptionBgmRouting") {
            hr = oi.setSubscriptionBgmRouting(flag("on"), text("channel"));
        } else if (name == "setSubscriptionResources") {
            hr = oi.setSubscriptionResources(flag("on"), text("resources"));
        } else if (name == "createCall") {
            reply["result"] = oi.createCall(text("routing"), i32("priority"), flag("partial"),
                                            text("startChime"), text("endChime"), flag("liveSpeech"),
                                            text("audioInput"), text("messages"), i32("repeat"));
        } else if (name == "startCreatedCall") {
            hr = oi.startCreatedCall(u32("callId"));
        } else if (name == "stopCall") {
            hr = oi.stopCall(u32("callId"));
        } else if (name == "abortCall") {
            hr = oi.abortCall(u32("callId"));
        } else if (name == "addToCall") {
            hr = oi.addToCall(u32("callId"), text("routing"));
        } else if (name == "removeFromCall") {
            hr = oi.removeFromCall(u32("callId"), text("routing"));
        } else if (name == "setBgmRouting") {
            hr = oi.setBgmRouting(text("channel"), text("routing"));
        } else if (name == "addBgmRouting") {
            hr = oi.addBgmRouting(text("channel"), text("routing"));
        } else if (name == "removeBgmRouting") {
            hr = oi.removeBgmRouting(text("channel"), text("routing"));
        } else if (name == "setBgmVolume") {
            hr = oi.setBgmVolume(text("routing"), i32("volume"));
        } else if (name == "incrementBgmVolume") {
            hr = oi.incrementBgmVolume(text("routing"));
        } else if (name == "decrementBgmVolume") {
            hr = oi.decrementBgmVolume(text("routing"));
        } else if (name == "ackEvacAlarm") {
            hr = oi.ackEvacAlarm();
        } else if (name == "resetEvacAlarm") {
            hr = oi.resetEvacAlarm();
        } else if (name == "ackFault") {
            hr = oi.ackFault(i32("eventId"));
        } else if (name == "resetFault") {
            hr = oi.resetFault(i32("eventId"));
        } else if (name == "resolveFault") {
            hr = oi.resolveFault(i32("eventId"));
        } else if (name == "setTime") {
            hr = oi.setTime(i32("year"), i32("month"), i32("day"), i32("hour"), i32("minute"), i32("second"));
        }
        reply["hr"] = hr;
        // Log-on state changes only for calls that return rather than throw; disconnect also
        // restarts the idle clock, so endIfNotLoggedOnFor counts from the log-off.
        if (name == "connect") {
            m_loggedOn = true;
        } else if (name == "disconnect") {
            m_loggedOn = false;
            m_idleSinceMs = steadyMs();
        }
    } catch (const ComError& e) {
        // A failure reply carries hr and the description, and any result set before the throw is
        // removed.
        reply["hr"] = e.error();
        reply["error"] = e.description();
        reply.erase("result");
        // This error name while logged on means the controller dropped the session: the log-on
        // clock restarts, as after disconnect.
        if (m_loggedOn && e.description() == oiErrorName(OIERROR_NO_CONNECTION)) {
            m_loggedOn = false; // dropped by the controller
            m_idleSinceMs = steadyMs();
        }
    } catch (const std::exception&) {
        // Any other exception, such as a bad argument from the accessors, becomes E_FAIL with the
        // internal error name.
        reply["hr"] = E_FAIL;
        reply["error"] = oiErrorName(OIERROR_INTERNAL_ERROR);
        reply.erase("result");
    }
    return reply;
}

} // namespace oi::sim
