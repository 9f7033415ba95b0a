// The controller model's core: the scenario checked and built into the initial state, the sessions
// and their log-on, the prologue of every client call, the call log, the delivery thread of the
// callbacks, the controller-wide calls (version, time) and the inspection of the log and sessions.
#include "oi/sim/ControllerModel.h"

#include "oi/OiTcpLogOn.h"

#include "oi/ComError.h"
#include "oi/sim/ControllerModelInternal.h"
#include "platform/Clock.h"
#include "platform/FileTime.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace oi::sim {

using detail::contains;
using detail::json;
using detail::Sink;

namespace {

// Together with the byte limit, this count bounds the log; record evicts the oldest records when
// either would be exceeded.
constexpr std::size_t kMaxLog = 10000; // a long-running simulator keeps the newest calls only
constexpr std::size_t kDefaultLogBytes = 4u << 20;
constexpr std::size_t kRecordOverhead = 64; // what a record costs besides its texts
constexpr std::int32_t kDefaultVolume = 50;

// What a call's arguments weigh: the bytes of their names and values. Computed without rendering
// them, so that texts that are not valid UTF-8 cost nothing extra.
std::size_t weight(const json& j) {
    // Example: {"a":"xy"} weighs 2 for the braces plus 1 for the key, 2 for the value and 4 per
    // entry, which makes 9; numbers, booleans and null count 8 each.
    switch (j.type()) {
    case json::value_t::string:
        return j.get_ref<const std::string&>().size();
    case json::value_t::object: {
        std::size_t n = 2;
        for (const auto& [key, value] : j.items()) {
            n += key.size() + weight(value) + 4;
        }
        return n;
    }
    case json::value_t::array: {
        std::size_t n = 2;
        for (const auto& v : j) {
            n += weight(v) + 1;
        }
        return n;
    }
    default:
        return 8;
    }
}

std::size_t weight(const CallRecord& r) {
    // r.args is an empty object when the arguments were not kept, so such a record costs 2 for its
    // arguments, not their true weight.
    return kRecordOverhead + r.method.size() + r.error.size() + weight(r.args);
}

bool validTime(std::int32_t y, std::int32_t mo, std::int32_t d, std::int32_t h, std::int32_t mi,
               std::int32_t s) {
    if (y < 1970 || y > 2099 || mo < 1 || mo > 12 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
        s > 59) {
        return false;
    }
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Within 1970..2099 the century rule only touches 2000, which is leap through the 400 rule;
    // 2024-02-29 passes, 2023-02-29 fails.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    const int last = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
    return d >= 1 && d <= last;
}

// One set is shared by all the calls that check a kind of name, so a name may appear once across
// all of them: a zone and a zone group, for example, cannot share a name.
void requireUnique(std::set<std::string>& seen, const std::string& name, const char* what) {
    if (name.empty()) {
        throw std::invalid_argument(std::string("scenario: empty ") + what + " name");
    }
    if (!seen.insert(name).second) {
        throw std::invalid_argument(std::string("scenario: duplicate name \"") + name + "\"");
    }
}

} // namespace

