#pragma once
// What the server knows about one unit behind a network controller: an ordered list of its open
// diagnostic events (UnitState), whose first entry gives the unit's current state, the unit's
// type and configured names, the last call of a call station, the booster spare-switch flag and
// the resource states the resource tags keep.
//
// Placement keeps the newest fault on top, older faults below it and the connection entry at the
// bottom; the server's own markers (a disabled CobraNet expander, a call station in use) stay on
// top while they exist.
//
// Thread contract: m_mutex (re-entrant) guards the list, the time of the current state, the
// resource states and every text; texts are handed out as copies. The current state is an atomic
// so that readers on other threads (routing filters, tags) need no lock; it is written only under
// m_mutex. The unit never holds m_mutex while it calls its device's node, its pair or a
// communication unit. The type and the name are set by the configuration before any other thread
// sees the unit.
#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "kit/SOCmnObject.h"
#include "kit/SOCmnPointer.h"
#include "kit/SOCmnString.h"
#include "platform/FileTime.h"
#include "runtime/Mutex.h"
#include "srv/link/UnitState.h"

class Device;

class Unit : public SOCmnObject {
public:
    static constexpr std::uint32_t kObjectType = 0x8000000;

    // Unit types (the Open Interface's unit-type numbers).
    static constexpr std::uint32_t kTypeCallStation = 0;
    static constexpr std::uint32_t kTypeNetworkController = 1;
    static constexpr std::uint32_t kTypePowerAmplifier = 2;
    static constexpr std::uint32_t kTypeAudioExpander = 3;
    static constexpr std::uint32_t kTypeFiberInterface = 4;
    static constexpr std::uint32_t kTypeCobranetExpander = 5;
    static constexpr std::uint32_t kTypeNone = 6;
    static constexpr std::uint32_t kTypeMultichannelInterface = 7;

    // States and event types the model interprets itself.
    static constexpr std::uint32_t kUnitNotConnect = 1;
    static constexpr std::uint32_t kCobranetDisabled = 2; // marker id -1
    static constexpr std::uint32_t kInUse = 4;            // marker id -2
    static constexpr std::uint32_t kUnitConnect = 0x46720E;
    static constexpr std::uint32_t kSystemInputContact = 0x46731B;
    static constexpr std::uint32_t kUnitMissing = 0x46731C;
    static constexpr std::uint32_t kUnitNotConfigured = 0x46731D;

    static constexpr std::int32_t kDisabledMarkerId = -1;
    static constexpr std::int32_t kInUseMarkerId = -2;

    // Diagnostic event states and actions.
    static constexpr std::uint32_t kStateNew = 0;
    static constexpr std::uint32_t kStateAcknowledged = 1;
    static constexpr std::uint32_t kStateResolved = 2;
    static constexpr std::uint32_t kActionNew = 0;
    static constexpr std::uint32_t kActionReset = 3;
    static constexpr std::uint32_t kActionRemoved = 5;
    static constexpr std::uint32_t kActionExistingLast = 7;

    // One entry of the list as a copy.
    struct StateInfo {
        platform::FileTime time;
        std::int32_t id = 0;
        std::uint32_t eventType = 0;
        SOCmnString text;
        std::uint32_t action = 0;
        std::uint32_t state = 0;
    };

    explicit Unit(const SOCmnString& name = SOCmnString());

    SOCmnString getName() const;
    void setName(const SOCmnString& name);
    const SOCmnString& getKey() const { return m_name; }

    // The exact datapoint type names of the unit types set the type; any other name leaves it.
    void setUnitType(const SOCmnString& datapointTypeName);
    std::uint32_t getUnitType() const { return m_unitType.load(); }

    // The owning device: a reference on the new one, the old one released.
    void setDevice(Device* device);
    SOCmnPointer<Device> getDevice() const;

    // Stored here and in the owning device.
    void setResetControlOutput(const SOCmnString& name);
    void setResetControlOutputState(const SOCmnString& name);
    void setAudioInput(const SOCmnString& name);
    SOCmnString getResetControlOutput() const;
    SOCmnString getResetControlOutputState() const;
    SOCmnString getAudioInput() const;

