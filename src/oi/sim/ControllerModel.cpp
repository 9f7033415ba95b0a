#include "oi/sim/ControllerModel.h"

#include "oi/OiTcpLogOn.h"

#include "oi/ComError.h"
#include "platform/Clock.h"
#include "platform/FileTime.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace oi::sim {
namespace {

using nlohmann::json;
using Sink = ICalvoraOpenInterfaceEvents_V0300;

constexpr std::size_t kMaxLog = 10000; // a long-running simulator keeps the newest calls only
constexpr std::size_t kDefaultLogBytes = 4u << 20;
constexpr std::size_t kRecordOverhead = 64; // what a record costs besides its texts
constexpr std::size_t kMaxCalls = 10000;    // calls that exist at once (created or running)
constexpr std::int32_t kMinVolume = 0;
constexpr std::int32_t kMaxVolume = 100;
constexpr std::int32_t kDefaultVolume = 50;

// What a call's arguments weigh: the bytes of their names and values. Computed without rendering
// them, so that texts that are not valid UTF-8 cost nothing extra.
std::size_t weight(const json& j) {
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
    return kRecordOverhead + r.method.size() + r.error.size() + weight(r.args);
}

bool on(VariantBool v) {
    return v != kVariantFalse;
}

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) {
            out += ',';
        }
        out += n;
    }
    return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

bool validTime(std::int32_t y, std::int32_t mo, std::int32_t d, std::int32_t h, std::int32_t mi,
               std::int32_t s) {
    if (y < 1970 || y > 2099 || mo < 1 || mo > 12 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
        s > 59) {
        return false;
    }
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    const int last = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
    return d >= 1 && d <= last;
}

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
    std::set<std::string> resources;
    for (const auto& z : s.zones) {
        requireUnique(resources, z, "zone");
    }
    for (const auto& g : s.zoneGroups) {
        requireUnique(resources, g.name, "zone group");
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
            if (!contains(routing, n)) {
                routing.push_back(n);
            }
        }
        m_bgm[c.name] = routing;
    }
    for (const auto& z : s.zones) {
        m_volume[z] = kDefaultVolume;
    }
    std::set<std::string> units{s.name};
    for (const auto& u : s.units) {
        requireUnique(units, u.name, "unit");
    }
    if (s.evacAlarm < OIAS_ACTIVE || s.evacAlarm > OIAS_INACTIVE) {
        throw std::invalid_argument("scenario: evacAlarm must be 0, 1 or 2");
    }
    m_evac = static_cast<TOIAlarmState>(s.evacAlarm);
    m_callDurationMs = s.callDurationMs;

    m_general.push_back(unitConnectEvent(s.name));
    for (const auto& u : s.units) {
        m_general.push_back(unitConnectEvent(u.name));
    }
    for (const auto& f : s.faults) {
        if (!f.unit.empty() && !units.count(f.unit)) {
            throw std::invalid_argument("scenario: fault names unknown unit \"" + f.unit + "\"");
        }
        if (f.state < OIDES_NEW || f.state > OIDES_RESOLVED) {
            throw std::invalid_argument("scenario: a fault's state must be 0, 1 or 2");
        }
        DiagEventData e;
        e.type = f.type;
        e.group = OIEG_FAULTEVENTGROUP;
        e.id = m_nextEventId++;
        e.timestamp = now();
        e.state = f.state;
        e.originator = originatorOf(f.unit);
        if (!f.controlInput.empty()) {
            e.originator->controlInputName = e.originator->unitName + f.controlInput;
        }
        if (f.type == OIDET_USERINJECTEDFAULT) {
            e.faultText = f.faultText;
        }
        m_faults.push_back({e});
    }
    updateResources();
    updateFaultAlarm();

    m_thread = std::thread([this] { deliveryLoop(); });
    Lock lk(m_mutex);
    m_threadId = m_thread.get_id();
}

ControllerModel::~ControllerModel() {
    {
        Lock lk(m_mutex);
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

EventOriginatorData ControllerModel::originatorOf(const std::string& unit) const {
    EventOriginatorData o;
    if (unit.empty() || unit == m_scenario.name) {
        o.type = OIEOT_NETWORKCONTROLLER;
        o.unitName = m_scenario.name;
        o.serialNumber = m_scenario.serialNumber;
        o.unitType = OIUT_NETWORKCONTROLLER;
        return o;
    }
    for (const auto& u : m_scenario.units) {
        if (u.name == unit) {
            o.type = OIEOT_UNIT;
            o.unitName = u.name;
            o.serialNumber = u.serialNumber;
            o.unitType = u.type;
        }
    }
    return o;
}

DiagEventData ControllerModel::unitConnectEvent(const std::string& unit) {
    DiagEventData e;
    e.type = OIDET_UNITCONNECT;
    e.group = OIEG_GENERALEVENTGROUP;
    e.id = m_nextEventId++;
    e.timestamp = now();
    e.state = OIDES_NEW;
    e.originator = originatorOf(unit);
    return e;
}

std::vector<std::string> ControllerModel::splitNames(const std::string& text) const {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        std::string name = text.substr(start, comma - start);
        if (!name.empty() && !contains(out, name)) {
            out.push_back(std::move(name));
        }
        start = comma + 1;
    }
    return out;
}

bool ControllerModel::isResource(const std::string& name) const {
    return contains(m_resourceOrder, name);
}

bool ControllerModel::isZoneOrGroup(const std::string& name) const {
    if (contains(m_scenario.zones, name)) {
        return true;
    }
    return std::any_of(m_scenario.zoneGroups.begin(), m_scenario.zoneGroups.end(),
                       [&](const ScenarioZoneGroup& g) { return g.name == name; });
}

std::vector<std::string> ControllerModel::expand(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    auto add = [&](const std::string& n) {
        if (!contains(out, n)) {
            out.push_back(n);
        }
    };
    for (const auto& n : names) {
        add(n);
        for (const auto& g : m_scenario.zoneGroups) {
            if (g.name == n) {
                for (const auto& z : g.zones) {
                    add(z);
                }
            }
        }
    }
    return out;
}

std::vector<std::string> ControllerModel::checkedRouting(const std::string& routing, bool zonesOnly,
                                                         bool allowEmpty) {
    std::vector<std::string> names = splitNames(routing);
    if (names.empty() && !allowEmpty) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    for (const auto& n : names) {
        if (zonesOnly ? !isZoneOrGroup(n) : !isResource(n)) {
            fail(OIERROR_INVALID_PARAMETERS);
        }
    }
    return names;
}

void ControllerModel::record(SessionId s, const std::string& method, json args, bool keepArgs) {
    CallRecord r{s, method, json::object(), {}, weight(args)};
    if (keepArgs) {
        r.args = std::move(args);
    }
    const std::size_t cost = weight(r);
    while (!m_log.empty() && (m_log.size() >= kMaxLog || m_logBytes + cost > m_logLimit)) {
        m_logBytes -= std::min(m_logBytes, weight(m_log.front()));
        m_log.pop_front();
        ++m_logFirstSeq;
        ++m_logDropped;
    }
    m_logBytes += cost;
    m_log.push_back(std::move(r));
    m_currentSeq = m_logFirstSeq + m_log.size() - 1;
}

void ControllerModel::noteError(const std::string& description) {
    if (m_currentSeq < m_logFirstSeq || m_currentSeq - m_logFirstSeq >= m_log.size()) {
        return; // its record was dropped meanwhile
    }
    CallRecord& r = m_log[m_currentSeq - m_logFirstSeq];
    m_logBytes += description.size();
    m_logBytes -= std::min(m_logBytes, r.error.size());
    r.error = description;
}

bool ControllerModel::take(std::deque<Counted>& list, SessionId s, const std::string& user,
                           std::int64_t& value) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->target.matches(s, user)) {
            value = it->value;
            if (--it->remaining <= 0) {
                list.erase(it);
            }
            return true;
        }
    }
    return false;
}