ControllerModel::ControllerModel(Scenario scenario)
    : m_scenario(std::move(scenario)), m_logLimit(kDefaultLogBytes) {
    const Scenario& s = m_scenario;
    // Zones, zone groups and control outputs share this set; BGM channels and units get sets of
    // their own.
    std::set<std::string> resources;
    for (const auto& z : s.zones) {
        requireUnique(resources, z, "zone");
    }
    for (const auto& g : s.zoneGroups) {
        requireUnique(resources, g.name, "zone group");
        // A zone group may only list plain zones, checked against s.zones, not other groups.
        for (const auto& z : g.zones) {
            if (!contains(s.zones, z)) {
                throw std::invalid_argument("scenario: zone group \"" + g.name + "\" names unknown zone \"" +
                                            z + "\"");
            }
        }
    }
    for (const auto& o : s.controlOutputs) {
        requireUnique(resources, o, "control output");
    }
    // The resource order is zones, then zone groups, then control outputs, each in scenario order.
    m_resourceOrder = s.zones;
    for (const auto& g : s.zoneGroups) {
        m_resourceOrder.push_back(g.name);
    }
    m_resourceOrder.insert(m_resourceOrder.end(), s.controlOutputs.begin(), s.controlOutputs.end());
    std::set<std::string> channels;
    for (const auto& c : s.bgmChannels) {
        requireUnique(channels, c.name, "BGM channel");
        std::vector<std::string> routing;
        for (const auto& n : c.routing) {
            if (!isZoneOrGroup(n)) {
                throw std::invalid_argument("scenario: BGM channel \"" + c.name + "\" names unknown zone \"" +
                                            n + "\"");
            }
            // Duplicate routing targets are dropped, and the first occurrence keeps its place.
            if (!contains(routing, n)) {
                routing.push_back(n);
            }
        }
        m_bgm[c.name] = routing;
    }
    for (const auto& z : s.zones) {
        m_volume[z] = kDefaultVolume;
    }
    // Seeded with the controller's own name, so no unit may take that name, and a fault may name
    // the controller as well as any unit.
    std::set<std::string> units{s.name};
    for (const auto& u : s.units) {
        requireUnique(units, u.name, "unit");
    }
    if (s.evacAlarm < OIAS_ACTIVE || s.evacAlarm > OIAS_INACTIVE) {
        throw std::invalid_argument("scenario: evacAlarm must be 0, 1 or 2");
    }
    m_evac = static_cast<TOIAlarmState>(s.evacAlarm);
    m_callDurationMs = s.callDurationMs;

    // One connect event for the controller itself, then one per unit in scenario order.
    m_general.push_back(unitConnectEvent(s.name));
    for (const auto& u : s.units) {
        m_general.push_back(unitConnectEvent(u.name));
    }
    for (const auto& f : s.faults) {
        // An empty unit name skips the check and is passed to originatorOf as it is.
        if (!f.unit.empty() && !units.count(f.unit)) {
            throw std::invalid_argument("scenario: fault names unknown unit \"" + f.unit + "\"");
        }
        if (f.state < OIDES_NEW || f.state > OIDES_RESOLVED) {
            throw std::invalid_argument("scenario: a fault's state must be 0, 1 or 2");
        }
        DiagEventData e;
        e.type = f.type;
        e.group = OIEG_FAULTEVENTGROUP;
        // Each scenario fault gets the next event id in scenario order and the current local time
        // as its timestamp.
        e.id = m_nextEventId++;
        e.timestamp = now();
        e.state = f.state;
        e.originator = originatorOf(f.unit);
        if (!f.controlInput.empty()) {
            // The control input name is the originator's unit name with the scenario's control
            // input appended.
            e.originator->controlInputName = e.originator->unitName + f.controlInput;
        }
        if (f.type == OIDET_USERINJECTEDFAULT) {
            e.faultText = f.faultText;
        }
        m_faults.push_back({e});
    }
    updateResources();
    updateFaultAlarm();

    // The delivery thread starts only after all state is built and checked; a throw above means no
    // thread exists yet. m_threadId is written under the mutex, the same lock waitNotDelivering
    // reads it with.
    m_thread = std::thread([this] { deliveryLoop(); });
    Lock lk(m_mutex);
    m_threadId = m_thread.get_id();
}

