#pragma once
// A simulated Calvora network controller: the state behind the Open Interface (log-on, calls and
// their states, resources, BGM routing and volume, faults with their life cycle, alarms, the
// diagnostic events of the three groups and the replay of existing events), plus the scripting
// that tests use to make it misbehave.
//
// Clients reach it through SimOpenInterface (in-process) or through the simulator's TCP server,
// which runs one SimOpenInterface per connection. Each logged-on client is a session; the client
// side of this class (logOn .. setTime) takes the session id and raises oi::ComError exactly as
// the Open Interface would. Rules the model keeps:
// - every client call is recorded in the call log (method and arguments, never the password; for a
//   session that is not logged on the method and the size only), in a log of bounded size;
// - calls of a session that is not logged on (never, logged off, dropped) fail with
//   OIERROR_NO_CONNECTION and use no script; a logged-on session's call first uses the scripts
//   for its method that address it (drop, delay or hang, failure), in that order;
// - subscribing to the fault or general group replays the existing events of that group with
//   action EXISTING, the last one with EXISTING_LAST (unless a scripted omission says otherwise;
//   a group with nothing to replay sends nothing);
// - subscribing to alarms, a BGM channel or resources sends their current state;
// - call states go to every logged-on session, the other callbacks to the sessions that
//   subscribed to them; injected callbacks go to every logged-on session with a sink.
//
// Thread contract: every public operation may be called from any thread. One mutex guards the
// whole state; callbacks are queued under it (so their order is the order of the changes) and
// delivered by the model's own thread without it, never inside the call that caused them.
// detach()/logOff() wait for a callback in progress to that session unless called from inside
// it. Scripted delays and hangs wait on the condition variable, so the mutex is free meanwhile.
// The same thread ends calls whose time is up (setCallDuration, chime-only calls), by the process
// clock (platform::clock()); checkTime() does it at once for a test that moves a FakeClock. The
// destructor stops and joins the delivery thread; undelivered callbacks are dropped.
#include "oi/DiagEvent.h"
#include "oi/ICalvoraOpenInterfaceEvents.h"
#include "oi/OiTypes.h"
#include "oi/sim/Scenario.h"
#include "platform/HResult.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace oi::sim {

using SessionId = std::uint64_t;
using SinkPtr = std::shared_ptr<ICalvoraOpenInterfaceEvents_V0300>;

// One client call as the model received it.
struct CallRecord {
    SessionId session = 0;
    std::string method;  // the Open Interface method name, e.g. "createCall"
    nlohmann::json args; // named arguments; "connect" carries no password
    std::string error;   // the description it failed with; empty when it succeeded
    // The size of the arguments in bytes. A call of a session that is not logged on is recorded
    // with its method and this size only (args empty): nothing it sent is kept.
    std::size_t size = 0;
};

struct CallInfo {
    std::uint32_t id = 0;
    std::vector<std::string> routing;
    std::int32_t priority = 0;
    bool partial = false;
    std::string startChime;
    std::string endChime;
    bool liveSpeech = false;
    std::string audioInput;
    std::string messages;
    std::int32_t repeat = 0;
    bool started = false;
    TOICallState state = OICS_INACTIVE; // last state reported (INACTIVE before the start)
    // The tick of the process clock (platform::Clock::tickMs) at which what the call plays has
    // played and the controller ends it on its own; none: never.
    std::optional<std::uint64_t> endAt;
};

struct FaultInfo {
    DiagEventData event; // the fault's current event (group 2); event.state is its state
};

struct ResourceInfo {
    TOIResourceState state = OIRS_FREE;
    std::int32_t priority = 0;
    std::uint32_t callId = 0;
    friend bool operator==(const ResourceInfo&, const ResourceInfo&) = default;
};

struct SetTimeValue {
    std::int32_t year, month, day, hour, minute, second;
    friend bool operator==(const SetTimeValue&, const SetTimeValue&) = default;
};

// The sessions a script is for: one session by number, the sessions of one user, or (both left
// empty) every session.
struct ScriptTarget {
    SessionId session = 0; // 0: any session
    std::string user;      // empty: any user
    bool matches(SessionId s, const std::string& userName) const {
        return (session == 0 || session == s) && (user.empty() || user == userName);
    }
};

class ControllerModel {
public:
    explicit ControllerModel(Scenario scenario);
    ~ControllerModel();
    ControllerModel(const ControllerModel&) = delete;
    ControllerModel& operator=(const ControllerModel&) = delete;

    // How long one chime plays: a call of chimes only ends after them (setCallDuration).
    static constexpr std::uint32_t kChimeMs = 1000;