void ControllerModel::applyScript(SessionId s, const std::string& user, const std::string& method) {
    auto sc = m_scripts.find(method);
    if (sc == m_scripts.end()) {
        return;
    }
    for (auto it = sc->second.begin(); it != sc->second.end(); ++it) {
        if (!it->target.matches(s, user)) {
            continue;
        }
        const std::string description = it->description;
        const HRESULT hr = it->hr;
        if (--it->remaining <= 0) {
            sc->second.erase(it);
        }
        noteError(description);
        throw ComError(hr, description);
    }
}

bool ControllerModel::waitScripted(Lock& lk, SessionId s, const std::string& user, const std::string& method,
                                   bool needSession) {
    auto d = m_delays.find(method);
    std::int64_t ms = 0;
    if (d == m_delays.end() || !take(d->second, s, user, ms)) {
        return true;
    }
    const std::uint64_t seq = m_currentSeq;
    const std::uint64_t generation = m_hangGeneration;
    const std::uint64_t cut = m_cutGeneration;
    auto gone = [&] {
        if (m_stop) {
            return true;
        }
        auto it = m_sessions.find(s);
        return needSession && (it == m_sessions.end() || !it->second.loggedOn);
    };
    ++m_waiting;
    m_cv.notify_all();
    if (ms < 0) {
        m_cv.wait(lk, [&] { return gone() || m_hangGeneration != generation || m_cutGeneration != cut; });
    } else {
        m_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return gone() || m_cutGeneration != cut; });
    }
    --m_waiting;
    m_currentSeq = seq;
    return !gone();
}

ControllerModel::Session& ControllerModel::begin(Lock& lk, SessionId s, const char* method, json args) {
    auto it = m_sessions.find(s);
    const bool loggedOn = it != m_sessions.end() && it->second.loggedOn;
    record(s, method, std::move(args), loggedOn);
    if (!loggedOn) {
        fail(OIERROR_NO_CONNECTION);
    }
    const std::string user = it->second.user;
    for (auto d = m_dropAts.begin(); d != m_dropAts.end(); ++d) {
        if (d->target.matches(s, user) && (d->method.empty() || d->method == method) && --d->remaining <= 0) {
            m_dropAts.erase(d);
            dropSession(s, it->second);
            fail(OIERROR_NO_CONNECTION);
        }
    }
    if (!waitScripted(lk, s, user, method)) {
        fail(OIERROR_NO_CONNECTION);
    }
    it = m_sessions.find(s);
    applyScript(s, user, method);
    return it->second;
}

void ControllerModel::fail(TOIError code) {
    const char* name = oiErrorName(code);
    noteError(name);
    throw ComError(E_FAIL, name);
}

void ControllerModel::dropSession(SessionId id, Session& session) {
    session =
        Session{std::move(session.sink), false, true, std::move(session.user), {}, false, false, {}, {}};
    enqueue(
        id, [](Sink& k) { return k.raw_connectionBroken(); }, true);
}

void ControllerModel::enqueue(SessionId s, std::function<HRESULT(Sink&)> call, bool broken) {
    m_queue.push_back({s, std::move(call), broken});
    m_cv.notify_all();
}

void ControllerModel::enqueueAll(const std::function<bool(const Session&)>& wants,
                                 const std::function<HRESULT(Sink&)>& call) {
    for (const auto& [id, session] : m_sessions) {
        if (session.loggedOn && wants(session)) {
            enqueue(id, call);
        }
    }
}

void ControllerModel::waitNotDelivering(Lock& lk, SessionId s) {
    if (std::this_thread::get_id() == m_threadId) {
        return; // called from inside a callback: that callback is the one in progress
    }
    m_cv.wait(lk, [&] { return m_delivering != s; });
}

namespace {
// The model and session whose callback the calling thread is delivering, if any.
thread_local const ControllerModel* t_deliveringModel = nullptr;
thread_local SessionId t_deliveringSession = 0;
} // namespace

bool ControllerModel::inCallbackOf(SessionId s) const {
    return s != 0 && t_deliveringModel == this && t_deliveringSession == s;
}

std::optional<ControllerModel::Clock::time_point> ControllerModel::endPlayedCalls() {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto it = m_calls.begin(); it != m_calls.end();) {
        if (!it->second.endAt) {
            ++it;
        } else if (*it->second.endAt <= now) {
            auto played = it++;
            endCall(played, OICS_END);
        } else {
            next = next ? std::min(*next, *it->second.endAt) : *it->second.endAt;
            ++it;
        }
    }
    return next;
}

