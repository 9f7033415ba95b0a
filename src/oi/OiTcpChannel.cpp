/*
 * Runs one controller connection. call() registers a Pending that lives on its own stack under a
 * fresh id in m_pending, writes the request line under m_sendMutex, then waits on m_replied until
 * the reader thread fills the Pending in. readLoop reads lines; dispatch matches each reply to its
 * pending id or hands a callback to the listener. Whatever ends the connection, readLoop sets
 * m_ended, completes every pending call with no reply, and reports the break unless close() set
 * m_closing first. fail() and close() only shut the socket down, and the reader takes the
 * resulting end as its own, so all teardown runs in one place on the reader thread. start() must
 * come before any call, since only the reader completes replies.
 */
#include "oi/OiTcpChannel.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace oi {

OiTcpChannel::OiTcpChannel(OiTcpSocket socket, Options options, Listener& listener)
    : m_socket(std::move(socket)), m_options(options), m_listener(listener) {}

OiTcpChannel::~OiTcpChannel() {
    // Closing first makes the reader's blocking read end, so the join cannot wait on a silent
    // controller.
    close();
    if (m_reader.joinable()) {
        m_reader.join();
    }
}

void OiTcpChannel::start() {
    // The thread uses this, so the channel must outlive it; the destructor's join ensures that.
    // m_readerId is set by the thread itself, so until then onReaderThread() is false everywhere.
    m_reader = std::thread([this] { readLoop(); });
}

bool OiTcpChannel::isBroken() const {
    std::lock_guard lock(m_mutex);
    // Counts as broken from the moment fail() records a reason, even before the reader has noticed
    // the shutdown.
    return m_ended || !m_failReason.empty();
}

std::optional<OiTcpChannel::Reply> OiTcpChannel::call(const wire::CallSpec& spec, nlohmann::json args,
                                                      CallKind kind) {
    // The reader thread is the only one that reads replies, so a call made from it could only time
    // out.
    if (onReaderThread()) {
        return std::nullopt;
    }
    // m_pending holds only a pointer to this frame's Pending, so the entry must be gone before
    // this frame returns; the erase below or the reader removes it on every path.
    Pending pending;
    pending.expected = spec.result;
    pending.establishes = kind == CallKind::LogOn;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_mutex);
        // m_closing is checked as well, so no call starts after close() even while the reader has
        // not yet ended.
        if (m_ended || m_closing || !m_failReason.empty()) {
            return std::nullopt;
        }
        // Ids start at 1 and only grow, so a reply to an erased id finds no entry, and dispatch
        // rejects it.
        id = m_nextId++;
        m_pending.emplace(id, &pending);
    }
    const std::string line = wire::toLine({{"id", id}, {"call", spec.name}, {"args", std::move(args)}});
    bool sent = false;
    {
        std::lock_guard sendLock(m_sendMutex);
        // Sent outside m_mutex, as the lock order requires; m_sendMutex keeps the lines of
        // overlapping calls from interleaving.
        sent = m_socket.sendAll(line, m_options.ioTimeoutMs);
    }
    if (!sent) {
        // fail() only shuts the socket. The wait below then ends when the reader marks this call
        // done with an empty reply.
        fail("the controller did not take the call within the time-out");
    }
    // A plain call gives up after the I/O time-out even while callbacks keep coming: a controller
    // (or a relay before it) that passes its callbacks but loses the replies would otherwise hold
    // the caller for as long as it talks. A subscription's reply follows the replay, which may run
    // far longer; there the time-out measures silence, bounded by the replay time-out.
    std::unique_lock lock(m_mutex);
    const auto timeout = std::chrono::milliseconds(m_options.ioTimeoutMs);
    const auto sentAt = std::chrono::steady_clock::now();
    const auto deadline = [&] {
        if (kind != CallKind::Subscription)
            return sentAt + timeout;
        return std::min(std::max(sentAt, lastProgress()) + timeout,
                        sentAt + std::chrono::milliseconds(m_options.replayTimeoutMs));
    };
    bool done = false;
    for (;;) {
        // Waking at a deadline that has since moved later leads to another wait. Only a
        // subscription's progress can move it; a plain call's first time-out is final.
        done = m_replied.wait_until(lock, deadline(), [&] { return pending.done; });
        if (done || deadline() <= std::chrono::steady_clock::now())
            break;
    }
    // Needed on the time-out path. On the reply path the reader has already erased the id, and
    // erasing a missing key does nothing.
    m_pending.erase(id);
    if (!done) {
        // fail() takes m_mutex itself, so the lock must be released first.
        lock.unlock();
        fail("the controller did not answer within the time-out");
        return std::nullopt;
    }
    // If the reader ended the connection, done is true but the reply is empty, and the caller gets
    // nullopt.
    return std::move(pending.reply);
}