    const std::string& name() const { return m_scenario.name; }
    const std::string& openInterfaceVersion() const { return m_scenario.openInterfaceVersion; }

    // ---- client side ------------------------------------------------------------------------
    // Log-on; the sink may be null and set later. Raises OIERROR_BAD_CREDENTIALS for a wrong user
    // name or password, or the scripted refusal.
    // current: the caller's previous session, if any (0: none); raises
    // OIERROR_ALREADY_LOGGED_IN while it is logged on. A dropped previous session is forgotten
    // together with its still undelivered connectionBroken. result (when given) receives the
    // success code the log-on answers with: S_OK, or a scripted one (scriptConnectResult).
    SessionId logOn(SessionId current, const std::string& userName, const std::string& password, SinkPtr sink,
                    const std::string& address = {}, std::uint16_t port = 0, HRESULT* result = nullptr);
    // The same, for a client that proves the password without giving it: passwordCheck is
    // handed the controller's password and tells whether the client's proof matches it.
    using PasswordCheck = std::function<bool(const std::string& password)>;
    SessionId logOnChecked(SessionId current, const std::string& userName, const PasswordCheck& passwordCheck,
                           SinkPtr sink, const std::string& address = {}, std::uint16_t port = 0,
                           HRESULT* result = nullptr);
    bool isLoggedOn(SessionId s) const;
    // disconnect: raises OIERROR_NO_CONNECTION when the session is not logged on.
    void logOff(SessionId s);
    // Sets or clears (nullptr) the session's sink, also of a dropped session whose
    // connectionBroken is still pending; clearing waits for a callback in progress.
    void setSink(SessionId s, SinkPtr sink);
    // Forgets the session without raising: clears its sink (waiting as setSink does) and logs it
    // off. For a client instance that goes away.
    void detach(SessionId s);
    // Records a call that the client handles itself (registration, version) in the call log.
    void recordCall(SessionId s, const std::string& method, nlohmann::json args, const std::string& error);

    std::string getNetworkControllerVersion(SessionId s);
    void ackAllFaults(SessionId s);
    void resetAllFaults(SessionId s);
    void setSubscription(SessionId s, VariantBool on, std::int32_t group);
    void setSubscriptionEvacAlarm(SessionId s, VariantBool on);
    void setSubscriptionFaultAlarm(SessionId s, VariantBool on);
    void setSubscriptionResources(SessionId s, VariantBool on, const std::string& names);
    void setSubscriptionBgmRouting(SessionId s, VariantBool on, const std::string& channel);
    std::uint32_t createCall(SessionId s, const std::string& routing, std::int32_t priority,
                             VariantBool partial, const std::string& startChime, const std::string& endChime,
                             VariantBool liveSpeech, const std::string& audioInput,
                             const std::string& messages, std::int32_t repeat);
    void startCreatedCall(SessionId s, std::uint32_t callId);
    void stopCall(SessionId s, std::uint32_t callId);
    void abortCall(SessionId s, std::uint32_t callId);
    void addToCall(SessionId s, std::uint32_t callId, const std::string& routing);
    void removeFromCall(SessionId s, std::uint32_t callId, const std::string& routing);
    void setBgmRouting(SessionId s, const std::string& channel, const std::string& routing);
    void addBgmRouting(SessionId s, const std::string& channel, const std::string& routing);
    void removeBgmRouting(SessionId s, const std::string& channel, const std::string& routing);
    void setBgmVolume(SessionId s, const std::string& routing, std::int32_t volume);
    void incrementBgmVolume(SessionId s, const std::string& routing);
    void decrementBgmVolume(SessionId s, const std::string& routing);
    void ackEvacAlarm(SessionId s);
    void resetEvacAlarm(SessionId s);
    void ackFault(SessionId s, std::int32_t eventId);
    void resetFault(SessionId s, std::int32_t eventId);
    void resolveFault(SessionId s, std::int32_t eventId);
    void setTime(SessionId s, std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                 std::int32_t minute, std::int32_t second);

    // ---- scripting (tests, the simulator's control socket) -----------------------------------
    // Every script may be addressed to one session (by session number or by the user name it
    // logged on with) or, with the default target, to every session. Scripts are used only by
    // calls of logged-on sessions (and, for connect, by log-ons whose credentials are right);
    // a session that is not logged on fails with OIERROR_NO_CONNECTION and uses nothing.
    using Target = ScriptTarget;