void ControllerModel::deliveryLoop() {
    Lock lk(m_mutex);
    for (;;) {
        const auto nextEnd = endPlayedCalls();
        auto ready = [&] { return m_stop || !m_queue.empty(); };
        if (nextEnd) {
            m_cv.wait_until(lk, *nextEnd, ready);
        } else {
            m_cv.wait(lk, ready);
        }
        if (m_stop) {
            break;
        }
        if (m_queue.empty()) {
            continue; // a call's time is up
        }
        Delivery d = std::move(m_queue.front());
        m_queue.pop_front();
        auto it = m_sessions.find(d.session);
        SinkPtr sink = it == m_sessions.end() ? nullptr : it->second.sink;
        if (sink) {
            m_delivering = d.session;
            lk.unlock();
            t_deliveringModel = this;
            t_deliveringSession = d.session;
            try {
                d.call(*sink);
            } catch (...) {
                // The client's sink must not take the controller down with it.
            }
            t_deliveringModel = nullptr;
            t_deliveringSession = 0;
            sink.reset();
            lk.lock();
            m_delivering = 0;
        }
        if (d.broken) {
            auto again = m_sessions.find(d.session);
            if (again != m_sessions.end() && again->second.brokenPending) {
                m_sessions.erase(again);
            }
        }
        m_cv.notify_all();
    }
}

void ControllerModel::updateResources() {
    std::map<std::string, ResourceInfo> next;
    for (const auto& n : m_resourceOrder) {
        next[n] = ResourceInfo{};
    }
    for (const auto& [channel, routing] : m_bgm) {
        for (const auto& n : expand(routing)) {
            next[n] = ResourceInfo{OIRS_BGM, 0, 0};
        }
    }
    for (const auto& [id, call] : m_calls) {
        if (!call.started) {
            continue;
        }
        for (const auto& n : expand(call.routing)) {
            ResourceInfo& cur = next[n];
            if (cur.state != OIRS_INUSE || call.priority >= cur.priority) {
                cur = ResourceInfo{OIRS_INUSE, call.priority, id};
            }
        }
    }
    for (const auto& n : m_faulty) {
        next[n] = ResourceInfo{OIRS_FAULTY, 0, 0};
    }
    // Changed resources, grouped by their new state in resource order.
    std::vector<std::pair<ResourceInfo, std::vector<std::string>>> changes;
    for (const auto& n : m_resourceOrder) {
        auto old = m_resources.find(n);
        if (old != m_resources.end() && old->second == next[n]) {
            continue;
        }
        auto g =
            std::find_if(changes.begin(), changes.end(), [&](const auto& c) { return c.first == next[n]; });
        if (g == changes.end()) {
            changes.push_back({next[n], {n}});
        } else {
            g->second.push_back(n);
        }
    }
    const bool first = m_resources.empty();
    m_resources = std::move(next);
    if (first) {
        return;
    }
    for (const auto& [id, session] : m_sessions) {
        if (!session.loggedOn || session.resources.empty()) {
            continue;
        }
        for (const auto& [info, names] : changes) {
            std::vector<std::string> mine;
            for (const auto& n : names) {
                if (session.resources.count(n)) {
                    mine.push_back(n);
                }
            }
            if (!mine.empty()) {
                enqueue(id, [text = join(mine), info = info](Sink& k) {
                    return k.raw_resourceState(text, info.state, info.priority, info.callId);
                });
            }
        }
    }
}

void ControllerModel::updateFaultAlarm() {
    TOIAlarmState next = OIAS_INACTIVE;
    for (const auto& f : m_faults) {
        if (f.event.state == OIDES_NEW) {
            next = OIAS_ACTIVE;
            break;
        }
        next = OIAS_ACKNOWLEDGED;
    }
    if (next == m_faultAlarm) {
        return;
    }
    m_faultAlarm = next;
    enqueueAll([](const Session& s) { return s.faultAlarm; },
               [next](Sink& k) { return k.raw_faultAlarmState(next); });
}

void ControllerModel::emitFault(std::int32_t action, const DiagEventData& event) {
    auto object = makeDiagEventObject(event);
    const auto a = static_cast<TOIDiagEventAction>(action);
    enqueueAll([](const Session& s) { return s.groups.count(OIEG_FAULTEVENTGROUP) != 0; },
               [object, a](Sink& k) { return k.raw_diagEvent(0, a, object); });
}

void ControllerModel::emitGeneral(std::int32_t action, const DiagEventData& event) {
    auto object = makeDiagEventObject(event);
    const auto a = static_cast<TOIDiagEventAction>(action);
    enqueueAll([](const Session& s) { return s.groups.count(OIEG_GENERALEVENTGROUP) != 0; },
               [object, a](Sink& k) { return k.raw_diagEvent(0, a, object); });
}

void ControllerModel::replay(SessionId s, std::int32_t group) {
    std::vector<DiagEventData> events;
    bool marker = true;
    if (group == OIEG_FAULTEVENTGROUP) {
        for (const auto& f : m_faults) {
            events.push_back(f.event);
        }
        marker = m_faultMarker;
    } else {
        events = m_general;
        marker = m_generalMarker;
    }
    Session& session = m_sessions.at(s);
    std::optional<std::size_t> cut;
    for (auto it = m_replayDrops.begin(); it != m_replayDrops.end(); ++it) {
        if ((it->group < 0 || it->group == group) && it->target.matches(s, session.user)) {
            cut = static_cast<std::size_t>(std::max(0, it->after));
            m_replayDrops.erase(it);
            break;
        }
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (cut && i >= *cut) {
            break;
        }
        const auto action = marker && i + 1 == events.size() ? OIDEA_EXISTING_LAST : OIDEA_EXISTING;
        auto object = makeDiagEventObject(events[i]);
        enqueue(s, [object, action](Sink& k) { return k.raw_diagEvent(0, action, object); });
    }
    if (cut) {
        dropSession(s, session);
    }
}

void ControllerModel::emitBgm(const std::string& channel, bool added, const std::vector<std::string>& names) {
    if (names.empty()) {
        return;
    }
    const VariantBool flag = added ? kVariantTrue : kVariantFalse;
    enqueueAll(
        [channel](const Session& s) { return s.channels.count(channel) != 0; },
        [channel, flag, text = join(names)](Sink& k) { return k.raw_bgmRouting(channel, flag, text); });
}