    // The last call of a call station.
    void setLastCallRouting(const SOCmnString& routing);
    SOCmnString getLastCallRouting() const;
    void setLastCallPriority(std::int32_t priority) { m_lastCallPriority.store(priority); }
    std::int32_t getLastCallPriority() const { return m_lastCallPriority.load(); }

    // List operations (see the class comment for the placement).
    int addState(std::int32_t id, std::uint32_t state, std::uint32_t eventType, const SOCmnString& text,
                 std::uint32_t action, platform::FileTime time, const SOCmnString& unitName,
                 const SOCmnString& serialNumber, const SOCmnString& inputContactName,
                 const SOCmnString& unitType);
    // 1 when an entry with that id was removed.
    int removeState(std::int32_t id);
    // Drops the connection entries (UNITCONNECT, UNITNOTCONNECT) and adds this one.
    void replaceConnectState(std::int32_t id, std::uint32_t state, std::uint32_t eventType,
                             const SOCmnString& text, std::uint32_t action, platform::FileTime time);
    int removeAllStates();
    // Derives the current state from the first entry and tells the pair when the unit went
    // missing or came back. 0 (and no change) when the device has no node.
    int update();

    std::uint32_t getCurrentState() const { return m_currentState.load(); }
    platform::FileTime getCurrentStateTime() const;
    // 1 when the first entry exists and is not the connection entry.
    int hasNonConnectState() const;
    SOCmnString getCurrentStateText() const;
    // The originator texts of the current (first) entry; empty without entries.
    void getLastStateInfo(SOCmnString& unitName, SOCmnString& serialNumber, SOCmnString& inputContactName,
                          SOCmnString& unitType) const;
    std::vector<StateInfo> getStates() const;

    int setResourceState(const SOCmnString& resourceName, std::uint32_t state);
    std::uint32_t getResourceState(const SOCmnString& resourceName) const;

    // "Disable"/"Enable" of a CobraNet expander; 0 for a unit of another type.
    int disableCobranetExpander();
    int enableCobranetExpander();
    // A call station starts (on = 1) or ends a call; 0 for a unit of another type.
    int setCallStationInUse(int on);

    // What the unit tags show of a unit, read in one step under the unit's lock, so state, time
    // and texts always belong together.
    struct Snapshot {
        std::uint32_t state = kUnitNotConfigured;
        std::uint32_t unitType = kTypeNone;
        platform::FileTime time;
        SOCmnString unitName, serialNumber, inputContactName, unitTypeText; // of the first entry
        SOCmnString currentStateText;                                       // of the first entry
        SOCmnString lastCallRouting, audioInput;                            // of a call station's call
        std::int32_t lastCallPriority = 0;
    };
    Snapshot getSnapshot() const;

    void setSpareSwitch(std::uint32_t on) { m_spareSwitch.store(on ? 1 : 0); }
    std::uint32_t getSpareSwitch() const { return m_spareSwitch.load(); }

protected:
    ~Unit() override;

private:
    using StateList = std::vector<SOCmnPointer<UnitState>>;

    SOCmnString deviceName() const;
    // Under m_mutex: every entry in list order, when the debug level of the unit-state group is on.
    void traceStatesLocked() const;
    int addStateLocked(SOCmnPointer<UnitState> entry);

    mutable Mutex m_mutex;
    StateList m_states;                                            // m_mutex; first entry current
    SOCmnPointer<Device> m_device;                                 // m_mutex
    std::atomic<std::uint32_t> m_currentState{kUnitNotConfigured}; // written under m_mutex
    platform::FileTime m_currentTime;                              // m_mutex
    SOCmnString m_resetControlOutput;                              // m_mutex
    SOCmnString m_audioInput;                                      // m_mutex
    SOCmnString m_resetControlOutputState;                         // m_mutex
    SOCmnString m_lastCallRouting;                                 // m_mutex
    SOCmnString m_name;                                            // set by the configuration
    std::atomic<std::uint32_t> m_unitType{kTypeNone};
    std::map<SOCmnString, std::uint32_t> m_resourceStates; // m_mutex
    std::atomic<std::int32_t> m_lastCallPriority{0};
    std::atomic<std::uint32_t> m_spareSwitch{0};
};