    // The next `times` calls of `method` fail with hr and the description (an OIERROR name or any
    // text). Scripts of one method are used in the order they were given. A success hr is taken
    // as E_FAIL: a failure always carries a failing HRESULT.
    void scriptFailure(const std::string& method, const std::string& description, int times = 1,
                       HRESULT hr = E_FAIL, const Target& target = {});
    void scriptBusy(const std::string& method, int times, const Target& target = {}) {
        scriptFailure(method, "OIERROR_ALREADY_BUSY", times, E_FAIL, target);
    }
    // The next `count` log-ons are refused with the description.
    void refuseLogOns(int count, const std::string& description = "OIERROR_UNABLE_TO_MAKE_CONNECTION",
                      const Target& target = {});
    // The next `count` successful log-ons return hr (a success code such as S_FALSE) instead of
    // S_OK; the session is logged on all the same.
    void scriptConnectResult(HRESULT hr, int count = 1, const Target& target = {});
    // The next `count` calls of `method` (of a logged-on session) are answered only after `ms`
    // milliseconds. The model's lock is not held meanwhile: other sessions and the control side go
    // on. A drop of the session or the model's end cuts the wait short.
    void scriptDelay(const std::string& method, std::uint32_t ms, int count = 1, const Target& target = {});
    // The next `count` calls of `method` are not answered until releaseHangs(), a drop of the
    // session, or the model's end. A released call then goes on as usual; a dropped one fails with
    // OIERROR_NO_CONNECTION.
    void scriptHang(const std::string& method, int count = 1, const Target& target = {});
    void releaseHangs();
    // Ends every delay and hang in progress now; the calls go on as if released. For a server
    // that stops while calls wait.
    void cutWaits();
    // Calls waiting in a delay or a hang right now.
    int waitingCalls() const;
    // The `nth` call (1: the next) of `method` (empty: of any method, connect included) from a
    // logged-on session is not carried out: the controller drops that session instead (as
    // dropConnections does for it) and the call fails with OIERROR_NO_CONNECTION.
    void dropAtCall(int nth, const std::string& method = {}, const Target& target = {});
    // The next replay of `group` (fault or general; -1: either) is cut after `afterEvents`
    // replayed events (0: before the first): the session is dropped there, the rest never sent.
    void dropDuringReplay(int afterEvents, std::int32_t group = -1, const Target& target = {});
    // The next `count` createCall calls succeed with `callId` (e.g. 0xFFFFFFFF) and create nothing.
    void scriptCreateCallId(std::uint32_t callId, int count = 1, const Target& target = {});
    // How long the messages of a started call play before the controller ends it on its own with
    // END and INACTIVE; 0 (the default): until stopped. Calls with live speech never end on their
    // own; a call of chimes only (no messages, no live speech) ends after its chimes, kChimeMs
    // each, whatever this says. Applies to calls started from now on.
    void setCallDuration(std::uint32_t ms);
    // Ends the calls whose time is up by the process clock now, before it returns. The model's
    // thread does this by itself as time passes; a test that moves a FakeClock calls it.
    void checkTime();
    // Forgets every script (failures, refusals, results, delays, drops) and the replay markers;
    // releases hung calls.
    void clearScripts();
    // Drops every logged-on session (or those of the target): each gets connectionBroken once
    // (when it has a sink), and its later calls fail with OIERROR_NO_CONNECTION until it logs on
    // again.
    void dropConnections(const Target& target = {});
    // Whether the replays end with their EXISTING_LAST marker (default: both do). An omitted
    // marker leaves the last replayed event with action EXISTING.
    void setReplayMarkers(bool faultGroup, bool generalGroup);

    // Injected callbacks, delivered as they are to every logged-on session with a sink.
    void injectResourceState(const std::string& resources, std::int32_t state, std::int32_t priority,
                             std::uint32_t callId);
    void injectFaultAlarmState(std::int32_t state);
    void injectEvacAlarmState(std::int32_t state);
    void injectCallState(std::uint32_t callId, std::int32_t state);
    void injectConnectionBroken();
    void injectBgmRouting(const std::string& channel, VariantBool added, const std::string& routing);
    void injectDiagEvent(std::int32_t action, const DiagEventData& event);