void OiTcpChannel::close() {
    {
        std::lock_guard lock(m_mutex);
        // Set before the shutdown, so a reader that ends because of it finds m_closing under the
        // same mutex and skips onBroken.
        m_closing = true;
    }
    m_socket.shutdownBoth();
    // A thread cannot join itself. When close() runs on the reader thread, that reader ends once
    // the listener callback returns.
    if (m_reader.joinable() && !onReaderThread()) {
        m_reader.join();
    }
}

void OiTcpChannel::fail(const char* reason) {
    {
        std::lock_guard lock(m_mutex);
        // Only the first reason is kept, and readLoop reports it in place of its own read result.
        if (m_failReason.empty()) {
            m_failReason = reason;
        }
    }
    m_socket.shutdownBoth();
}

void OiTcpChannel::noteProgress() {
    // An atomic rather than m_mutex: the reader passes here twice for every line.
    m_lastProgress.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                         std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point OiTcpChannel::lastProgress() const {
    // m_lastProgress starts at 0, the clock's epoch. Before any line arrives, the std::max in
    // call() therefore picks the send time.
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(m_lastProgress.load(std::memory_order_relaxed)));
}

void OiTcpChannel::readLoop() {
    // Set before the first line, so that a call() from inside the listener sees that it is on the
    // reader thread.
    m_readerId = std::this_thread::get_id();
    OiTcpLineReader reader(m_socket.fd(), m_options.maxLineBytes);
    std::string line;
    std::string reason;
    for (;;) {
        const auto r = reader.next(line);
        if (r == OiTcpLineReader::Result::Line) {
            // Noted both before and after dispatch, so a long onCallback counts as activity, not
            // silence, for a waiting subscription.
            noteProgress();
            if (!dispatch(line, reason)) {
                // A rejected line ends the connection; the listener gets its content before the
                // break report.
                m_listener.onRejectedLine(reason, line);
                break;
            }
            noteProgress();
            continue;
        }
        reason = r == OiTcpLineReader::Result::TooLong  ? "the controller sent a line over the size limit"
                 : r == OiTcpLineReader::Result::Closed ? "the controller closed the connection"
                                                        : "the connection failed";
        // Only an oversize line is reported as rejected; a closed or failed read is a plain break.
        if (r == OiTcpLineReader::Result::TooLong) {
            m_listener.onRejectedLine(reason, std::string_view());
        }
        break;
    }
    m_socket.shutdownBoth();
    bool report = false;
    bool established = false;
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        report = !m_closing;
        established = m_established;
        // A fail() reason takes precedence: the shutdown after a time-out reads here as a closed
        // connection, but the real cause was the time-out.
        if (!m_failReason.empty()) {
            reason = m_failReason;
        }
        // Every call still waiting is completed with no reply, so each caller's wait ends and its
        // call() returns nullopt.
        for (auto& [id, p] : m_pending) {
            p->done = true;
            p->reply.reset();
        }
        m_pending.clear();
    }
    m_replied.notify_all();
    if (report) {
        // Runs outside the lock and at most once, since readLoop runs only once per channel.
        m_listener.onBroken(reason, established);
    }
}

bool OiTcpChannel::dispatch(const std::string& line, std::string& reason) {
    const auto msg = wire::parseLine(line);
    if (!msg) {
        reason = "the controller sent a line that is not a JSON object within the limits";
        return false;
    }
    // A line with an id is a reply. The id must be an unsigned number of a call still outstanding;
    // anything else ends the connection.
    if (msg->contains("id")) {
        std::lock_guard lock(m_mutex);
        const auto idIt = msg->find("id");
        const auto pendingIt =
            idIt->is_number_unsigned() ? m_pending.find(idIt->get<std::uint64_t>()) : m_pending.end();
        if (pendingIt == m_pending.end()) {
            reason = "the controller answered a call that is not outstanding";
            return false;
        }
        Pending& p = *pendingIt->second;
        if (!wire::isReplyLine(*msg, p.expected)) {
            reason = "the controller sent a malformed reply";
            return false;
        }
        Reply reply;
        reply.hr = msg->at("hr").get<HRESULT>();
        // A negative HRESULT is a failure and carries an error text. A result is read only on
        // success and only when the call expects one, so hr 1 (S_FALSE) on a call expecting None
        // carries no result.
        if (reply.hr < 0) {
            reply.error = msg->at("error").get<std::string>();
        } else if (p.establishes) {
            // Set under m_mutex together with the reply, so a break after this line reports
            // established even if the caller has not woken yet.
            m_established = true;
        }
        if (reply.hr >= 0 && p.expected != wire::Kind::None) {
            reply.result = msg->at("result");
        }
        p.reply = std::move(reply);
        p.done = true;
        // Erased here, so the reader's end-of-connection sweep leaves this completed reply alone.
        m_pending.erase(pendingIt);
        m_replied.notify_all();
        return true;
    }
    const wire::CallbackSpec* spec = nullptr;
    if (!wire::isCallbackLine(*msg, &spec)) {
        reason = "the controller sent an unknown or malformed callback";
        return false;
    }
    // The listener runs with no lock held.
    m_listener.onCallback(*spec, msg->at("args"));
    return true;
}

} // namespace oi