ControllerModel::~ControllerModel() {
    {
        Lock lk(m_mutex);
        // The loop checks m_stop before it looks at the queue, so deliveries still queued at
        // destruction are never made.
        m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

// ---- helpers ------------------------------------------------------------------------------------

Date ControllerModel::now() const {
    Date d = 0.0;
    platform::localTimeToDate(platform::clock().localTime(), d);
    return d;
}

// Runs with m_mutex held. The arguments are weighed before the move; that weight is stored in the
// record even when keepArgs is false and the arguments themselves are discarded.
void ControllerModel::record(SessionId s, const std::string& method, json args, bool keepArgs) {
    CallRecord r{s, method, json::object(), {}, weight(args)};
    if (keepArgs) {
        r.args = std::move(args);
    }
    const std::size_t cost = weight(r);
    // Evicts oldest first but never the record being added, so a record larger than the limit is
    // still kept, alone. Example: limit 100, log holding one record of 80, new record costing 70:
    // the old one goes and the log ends at 70 bytes.
    while (!m_log.empty() && (m_log.size() >= kMaxLog || m_logBytes + cost > m_logLimit)) {
        m_logBytes -= std::min(m_logBytes, weight(m_log.front()));
        m_log.pop_front();
        ++m_logFirstSeq;
        ++m_logDropped;
    }
    m_logBytes += cost;
    m_log.push_back(std::move(r));
    // m_currentSeq is the sequence number of the record just added; noteError attaches an error to
    // it.
    m_currentSeq = m_logFirstSeq + m_log.size() - 1;
}

void ControllerModel::noteError(const std::string& description) {
    // Sequence numbers outside the window that m_log now holds mean the record was evicted or
    // cleared.
    if (m_currentSeq < m_logFirstSeq || m_currentSeq - m_logFirstSeq >= m_log.size()) {
        return; // its record was dropped meanwhile
    }
    CallRecord& r = m_log[m_currentSeq - m_logFirstSeq];
    // The byte count swaps the old error's size for the new one's, never going below zero.
    m_logBytes += description.size();
    m_logBytes -= std::min(m_logBytes, r.error.size());
    r.error = description;
}

// Prologue of each client call, run with lk held: logs the call, keeping its arguments only for a
// logged-on session, then applies the scripted drops, waits and effects, and throws a ComError on
// each refusal.
ControllerModel::Session& ControllerModel::begin(Lock& lk, SessionId s, const char* method, json args) {
    auto it = m_sessions.find(s);
    const bool loggedOn = it != m_sessions.end() && it->second.loggedOn;
    record(s, method, std::move(args), loggedOn);
    if (!loggedOn) {
        // fail always throws, so it->second below is only reached for a logged-on session.
        fail(OIERROR_NO_CONNECTION);
    }
    // A copy, because waitScripted takes lk and the session may change while it waits.
    const std::string user = it->second.user;
    for (auto d = m_dropAts.begin(); d != m_dropAts.end(); ++d) {
        // A drop rule counts down only on calls that match its target and method (an empty method
        // matches every call); the call that brings it to zero drops the session and fails.
        if (d->target.matches(s, user) && (d->method.empty() || d->method == method) && --d->remaining <= 0) {
            m_dropAts.erase(d);
            dropSession(s, it->second);
            fail(OIERROR_NO_CONNECTION);
        }
    }
    if (!waitScripted(lk, s, user, method)) {
        fail(OIERROR_NO_CONNECTION);
    }
    // Looked up again after the scripted wait, as m_sessions may have changed meanwhile.
    it = m_sessions.find(s);
    applyScript(s, user, method);
    return it->second;
}

void ControllerModel::fail(TOIError code) {
    // The error name goes into the current call's log record before the exception carries it to
    // the caller.
    const char* name = oiErrorName(code);
    noteError(name);
    throw ComError(E_FAIL, name);
}

void ControllerModel::dropSession(SessionId id, Session& session) {
    // The session stays in the map without being logged on, keeping its sink and user, so that
    // connectionBroken can still reach the client.
    session =
        Session{std::move(session.sink), false, true, std::move(session.user), {}, false, false, {}, {}};
    enqueue(
        id, [](Sink& k) { return k.raw_connectionBroken(); }, true);
}

// Callers hold m_mutex; the notify wakes the delivery loop waiting on an empty queue.
void ControllerModel::enqueue(SessionId s, std::function<HRESULT(Sink&)> call, bool broken) {
    m_queue.push_back({s, std::move(call), broken});
    m_cv.notify_all();
}

void ControllerModel::enqueueAll(const std::function<bool(const Session&)>& wants,
                                 const std::function<HRESULT(Sink&)>& call) {
    for (const auto& [id, session] : m_sessions) {
        // Only logged-on sessions are sent the callback; a dropped session awaiting
        // connectionBroken is skipped.
        if (session.loggedOn && wants(session)) {
            enqueue(id, call);
        }
    }
}

void ControllerModel::waitNotDelivering(Lock& lk, SessionId s) {
    if (std::this_thread::get_id() == m_threadId) {
        return; // called from inside a callback: that callback is the one in progress
    }
    // Needs the notify_all that the delivery loop sends after each callback. On return no callback
    // of s is running, so its sink or session can be removed.
    m_cv.wait(lk, [&] { return m_delivering != s; });
}

namespace {
// The model and session whose callback the calling thread is delivering, if any.
thread_local const ControllerModel* t_deliveringModel = nullptr;
thread_local SessionId t_deliveringSession = 0;
} // namespace

bool ControllerModel::inCallbackOf(SessionId s) const {
    // Session 0 means no delivery, so it never matches; being thread-local, this is true only on
    // the delivery thread, inside a callback of that session.
    return s != 0 && t_deliveringModel == this && t_deliveringSession == s;
}

void ControllerModel::deliveryLoop() {
    Lock lk(m_mutex);
    for (;;) {
        // Ends the played calls that are due and gives the tick of the next end, if any, which
        // bounds the wait below.
        const auto nextEnd = endPlayedCalls();
        if (m_stop) {
            break;
        }
        if (m_queue.empty()) {
            // Any wake-up looks at the calls' ends again: a change of the calls, or a clock that a
            // test moved (checkTime), may bring the next end forward.
            if (nextEnd) {
                const std::uint64_t now = platform::clock().tickMs();
                m_cv.wait_for(lk, std::chrono::milliseconds(*nextEnd > now ? *nextEnd - now : 0));
            } else {
                m_cv.wait(lk);
            }
            continue;
        }
        Delivery d = std::move(m_queue.front());
        m_queue.pop_front();
        auto it = m_sessions.find(d.session);
        // The delivery holds its own SinkPtr, so clearing or replacing the session's sink during
        // the callback does not end the sink under the call.
        SinkPtr sink = it == m_sessions.end() ? nullptr : it->second.sink;
        if (sink) {
            m_delivering = d.session;
            // The lock is released for the callback, so the client may call back into the model;
            // m_delivering tells the others which session is busy.
            lk.unlock();
            t_deliveringModel = this;
            t_deliveringSession = d.session;
            try {
                // The callback's HRESULT is ignored.
                d.call(*sink);
            } catch (...) {
                // The client's sink must not take the controller down with it.
            }
            t_deliveringModel = nullptr;
            t_deliveringSession = 0;
            // Released before relocking, so a sink whose last reference goes here is destroyed
            // without the mutex held.
            sink.reset();
            lk.lock();
            m_delivering = 0;
        }
        if (d.broken) {
            auto again = m_sessions.find(d.session);
            if (again != m_sessions.end() && again->second.brokenPending) {
                // Erased only if still broken-pending: a session that was reused or removed
                // meanwhile is left alone.
                m_sessions.erase(again);
            }
        }
        // Wakes waitNotDelivering, waitDelivered and anyone else waiting for this delivery to
        // finish.
        m_cv.notify_all();
    }
}

// ---- client side ----------------------------------------------------------------------------

SessionId ControllerModel::logOn(SessionId current, const std::string& userName, const std::string& password,
                                 SinkPtr sink, const std::string& address, std::uint16_t port,
                                 HRESULT* result) {
    // The password is compared in full against the scenario's secret, through logon::sameSecret.
    return logOnChecked(
        current, userName, [&](const std::string& expected) { return logon::sameSecret(password, expected); },
        std::move(sink), address, port, result);
}

SessionId ControllerModel::logOnChecked(SessionId current, const std::string& userName,
                                        const PasswordCheck& passwordCheck, SinkPtr sink,
                                        const std::string& address, std::uint16_t port, HRESULT* result) {
    Lock lk(m_mutex);
    auto cur = m_sessions.find(current);
    const bool loggedOn = cur != m_sessions.end() && cur->second.loggedOn;
    // Both compared in full, whatever the first one gave.
    const bool userOk = logon::sameSecret(userName, m_scenario.userName);
    const bool passwordOk = passwordCheck(m_scenario.password);
    // Only a client that proves who it is leaves its arguments in the log and uses scripts.
    record(current, "connect", json{{"address", address}, {"port", port}, {"userName", userName}},
           loggedOn || (userOk && passwordOk));
    if (loggedOn) {
        fail(OIERROR_ALREADY_LOGGED_IN);
    }
    if (!userOk || !passwordOk) {
        fail(OIERROR_BAD_CREDENTIALS);
    }
    // The id is taken before the scripted wait, so scripts and refusals can target the session
    // about to be created; a refusal still uses up that id.
    const SessionId id = m_nextSession++;
    if (!waitScripted(lk, id, userName, "connect", false)) {
        fail(OIERROR_UNABLE_TO_MAKE_CONNECTION);
    }
    applyScript(id, userName, "connect");
    // Only the first matching refusal applies; its count goes down once per refused log-on and the
    // rule is removed at zero.
    for (auto it = m_refusals.begin(); it != m_refusals.end(); ++it) {
        if (it->target.matches(id, userName)) {
            const std::string description = it->description;
            if (--it->remaining <= 0) {
                m_refusals.erase(it);
            }
            noteError(description);
            throw ComError(E_FAIL, description);
        }
    }
    std::int64_t hr = S_OK;
    // A scripted connect result may replace S_OK; it is returned through *result, and the session
    // is created whatever it is.
    take(m_connectResults, id, userName, hr);
    cur = m_sessions.find(current);
    if (cur != m_sessions.end()) {
        if (cur->second.loggedOn) {
            fail(OIERROR_ALREADY_LOGGED_IN); // logged on meanwhile, during a scripted delay
        }
        // The instance's dropped connection: its pending connectionBroken is obsolete now.
        waitNotDelivering(lk, current);
        // Erasing only after the delivery thread is out of the old session's callback keeps a
        // running callback from losing its session.
        m_sessions.erase(current);
    }
    // Skipped when the record was evicted during the scripted wait.
    if (m_currentSeq >= m_logFirstSeq && m_currentSeq - m_logFirstSeq < m_log.size()) {
        m_log[m_currentSeq - m_logFirstSeq].session = id;
    }
    // Creates the session entry with its remaining fields at their defaults.
    Session& session = m_sessions[id];
    session.sink = std::move(sink);
    session.user = userName;
    if (result != nullptr) {
        *result = static_cast<HRESULT>(hr);
    }
    return id;
}

bool ControllerModel::isLoggedOn(SessionId s) const {
    Lock lk(m_mutex);
    auto it = m_sessions.find(s);
    return it != m_sessions.end() && it->second.loggedOn;
}

void ControllerModel::logOff(SessionId s) {
    Lock lk(m_mutex);
    // begin throws when s is not logged on, so only a logged-on session is logged off, and that
    // call is logged first.
    begin(lk, s, "disconnect", json::object());
    waitNotDelivering(lk, s);
    m_sessions.erase(s);
    // Wakes waiters on the session's removal.
    m_cv.notify_all();
}

void ControllerModel::setSink(SessionId s, SinkPtr sink) {
    Lock lk(m_mutex);
    auto it = m_sessions.find(s);
    if (it == m_sessions.end()) {
        return;
    }
    const bool clearing = !sink;
    it->second.sink = std::move(sink);
    // After clearing, it waits out any callback of this session still running on the old sink;
    // setting a new sink does not wait.
    if (clearing) {
        waitNotDelivering(lk, s);
    }
}

// Unlike logOff, nothing is logged and the session need not be logged on; it is removed after any
// running callback ends.
void ControllerModel::detach(SessionId s) {
    Lock lk(m_mutex);
    auto it = m_sessions.find(s);
    if (it == m_sessions.end()) {
        return;
    }
    it->second.sink.reset();
    waitNotDelivering(lk, s);
    m_sessions.erase(s);
    m_cv.notify_all();
}

// Logs a call that bypasses begin; the arguments are kept only for a logged-on session, and a
// non-empty error is attached to the new record.
void ControllerModel::recordCall(SessionId s, const std::string& method, json args,
                                 const std::string& error) {
    Lock lk(m_mutex);
    auto it = m_sessions.find(s);
    record(s, method, std::move(args), it != m_sessions.end() && it->second.loggedOn);
    if (!error.empty()) {
        noteError(error);
    }
}

std::string ControllerModel::getNetworkControllerVersion(SessionId s) {
    Lock lk(m_mutex);
    begin(lk, s, "getNetworkControllerVersion", json::object());
    return m_scenario.controllerVersion;
}

void ControllerModel::setTime(SessionId s, std::int32_t year, std::int32_t month, std::int32_t day,
                              std::int32_t hour, std::int32_t minute, std::int32_t second) {
    Lock lk(m_mutex);
    // The arguments are logged before they are checked, so an invalid time appears in the log with
    // its error name.
    begin(lk, s, "setTime",
          json{{"year", year},
               {"month", month},
               {"day", day},
               {"hour", hour},
               {"minute", minute},
               {"second", second}});
    if (!validTime(year, month, day, hour, minute, second)) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    // Stored only once the time is valid; lastSetTime reports the most recent valid one.
    m_setTime = SetTimeValue{year, month, day, hour, minute, second};
}

// ---- inspection -------------------------------------------------------------------------------

std::vector<CallRecord> ControllerModel::callLog() const {
    Lock lk(m_mutex);
    return {m_log.begin(), m_log.end()};
}

void ControllerModel::clearCallLog() {
    Lock lk(m_mutex);
    // The first sequence number moves past the cleared records, so later numbers keep increasing
    // and a pending noteError finds no record. Clearing does not count as dropping.
    m_logFirstSeq += m_log.size();
    m_log.clear();
    m_logBytes = 0;
}

void ControllerModel::setCallLogLimit(std::size_t bytes) {
    Lock lk(m_mutex);
    // The new limit is applied by the next record, which then evicts as many records as needed; 0
    // keeps only the newest record.
    m_logLimit = bytes;
}

std::uint64_t ControllerModel::callLogDropped() const {
    Lock lk(m_mutex);
    // Counts records evicted by the limits, not those removed by clearCallLog.
    return m_logDropped;
}

std::optional<SetTimeValue> ControllerModel::lastSetTime() const {
    Lock lk(m_mutex);
    return m_setTime;
}

int ControllerModel::loggedOnSessions() const {
    Lock lk(m_mutex);
    // Sessions dropped and still waiting for connectionBroken are not counted.
    return static_cast<int>(
        std::count_if(m_sessions.begin(), m_sessions.end(), [](const auto& p) { return p.second.loggedOn; }));
}

bool ControllerModel::waitDelivered(std::uint32_t timeoutMs) const {
    Lock lk(m_mutex);
    // True once the queue is empty and no callback runs; false if that has not happened within
    // timeoutMs.
    return m_cv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                         [&] { return m_queue.empty() && m_delivering == 0; });
}

} // namespace oi::sim