void ControllerModel::endCall(std::map<std::uint32_t, CallInfo>::iterator it, TOICallState how) {
    const std::uint32_t id = it->first;
    enqueueAll([](const Session&) { return true; }, [id, how](Sink& k) { return k.raw_callState(id, how); });
    m_calls.erase(it);
    updateResources();
    enqueueAll([](const Session&) { return true; },
               [id](Sink& k) { return k.raw_callState(id, OICS_INACTIVE); });
}

FaultInfo* ControllerModel::findFault(std::int32_t id) {
    for (auto& f : m_faults) {
        if (f.event.id == id) {
            return &f;
        }
    }
    return nullptr;
}

// ---- client side ----------------------------------------------------------------------------

SessionId ControllerModel::logOn(SessionId current, const std::string& userName, const std::string& password,
                                 SinkPtr sink, const std::string& address, std::uint16_t port,
                                 HRESULT* result) {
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
    const SessionId id = m_nextSession++;
    if (!waitScripted(lk, id, userName, "connect", false)) {
        fail(OIERROR_UNABLE_TO_MAKE_CONNECTION);
    }
    applyScript(id, userName, "connect");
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
    take(m_connectResults, id, userName, hr);
    cur = m_sessions.find(current);
    if (cur != m_sessions.end()) {
        if (cur->second.loggedOn) {
            fail(OIERROR_ALREADY_LOGGED_IN); // logged on meanwhile, during a scripted delay
        }
        // The instance's dropped connection: its pending connectionBroken is obsolete now.
        waitNotDelivering(lk, current);
        m_sessions.erase(current);
    }
    if (m_currentSeq >= m_logFirstSeq && m_currentSeq - m_logFirstSeq < m_log.size()) {
        m_log[m_currentSeq - m_logFirstSeq].session = id;
    }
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
    begin(lk, s, "disconnect", json::object());
    waitNotDelivering(lk, s);
    m_sessions.erase(s);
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
    if (clearing) {
        waitNotDelivering(lk, s);
    }
}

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

void ControllerModel::ackAllFaults(SessionId s) {
    Lock lk(m_mutex);
    begin(lk, s, "ackAllFaults", json::object());
    for (auto& f : m_faults) {
        if (f.event.state == OIDES_NEW) {
            f.event.state = OIDES_ACKNOWLEDGED;
            emitFault(OIDEA_ACKNOWLEDGED, f.event);
        }
    }
    updateFaultAlarm();
}

void ControllerModel::resetAllFaults(SessionId s) {
    Lock lk(m_mutex);
    begin(lk, s, "resetAllFaults", json::object());
    for (auto it = m_faults.begin(); it != m_faults.end();) {
        if (it->event.state == OIDES_RESOLVED) {
            it->event.state = OIDES_RESET;
            emitFault(OIDEA_RESET, it->event);
            emitFault(OIDEA_REMOVED, it->event);
            it = m_faults.erase(it);
        } else {
            ++it;
        }
    }
    updateFaultAlarm();
}

void ControllerModel::setSubscription(SessionId s, VariantBool onFlag, std::int32_t group) {
    Lock lk(m_mutex);
    Session& session = begin(lk, s, "setSubscription", json{{"on", onFlag}, {"group", group}});
    if (group < OIEG_CALLEVENTGROUP || group > OIEG_FAULTEVENTGROUP) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    if (!on(onFlag)) {
        session.groups.erase(group);
        return;
    }
    session.groups.insert(group);
    if (group != OIEG_CALLEVENTGROUP) {
        replay(s, group);
    }
}

void ControllerModel::setSubscriptionEvacAlarm(SessionId s, VariantBool onFlag) {
    Lock lk(m_mutex);
    Session& session = begin(lk, s, "setSubscriptionEvacAlarm", json{{"on", onFlag}});
    session.evac = on(onFlag);
    if (session.evac) {
        enqueue(s, [st = m_evac](Sink& k) { return k.raw_evacAlarmState(st); });
    }
}

void ControllerModel::setSubscriptionFaultAlarm(SessionId s, VariantBool onFlag) {
    Lock lk(m_mutex);
    Session& session = begin(lk, s, "setSubscriptionFaultAlarm", json{{"on", onFlag}});
    session.faultAlarm = on(onFlag);
    if (session.faultAlarm) {
        enqueue(s, [st = m_faultAlarm](Sink& k) { return k.raw_faultAlarmState(st); });
    }
}

void ControllerModel::setSubscriptionResources(SessionId s, VariantBool onFlag, const std::string& names) {
    Lock lk(m_mutex);
    Session& session = begin(lk, s, "setSubscriptionResources", json{{"on", onFlag}, {"names", names}});
    const auto list = checkedRouting(names, false, false);
    for (const auto& n : list) {
        if (!on(onFlag)) {
            session.resources.erase(n);
            continue;
        }
        session.resources.insert(n);
        const ResourceInfo info = m_resources[n];
        enqueue(
            s, [n, info](Sink& k) { return k.raw_resourceState(n, info.state, info.priority, info.callId); });
    }
}

void ControllerModel::setSubscriptionBgmRouting(SessionId s, VariantBool onFlag, const std::string& channel) {
    Lock lk(m_mutex);
    Session& session = begin(lk, s, "setSubscriptionBgmRouting", json{{"on", onFlag}, {"channel", channel}});
    auto ch = m_bgm.find(channel);
    if (ch == m_bgm.end()) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    if (!on(onFlag)) {
        session.channels.erase(channel);
        return;
    }
    session.channels.insert(channel);
    if (!ch->second.empty()) {
        enqueue(s, [channel, text = join(ch->second)](Sink& k) {
            return k.raw_bgmRouting(channel, kVariantTrue, text);
        });
    }
}