    // Controller-side happenings. Names of units are checked: an unknown one throws
    // std::invalid_argument (the unit names the controller itself when empty, where allowed).
    // A new fault (action NEW to the fault group); returns its event id. It joins the model's
    // fault list: it is replayed, follows the clients' ack/reset/resolve and drives the fault
    // alarm.
    std::int32_t raiseFault(const ScenarioFault& fault);
    // The controller itself resolves a fault (RESOLVED to the fault group, fault alarm updated).
    // False for an unknown id or a fault that is resolved already.
    bool resolveFaultAtController(std::int32_t eventId);
    // A unit stops answering: a UNITMISSING fault on it (returns its id), and its UNITCONNECT
    // leaves the general replay. Throws for an unknown unit or the controller itself.
    std::int32_t unitMissing(const std::string& unit);
    // The unit answers again: its open UNITMISSING faults are resolved and a new UNITCONNECT
    // (action NEW, general group; returns its id) takes the old one's place in the replay.
    std::int32_t unitBack(const std::string& unit);
    // A booster spare switch (switched: BOOSTERSPARESWITCH, the spare takes over for unit) or
    // its return (BOOSTERSPARESWITCHRETURN), general group, action NEW; returns its id. A switch
    // stays in the general replay until its return.
    std::int32_t boosterSpareSwitch(const std::string& unit, const std::string& spare, bool switched);
    // A call from a call station started (CALLSTART) or ended (CALLEND): a call-group event whose
    // originator is the station's control input; returns its event id. A name that is no call
    // station of the controller: throws std::invalid_argument.
    std::int32_t callStationEvent(const std::string& station, bool start, const std::string& audioInput,
                                  const std::string& outputs, std::int32_t priority);
    // A CobraNet fault on a unit (COBRANETINTERFACE, or COBRANETNETWORK when network), raised as
    // raiseFault does; returns its id.
    std::int32_t cobraNetFault(const std::string& unit, bool network = false);
    // The messages of a started call have played: END, then INACTIVE. False for an unknown call.
    bool finishCall(std::uint32_t callId);
    // A started call fails at the controller: ABORT, then INACTIVE. False for an unknown call.
    bool failCall(std::uint32_t callId);
    // Evacuation alarm raised at the controller (ACTIVE), or cleared (INACTIVE).
    void setEvacAlarm(bool active);
    // A resource reported faulty (or healthy again). False for an unknown name.
    bool setResourceFaulty(const std::string& name, bool faulty);

    // Whether the calling thread is delivering a callback of this model to session s right now.
    bool inCallbackOf(SessionId s) const;

    // ---- inspection -------------------------------------------------------------------------
    std::vector<CallRecord> callLog() const;
    void clearCallLog();
    // The call log keeps at most this many bytes of records (default 4 MiB); the oldest records
    // are dropped to make room, and counted.
    void setCallLogLimit(std::size_t bytes);
    std::uint64_t callLogDropped() const;
    std::vector<CallInfo> calls() const;
    std::vector<FaultInfo> faults() const;
    std::optional<ResourceInfo> resourceState(const std::string& name) const;
    std::vector<std::string> bgmRouting(const std::string& channel) const;
    std::optional<std::int32_t> bgmVolume(const std::string& zone) const;
    TOIAlarmState evacAlarmState() const;
    TOIAlarmState faultAlarmState() const;
    std::optional<SetTimeValue> lastSetTime() const;
    int loggedOnSessions() const;
    // Waits until every queued callback has been delivered. False on time-out.
    bool waitDelivered(std::uint32_t timeoutMs) const;

private:
    struct Session {
        SinkPtr sink;
        bool loggedOn = true;
        bool brokenPending = false; // dropped; connectionBroken not yet delivered
        std::string user;
        std::set<std::int32_t> groups;
        bool evac = false;
        bool faultAlarm = false;
        std::set<std::string> channels;
        std::set<std::string> resources;
    };
    struct Script {
        std::string description;
        HRESULT hr;
        int remaining;
        Target target;
    };
    // A scripted value used a number of times: a connect result, a createCall id, a delay in ms
    // (negative: a hang).
    struct Counted {
        std::int64_t value;
        int remaining;
        Target target;
    };
    struct DropAt {
        int remaining; // calls still to pass; the call that brings it to 0 is dropped
        std::string method;
        Target target;
    };
    struct ReplayDrop {
        int after;
        std::int32_t group;
        Target target;
    };
    struct Delivery {
        SessionId session;
        std::function<HRESULT(ICalvoraOpenInterfaceEvents_V0300&)> call;
        bool broken; // the connectionBroken of a dropped session, which it ends
    };
    using Lock = std::unique_lock<std::mutex>;

