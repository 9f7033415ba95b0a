#pragma once
// The units behind one network controller (one configured communication unit), keyed by name,
// with the names the pair's configuration gives the controller: the redundant partner and the
// reset control output, its state tag and the audio input that the units set.
//
// Thread contract: the unit list is a synchronized kit list; it is filled while config.xml is
// read and read afterwards. m_mutex guards the names, which units write (the audio input also on
// callback threads) and which are handed out as copies. The node link is set by the
// configuration and only read afterwards.
#include <cstdint>
#include <vector>

#include "kit/KitList.h"
#include "kit/SOCmnObject.h"
#include "kit/SOCmnPointer.h"
#include "kit/SOCmnString.h"
#include "runtime/Mutex.h"
#include "srv/link/Unit.h"

class CNode;
class UnitManager;

class Device : public SOCmnObject {
public:
    static constexpr std::uint32_t kObjectType = 0x8000000;

    explicit Device(const SOCmnString& name = SOCmnString());

    SOCmnString getName() const;
    void setName(const SOCmnString& name);

    // Makes itself the unit's owner and keeps it under its name; 1, 0 for a null unit or a name
    // that is taken.
    int add(Unit* unit);
    // The unit with a reference, or null (also for an empty name).
    SOCmnPointer<Unit> get(const SOCmnString& name);
    int removeAllUnits();
    // A copy of the unit list (walks without the list's lock).
    std::vector<SOCmnPointer<Unit>> getUnits() const;
    // 1 when a unit of that name exists and is a call station.
    int isCallStation(const SOCmnString& name);

    // 0 (ignored) for null.
    int setUnitManager(UnitManager* manager);
    UnitManager* getUnitManager() const { return m_owner; }

    void setPartnerName(const SOCmnString& name);
    SOCmnString getPartnerName() const;
    void setResetControlOutput(const SOCmnString& name);
    SOCmnString getResetControlOutput() const;
    void setAudioInput(const SOCmnString& name);
    SOCmnString getAudioInput() const;
    void setResetControlOutputState(const SOCmnString& name);
    SOCmnString getResetControlOutputState() const;

    void setNode(CNode* node) { m_node = node; }
    CNode* getNode() const { return m_node; }

protected:
    ~Device() override;

private:
    KitList<SOCmnPointer<Unit>> m_units;
    UnitManager* m_owner = nullptr;
    mutable Mutex m_mutex;
    SOCmnString m_name;                    // m_mutex
    SOCmnString m_partnerName;             // m_mutex
    SOCmnString m_resetControlOutput;      // m_mutex
    SOCmnString m_audioInput;              // m_mutex
    SOCmnString m_resetControlOutputState; // m_mutex
    CNode* m_node = nullptr;
};