std::uint32_t ControllerModel::createCall(SessionId s, const std::string& routing, std::int32_t priority,
                                          VariantBool partial, const std::string& startChime,
                                          const std::string& endChime, VariantBool liveSpeech,
                                          const std::string& audioInput, const std::string& messages,
                                          std::int32_t repeat) {
    Lock lk(m_mutex);
    begin(lk, s, "createCall",
          json{{"routing", routing},
               {"priority", priority},
               {"partial", partial},
               {"startChime", startChime},
               {"endChime", endChime},
               {"liveSpeech", liveSpeech},
               {"audioInput", audioInput},
               {"messages", messages},
               {"repeat", repeat}});
    const Session& session = m_sessions.at(s);
    std::int64_t scriptedId = 0;
    if (take(m_createCallIds, s, session.user, scriptedId)) {
        return static_cast<std::uint32_t>(scriptedId);
    }
    CallInfo call;
    call.routing = checkedRouting(routing, false, false);
    if (priority < 0 || priority > 255 || repeat < 0) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    if (m_calls.size() >= kMaxCalls) {
        fail(OIERROR_INTERNAL_ERROR);
    }
    do {
        call.id = m_nextCallId++;
    } while (call.id == 0 || call.id == kNoCallId || m_calls.count(call.id));
    call.priority = priority;
    call.partial = on(partial);
    call.startChime = startChime;
    call.endChime = endChime;
    call.liveSpeech = on(liveSpeech);
    call.audioInput = audioInput;
    call.messages = messages;
    call.repeat = repeat;
    m_calls[call.id] = call;
    return call.id;
}

void ControllerModel::startCreatedCall(SessionId s, std::uint32_t callId) {
    Lock lk(m_mutex);
    begin(lk, s, "startCreatedCall", json{{"callId", callId}});
    auto it = m_calls.find(callId);
    if (it == m_calls.end()) {
        fail(OIERROR_CALL_NO_LONGER_EXISTS);
    }
    CallInfo& call = it->second;
    if (call.started) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    call.started = true;
    auto all = [](const Session&) { return true; };
    enqueueAll(all, [callId](Sink& k) { return k.raw_callState(callId, OICS_START); });
    updateResources();
    if (!call.messages.empty() || !call.liveSpeech) {
        call.state = OICS_MESSAGES;
        enqueueAll(all, [callId](Sink& k) { return k.raw_callState(callId, OICS_MESSAGES); });
    }
    if (call.liveSpeech) {
        call.state = OICS_LIVESPEECH;
        enqueueAll(all, [callId](Sink& k) { return k.raw_callState(callId, OICS_LIVESPEECH); });
    } else if (m_callDurationMs > 0) {
        call.endAt = Clock::now() + std::chrono::milliseconds(m_callDurationMs);
    }
}

void ControllerModel::stopCall(SessionId s, std::uint32_t callId) {
    Lock lk(m_mutex);
    begin(lk, s, "stopCall", json{{"callId", callId}});
    auto it = m_calls.find(callId);
    if (it == m_calls.end()) {
        fail(OIERROR_CALL_NO_LONGER_EXISTS);
    }
    endCall(it, OICS_END);
}

void ControllerModel::abortCall(SessionId s, std::uint32_t callId) {
    Lock lk(m_mutex);
    begin(lk, s, "abortCall", json{{"callId", callId}});
    auto it = m_calls.find(callId);
    if (it == m_calls.end()) {
        fail(OIERROR_CALL_NO_LONGER_EXISTS);
    }
    endCall(it, OICS_ABORT);
}

void ControllerModel::addToCall(SessionId s, std::uint32_t callId, const std::string& routing) {
    Lock lk(m_mutex);
    begin(lk, s, "addToCall", json{{"callId", callId}, {"routing", routing}});
    auto it = m_calls.find(callId);
    if (it == m_calls.end()) {
        fail(OIERROR_CALL_NO_LONGER_EXISTS);
    }
    for (const auto& n : checkedRouting(routing, false, false)) {
        if (!contains(it->second.routing, n)) {
            it->second.routing.push_back(n);
        }
    }
    updateResources();
}

void ControllerModel::removeFromCall(SessionId s, std::uint32_t callId, const std::string& routing) {
    Lock lk(m_mutex);
    begin(lk, s, "removeFromCall", json{{"callId", callId}, {"routing", routing}});
    auto it = m_calls.find(callId);
    if (it == m_calls.end()) {
        fail(OIERROR_CALL_NO_LONGER_EXISTS);
    }
    auto& r = it->second.routing;
    for (const auto& n : checkedRouting(routing, false, false)) {
        r.erase(std::remove(r.begin(), r.end(), n), r.end());
    }
    updateResources();
}

void ControllerModel::setBgmRouting(SessionId s, const std::string& channel, const std::string& routing) {
    Lock lk(m_mutex);
    begin(lk, s, "setBgmRouting", json{{"channel", channel}, {"routing", routing}});
    auto ch = m_bgm.find(channel);
    if (ch == m_bgm.end()) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    const auto names = checkedRouting(routing, true, true);
    std::vector<std::string> removed, added;
    for (const auto& n : ch->second) {
        if (!contains(names, n)) {
            removed.push_back(n);
        }
    }
    for (const auto& n : names) {
        if (!contains(ch->second, n)) {
            added.push_back(n);
        }
    }
    ch->second = names;
    emitBgm(channel, false, removed);
    emitBgm(channel, true, added);
    updateResources();
}

void ControllerModel::addBgmRouting(SessionId s, const std::string& channel, const std::string& routing) {
    Lock lk(m_mutex);
    begin(lk, s, "addBgmRouting", json{{"channel", channel}, {"routing", routing}});
    auto ch = m_bgm.find(channel);
    if (ch == m_bgm.end()) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    std::vector<std::string> added;
    for (const auto& n : checkedRouting(routing, true, false)) {
        if (!contains(ch->second, n)) {
            ch->second.push_back(n);
            added.push_back(n);
        }
    }
    emitBgm(channel, true, added);
    updateResources();
}

void ControllerModel::removeBgmRouting(SessionId s, const std::string& channel, const std::string& routing) {
    Lock lk(m_mutex);
    begin(lk, s, "removeBgmRouting", json{{"channel", channel}, {"routing", routing}});
    auto ch = m_bgm.find(channel);
    if (ch == m_bgm.end()) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    std::vector<std::string> removed;
    for (const auto& n : checkedRouting(routing, true, false)) {
        auto pos = std::find(ch->second.begin(), ch->second.end(), n);
        if (pos != ch->second.end()) {
            ch->second.erase(pos);
            removed.push_back(n);
        }
    }
    emitBgm(channel, false, removed);
    updateResources();
}

void ControllerModel::setBgmVolume(SessionId s, const std::string& routing, std::int32_t volume) {
    Lock lk(m_mutex);
    begin(lk, s, "setBgmVolume", json{{"routing", routing}, {"volume", volume}});
    const auto names = checkedRouting(routing, true, false);
    if (volume < kMinVolume || volume > kMaxVolume) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    for (const auto& z : expand(names)) {
        if (m_volume.count(z)) {
            m_volume[z] = volume;
        }
    }
}