    // Everything below runs with m_mutex held.
    // Appends a record; a session that is not logged on leaves its method and size only.
    void record(SessionId s, const std::string& method, nlohmann::json args, bool keepArgs);
    // Notes the description the current call failed with in its record.
    void noteError(const std::string& description);
    // Takes the first matching entry of a counted list; false when none.
    static bool take(std::deque<Counted>& list, SessionId s, const std::string& user, std::int64_t& value);
    // Raises the failure scripted for the method, if any.
    void applyScript(SessionId s, const std::string& user, const std::string& method);
    // Waits out a scripted delay or hang of the method (the lock is released meanwhile); false
    // when the session was dropped or the model ends during the wait.
    bool waitScripted(Lock& lk, SessionId s, const std::string& user, const std::string& method,
                      bool needSession = true);
    // Records the call, checks the log-on and applies the call's scripts; returns the session.
    Session& begin(Lock& lk, SessionId s, const char* method, nlohmann::json args);
    // Raises the error, noting it in the call's log record.
    [[noreturn]] void fail(TOIError code);
    void dropSession(SessionId id, Session& session);
    void enqueue(SessionId s, std::function<HRESULT(ICalvoraOpenInterfaceEvents_V0300&)> call,
                 bool broken = false);
    void enqueueAll(const std::function<bool(const Session&)>& wants,
                    const std::function<HRESULT(ICalvoraOpenInterfaceEvents_V0300&)>& call);
    void waitNotDelivering(Lock& lk, SessionId s);
    void deliveryLoop();
    // Ends the calls whose time is up; the earliest end still to come (a clock tick), if any.
    std::optional<std::uint64_t> endPlayedCalls();

    std::vector<std::string> splitNames(const std::string& text) const;
    bool isResource(const std::string& name) const;
    bool isZoneOrGroup(const std::string& name) const;
    // The names plus the zones of the zone groups among them.
    std::vector<std::string> expand(const std::vector<std::string>& names) const;
    // The distinct names of a routing; raises OIERROR_INVALID_PARAMETERS for an unknown name, or
    // for no name at all unless allowEmpty.
    std::vector<std::string> checkedRouting(const std::string& routing, bool zonesOnly, bool allowEmpty);
    // Recomputes every resource's state and reports the changes to their subscribers.
    void updateResources();
    void updateFaultAlarm();
    void emitFault(std::int32_t action, const DiagEventData& event);
    void emitGeneral(std::int32_t action, const DiagEventData& event);
    std::int32_t raiseFaultLocked(const ScenarioFault& fault);
    bool resolveLocked(FaultInfo& f);
    void requireUnit(const std::string& unit, bool allowController) const;
    void replay(SessionId s, std::int32_t group);
    void emitBgm(const std::string& channel, bool added, const std::vector<std::string>& names);
    void endCall(std::map<std::uint32_t, CallInfo>::iterator it, TOICallState how);
    FaultInfo* findFault(std::int32_t id);
    DiagEventData unitConnectEvent(const std::string& unit);
    EventOriginatorData originatorOf(const std::string& unit) const;
    Date now() const;

    const Scenario m_scenario;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::map<SessionId, Session> m_sessions;
    SessionId m_nextSession = 1;
    std::map<std::string, std::deque<Script>> m_scripts;
    std::deque<Script> m_refusals;
    std::deque<Counted> m_connectResults;
    std::deque<Counted> m_createCallIds;
    std::map<std::string, std::deque<Counted>> m_delays;
    std::vector<DropAt> m_dropAts;
    std::deque<ReplayDrop> m_replayDrops;
    std::uint64_t m_hangGeneration = 0;
    std::uint64_t m_cutGeneration = 0;
    int m_waiting = 0;
    std::uint32_t m_callDurationMs = 0;
    bool m_faultMarker = true;
    bool m_generalMarker = true;
    std::deque<CallRecord> m_log;
    std::uint64_t m_logFirstSeq = 0; // sequence number of m_log.front()
    std::uint64_t m_currentSeq = 0;  // the record of the call being carried out
    std::size_t m_logBytes = 0;
    std::size_t m_logLimit;
    std::uint64_t m_logDropped = 0;
    std::map<std::uint32_t, CallInfo> m_calls;
    std::uint32_t m_nextCallId = 1;
    std::vector<FaultInfo> m_faults;
    std::vector<DiagEventData> m_general; // UNITCONNECT of the controller and every unit
    std::int32_t m_nextEventId = 1;
    std::vector<std::string> m_resourceOrder;
    std::map<std::string, ResourceInfo> m_resources;
    std::set<std::string> m_faulty;
    std::map<std::string, std::vector<std::string>> m_bgm;
    std::map<std::string, std::int32_t> m_volume;
    TOIAlarmState m_evac = OIAS_INACTIVE;
    TOIAlarmState m_faultAlarm = OIAS_INACTIVE;
    std::optional<SetTimeValue> m_setTime;

    std::deque<Delivery> m_queue;
    SessionId m_delivering = 0;
    bool m_stop = false;
    std::thread::id m_threadId;
    std::thread m_thread; // last: started after every member above exists
};

} // namespace oi::sim