void ControllerModel::incrementBgmVolume(SessionId s, const std::string& routing) {
    Lock lk(m_mutex);
    begin(lk, s, "incrementBgmVolume", json{{"routing", routing}});
    for (const auto& z : expand(checkedRouting(routing, true, false))) {
        if (m_volume.count(z)) {
            m_volume[z] = std::min(kMaxVolume, m_volume[z] + 1);
        }
    }
}

void ControllerModel::decrementBgmVolume(SessionId s, const std::string& routing) {
    Lock lk(m_mutex);
    begin(lk, s, "decrementBgmVolume", json{{"routing", routing}});
    for (const auto& z : expand(checkedRouting(routing, true, false))) {
        if (m_volume.count(z)) {
            m_volume[z] = std::max(kMinVolume, m_volume[z] - 1);
        }
    }
}

void ControllerModel::ackEvacAlarm(SessionId s) {
    Lock lk(m_mutex);
    begin(lk, s, "ackEvacAlarm", json::object());
    if (m_evac == OIAS_ACTIVE) {
        m_evac = OIAS_ACKNOWLEDGED;
        enqueueAll([](const Session& x) { return x.evac; },
                   [](Sink& k) { return k.raw_evacAlarmState(OIAS_ACKNOWLEDGED); });
    }
}

void ControllerModel::resetEvacAlarm(SessionId s) {
    Lock lk(m_mutex);
    begin(lk, s, "resetEvacAlarm", json::object());
    if (m_evac != OIAS_INACTIVE) {
        m_evac = OIAS_INACTIVE;
        enqueueAll([](const Session& x) { return x.evac; },
                   [](Sink& k) { return k.raw_evacAlarmState(OIAS_INACTIVE); });
    }
}

void ControllerModel::ackFault(SessionId s, std::int32_t eventId) {
    Lock lk(m_mutex);
    begin(lk, s, "ackFault", json{{"eventId", eventId}});
    FaultInfo* f = findFault(eventId);
    if (f == nullptr) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    if (f->event.state == OIDES_NEW) {
        f->event.state = OIDES_ACKNOWLEDGED;
        emitFault(OIDEA_ACKNOWLEDGED, f->event);
        updateFaultAlarm();
    }
}

void ControllerModel::resetFault(SessionId s, std::int32_t eventId) {
    Lock lk(m_mutex);
    begin(lk, s, "resetFault", json{{"eventId", eventId}});
    FaultInfo* f = findFault(eventId);
    if (f == nullptr) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    if (f->event.state == OIDES_RESOLVED) {
        f->event.state = OIDES_RESET;
        emitFault(OIDEA_RESET, f->event);
        emitFault(OIDEA_REMOVED, f->event);
        m_faults.erase(m_faults.begin() + (f - m_faults.data()));
        updateFaultAlarm();
    }
}

void ControllerModel::resolveFault(SessionId s, std::int32_t eventId) {
    Lock lk(m_mutex);
    begin(lk, s, "resolveFault", json{{"eventId", eventId}});
    FaultInfo* f = findFault(eventId);
    if (f == nullptr) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    if (f->event.state == OIDES_NEW || f->event.state == OIDES_ACKNOWLEDGED) {
        f->event.state = OIDES_RESOLVED;
        emitFault(OIDEA_RESOLVED, f->event);
        updateFaultAlarm();
    }
}

void ControllerModel::setTime(SessionId s, std::int32_t year, std::int32_t month, std::int32_t day,
                              std::int32_t hour, std::int32_t minute, std::int32_t second) {
    Lock lk(m_mutex);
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
    m_setTime = SetTimeValue{year, month, day, hour, minute, second};
}

// ---- scripting --------------------------------------------------------------------------------

void ControllerModel::scriptFailure(const std::string& method, const std::string& description, int times,
                                    HRESULT hr, const Target& target) {
    if (times <= 0) {
        return;
    }
    Lock lk(m_mutex);
    m_scripts[method].push_back({description, hr < 0 ? hr : E_FAIL, times, target});
}

void ControllerModel::refuseLogOns(int count, const std::string& description, const Target& target) {
    Lock lk(m_mutex);
    if (count <= 0) {
        std::erase_if(m_refusals, [&](const Script& r) {
            return r.target.session == target.session && r.target.user == target.user;
        });
        return;
    }
    m_refusals.push_back({description, E_FAIL, count, target});
}

void ControllerModel::scriptConnectResult(HRESULT hr, int count, const Target& target) {
    if (count <= 0) {
        return;
    }
    Lock lk(m_mutex);
    m_connectResults.push_back({hr < 0 ? S_OK : hr, count, target});
}

void ControllerModel::scriptDelay(const std::string& method, std::uint32_t ms, int count,
                                  const Target& target) {
    if (count <= 0) {
        return;
    }
    Lock lk(m_mutex);
    m_delays[method].push_back({static_cast<std::int64_t>(ms), count, target});
}

void ControllerModel::scriptHang(const std::string& method, int count, const Target& target) {
    if (count <= 0) {
        return;
    }
    Lock lk(m_mutex);
    m_delays[method].push_back({-1, count, target});
}

void ControllerModel::releaseHangs() {
    {
        Lock lk(m_mutex);
        ++m_hangGeneration;
    }
    m_cv.notify_all();
}

void ControllerModel::cutWaits() {
    {
        Lock lk(m_mutex);
        ++m_cutGeneration;
    }
    m_cv.notify_all();
}

int ControllerModel::waitingCalls() const {
    Lock lk(m_mutex);
    return m_waiting;
}

void ControllerModel::dropAtCall(int nth, const std::string& method, const Target& target) {
    if (nth <= 0) {
        return;
    }
    Lock lk(m_mutex);
    m_dropAts.push_back({nth, method, target});
}

void ControllerModel::dropDuringReplay(int afterEvents, std::int32_t group, const Target& target) {
    Lock lk(m_mutex);
    m_replayDrops.push_back({std::max(0, afterEvents), group, target});
}

void ControllerModel::scriptCreateCallId(std::uint32_t callId, int count, const Target& target) {
    if (count <= 0) {
        return;
    }
    Lock lk(m_mutex);
    m_createCallIds.push_back({static_cast<std::int64_t>(callId), count, target});
}

void ControllerModel::setCallDuration(std::uint32_t ms) {
    Lock lk(m_mutex);
    m_callDurationMs = ms;
}

void ControllerModel::clearScripts() {
    {
        Lock lk(m_mutex);
        m_scripts.clear();
        m_refusals.clear();
        m_connectResults.clear();
        m_createCallIds.clear();
        m_delays.clear();
        m_dropAts.clear();
        m_replayDrops.clear();
        ++m_hangGeneration;
        m_faultMarker = true;
        m_generalMarker = true;
    }
    m_cv.notify_all();
}

void ControllerModel::dropConnections(const Target& target) {
    Lock lk(m_mutex);
    for (auto& [id, session] : m_sessions) {
        if (session.loggedOn && target.matches(id, session.user)) {
            dropSession(id, session);
        }
    }
}

void ControllerModel::setReplayMarkers(bool faultGroup, bool generalGroup) {
    Lock lk(m_mutex);
    m_faultMarker = faultGroup;
    m_generalMarker = generalGroup;
}

void ControllerModel::injectResourceState(const std::string& resources, std::int32_t state,
                                          std::int32_t priority, std::uint32_t callId) {
    Lock lk(m_mutex);
    const auto st = static_cast<TOIResourceState>(state);
    enqueueAll([](const Session&) { return true; },
               [=](Sink& k) { return k.raw_resourceState(resources, st, priority, callId); });
}

void ControllerModel::injectFaultAlarmState(std::int32_t state) {
    Lock lk(m_mutex);
    const auto st = static_cast<TOIAlarmState>(state);
    enqueueAll([](const Session&) { return true; }, [st](Sink& k) { return k.raw_faultAlarmState(st); });
}

void ControllerModel::injectEvacAlarmState(std::int32_t state) {
    Lock lk(m_mutex);
    const auto st = static_cast<TOIAlarmState>(state);
    enqueueAll([](const Session&) { return true; }, [st](Sink& k) { return k.raw_evacAlarmState(st); });
}

void ControllerModel::injectCallState(std::uint32_t callId, std::int32_t state) {
    Lock lk(m_mutex);
    const auto st = static_cast<TOICallState>(state);
    enqueueAll([](const Session&) { return true; },
               [callId, st](Sink& k) { return k.raw_callState(callId, st); });
}

void ControllerModel::injectConnectionBroken() {
    Lock lk(m_mutex);
    enqueueAll([](const Session&) { return true; }, [](Sink& k) { return k.raw_connectionBroken(); });
}

void ControllerModel::injectBgmRouting(const std::string& channel, VariantBool added,
                                       const std::string& routing) {
    Lock lk(m_mutex);
    enqueueAll([](const Session&) { return true; },
               [=](Sink& k) { return k.raw_bgmRouting(channel, added, routing); });
}

void ControllerModel::injectDiagEvent(std::int32_t action, const DiagEventData& event) {
    Lock lk(m_mutex);
    auto object = makeDiagEventObject(event);
    const auto a = static_cast<TOIDiagEventAction>(action);
    enqueueAll([](const Session&) { return true; },
               [object, a](Sink& k) { return k.raw_diagEvent(0, a, object); });
}

void ControllerModel::requireUnit(const std::string& unit, bool allowController) const {
    if (allowController && (unit.empty() || unit == m_scenario.name)) {
        return;
    }
    if (std::none_of(m_scenario.units.begin(), m_scenario.units.end(),
                     [&](const ScenarioUnit& u) { return u.name == unit; })) {
        throw std::invalid_argument("unknown unit \"" + unit + "\"");
    }
}

std::int32_t ControllerModel::raiseFaultLocked(const ScenarioFault& fault) {
    requireUnit(fault.unit, true);
    DiagEventData e;
    e.type = fault.type;
    e.group = OIEG_FAULTEVENTGROUP;
    e.id = m_nextEventId++;
    e.timestamp = now();
    e.state = OIDES_NEW;
    e.originator = originatorOf(fault.unit);
    if (!fault.controlInput.empty()) {
        e.originator->controlInputName = e.originator->unitName + fault.controlInput;
    }
    if (fault.type == OIDET_USERINJECTEDFAULT) {
        e.faultText = fault.faultText;
    }
    m_faults.push_back({e});
    emitFault(OIDEA_NEW, e);
    updateFaultAlarm();
    return e.id;
}

std::int32_t ControllerModel::raiseFault(const ScenarioFault& fault) {
    Lock lk(m_mutex);
    return raiseFaultLocked(fault);
}

bool ControllerModel::resolveLocked(FaultInfo& f) {
    if (f.event.state != OIDES_NEW && f.event.state != OIDES_ACKNOWLEDGED) {
        return false;
    }
    f.event.state = OIDES_RESOLVED;
    emitFault(OIDEA_RESOLVED, f.event);
    updateFaultAlarm();
    return true;
}

bool ControllerModel::resolveFaultAtController(std::int32_t eventId) {
    Lock lk(m_mutex);
    FaultInfo* f = findFault(eventId);
    return f != nullptr && resolveLocked(*f);
}

std::int32_t ControllerModel::unitMissing(const std::string& unit) {
    Lock lk(m_mutex);
    requireUnit(unit, false);
    std::erase_if(m_general, [&](const DiagEventData& e) {
        return e.type == OIDET_UNITCONNECT && e.originator && e.originator->unitName == unit;
    });
    ScenarioFault f;
    f.type = OIDET_UNITMISSING;
    f.unit = unit;
    return raiseFaultLocked(f);
}

std::int32_t ControllerModel::unitBack(const std::string& unit) {
    Lock lk(m_mutex);
    requireUnit(unit, false);
    for (auto& f : m_faults) {
        if (f.event.type == OIDET_UNITMISSING && f.event.originator && f.event.originator->unitName == unit) {
            resolveLocked(f);
        }
    }
    std::erase_if(m_general, [&](const DiagEventData& e) {
        return e.type == OIDET_UNITCONNECT && e.originator && e.originator->unitName == unit;
    });
    DiagEventData e = unitConnectEvent(unit);
    m_general.push_back(e);
    emitGeneral(OIDEA_NEW, e);
    return e.id;
}

std::int32_t ControllerModel::boosterSpareSwitch(const std::string& unit, const std::string& spare,
                                                 bool switched) {
    Lock lk(m_mutex);
    requireUnit(unit, false);
    requireUnit(spare, false);
    auto isSwitchOf = [&](const DiagEventData& e) {
        return e.type == OIDET_BOOSTERSPARESWITCH && e.originator && e.originator->unitName == unit;
    };
    std::erase_if(m_general, isSwitchOf);
    DiagEventData e;
    e.type = switched ? OIDET_BOOSTERSPARESWITCH : OIDET_BOOSTERSPARESWITCHRETURN;
    e.group = OIEG_GENERALEVENTGROUP;
    e.id = m_nextEventId++;
    e.timestamp = now();
    e.state = OIDES_NEW;
    e.originator = originatorOf(unit);
    e.spareSwitchUnitName = spare;
    if (switched) {
        m_general.push_back(e);
    }
    emitGeneral(OIDEA_NEW, e);
    return e.id;
}

std::int32_t ControllerModel::cobraNetFault(const std::string& unit, bool network) {
    Lock lk(m_mutex);
    ScenarioFault f;
    f.type = network ? OIDET_COBRANETNETWORK : OIDET_COBRANETINTERFACE;
    f.unit = unit;
    return raiseFaultLocked(f);
}

std::int32_t ControllerModel::callStationEvent(const std::string& station, bool start,
                                               const std::string& audioInput, const std::string& outputs,
                                               std::int32_t priority) {
    Lock lk(m_mutex);
    if (std::none_of(m_scenario.units.begin(), m_scenario.units.end(), [&](const ScenarioUnit& u) {
            return u.name == station && u.type == OIUT_CALLSTATION;
        })) {
        throw std::invalid_argument("no call station \"" + station + "\"");
    }
    DiagEventData e;
    e.type = start ? OIDET_CALLSTART : OIDET_CALLEND;
    e.group = OIEG_CALLEVENTGROUP;
    e.id = m_nextEventId++;
    e.timestamp = now();
    e.state = OIDES_NEW;
    e.originator = originatorOf(station);
    e.originator->type = OIEOT_CONTROLINPUT;
    e.originator->controlInputName = station + "PTT";
    e.audioInputName = audioInput;
    e.outputNames = outputs;
    e.callPriority = priority;
    auto object = makeDiagEventObject(e);
    enqueueAll([](const Session& x) { return x.groups.count(OIEG_CALLEVENTGROUP) != 0; },
               [object](Sink& k) { return k.raw_diagEvent(0, OIDEA_NEW, object); });
    return e.id;
}

bool ControllerModel::finishCall(std::uint32_t callId) {
    Lock lk(m_mutex);
    auto it = m_calls.find(callId);
    if (it == m_calls.end() || !it->second.started) {
        return false;
    }
    endCall(it, OICS_END);
    return true;
}

bool ControllerModel::failCall(std::uint32_t callId) {
    Lock lk(m_mutex);
    auto it = m_calls.find(callId);
    if (it == m_calls.end() || !it->second.started) {
        return false;
    }
    endCall(it, OICS_ABORT);
    return true;
}

void ControllerModel::setEvacAlarm(bool active) {
    Lock lk(m_mutex);
    const TOIAlarmState next = active ? OIAS_ACTIVE : OIAS_INACTIVE;
    if (next == m_evac) {
        return;
    }
    m_evac = next;
    enqueueAll([](const Session& x) { return x.evac; },
               [next](Sink& k) { return k.raw_evacAlarmState(next); });
}

bool ControllerModel::setResourceFaulty(const std::string& name, bool faulty) {
    Lock lk(m_mutex);
    if (!isResource(name)) {
        return false;
    }
    if (faulty) {
        m_faulty.insert(name);
    } else {
        m_faulty.erase(name);
    }
    updateResources();
    return true;
}

// ---- inspection -------------------------------------------------------------------------------

std::vector<CallRecord> ControllerModel::callLog() const {
    Lock lk(m_mutex);
    return {m_log.begin(), m_log.end()};
}

void ControllerModel::clearCallLog() {
    Lock lk(m_mutex);
    m_logFirstSeq += m_log.size();
    m_log.clear();
    m_logBytes = 0;
}

void ControllerModel::setCallLogLimit(std::size_t bytes) {
    Lock lk(m_mutex);
    m_logLimit = bytes;
}

std::uint64_t ControllerModel::callLogDropped() const {
    Lock lk(m_mutex);
    return m_logDropped;
}

std::vector<CallInfo> ControllerModel::calls() const {
    Lock lk(m_mutex);
    std::vector<CallInfo> out;
    for (const auto& [id, c] : m_calls) {
        out.push_back(c);
    }
    return out;
}

std::vector<FaultInfo> ControllerModel::faults() const {
    Lock lk(m_mutex);
    return m_faults;
}

std::optional<ResourceInfo> ControllerModel::resourceState(const std::string& name) const {
    Lock lk(m_mutex);
    auto it = m_resources.find(name);
    if (it == m_resources.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::vector<std::string> ControllerModel::bgmRouting(const std::string& channel) const {
    Lock lk(m_mutex);
    auto it = m_bgm.find(channel);
    return it == m_bgm.end() ? std::vector<std::string>{} : it->second;
}

std::optional<std::int32_t> ControllerModel::bgmVolume(const std::string& zone) const {
    Lock lk(m_mutex);
    auto it = m_volume.find(zone);
    if (it == m_volume.end()) {
        return std::nullopt;
    }
    return it->second;
}

TOIAlarmState ControllerModel::evacAlarmState() const {
    Lock lk(m_mutex);
    return m_evac;
}

TOIAlarmState ControllerModel::faultAlarmState() const {
    Lock lk(m_mutex);
    return m_faultAlarm;
}

std::optional<SetTimeValue> ControllerModel::lastSetTime() const {
    Lock lk(m_mutex);
    return m_setTime;
}

int ControllerModel::loggedOnSessions() const {
    Lock lk(m_mutex);
    return static_cast<int>(
        std::count_if(m_sessions.begin(), m_sessions.end(), [](const auto& p) { return p.second.loggedOn; }));
}

bool ControllerModel::waitDelivered(std::uint32_t timeoutMs) const {
    Lock lk(m_mutex);
    return m_cv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                         [&] { return m_queue.empty() && m_delivering == 0; });
}

} // namespace oi::sim
