#pragma once
// The event sink of one communication unit: the unit registers one CCalvoraOI with its Open
// Interface connection, and the Open Interface calls it whenever a resource, an alarm, a call, the
// connection, a BGM routing or a diagnostic event changes on that network controller. The sink
// turns each callback into changes of the unit's state, of the call items and of the unit model,
// and into node and tag updates that it posts to the application thread without waiting; only the
// BGM routing callback writes into the address space itself (under the channel tag's lock).
//
// No exception leaves a callback: each one is caught, traced, marks the unit (its sink-exception
// flag) and makes the callback answer S_FALSE.
//
// Thread contract: callbacks arrive on threads of the Open Interface, possibly several at once and
// concurrently with the unit thread. The unit reference is the only state of the sink; it is set
// by the unit thread (setCommunicationUnit) and each callback copies it once, under m_unitLock, at
// its start, so a unit dropped meanwhile stays alive until that callback returns. A callback
// without unit answers S_OK and changes nothing. No lock of the sink is held while a callback
// calls anything else.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kit/SOCmnPointer.h"
#include "kit/SOCmnString.h"
#include "oi/ICalvoraOpenInterfaceEvents.h"
#include "srv/link/CComUnit.h"
#include "srv/link/LinkEnvironment.h"

class UnitManager;

class CCalvoraOI final : public ComUnitSink {
public:
    CCalvoraOI() = default;
    ~CCalvoraOI() override;
    CCalvoraOI(const CCalvoraOI&) = delete;
    CCalvoraOI& operator=(const CCalvoraOI&) = delete;

    // The owning unit (one reference), or none. The unit calls it with itself after registering
    // the sink and with none before releasing it.
    void setCommunicationUnit(CComUnit* unit) override;
    // The unit with a reference of the caller's own, or null.
    SOCmnPointer<CComUnit> getCommunicationUnit() const;

    // ICalvoraOpenInterfaceEvents and its successors.
    HRESULT raw_resourceState(const std::string& resources, oi::TOIResourceState state, std::int32_t priority,
                              std::uint32_t callId) override;
    HRESULT raw_faultAlarmState(oi::TOIAlarmState state) override;
    HRESULT raw_evacAlarmState(oi::TOIAlarmState state) override;
    HRESULT raw_callState(std::uint32_t callId, oi::TOICallState state) override;
    HRESULT raw_connectionBroken() override;
    HRESULT raw_bgmRouting(const std::string& channel, oi::VariantBool added,
                           const std::string& routing) override;
    HRESULT raw_diagEvent(std::int32_t source, oi::TOIDiagEventAction action,
                          const std::shared_ptr<oi::IOiDispatch>& eventObject) override;
    HRESULT raw_reservedV0230() override { return S_OK; }
    HRESULT raw_reservedV0300() override { return S_OK; }

    // Calls of raw_connectionBroken so far (only traced).
    std::uint32_t getConnectionBrokenCount() const { return m_connectionBrokenCount.load(); }

    // The diagnostic-event handlers (DiagEvents.cpp), on the callback thread, for the unit of the
    // callback.
    void onGeneralGroupEvent(CComUnit& unit, UnitManager* manager, oi::ICalvoraDiagEvent& event,
                             std::int32_t action);
    void onCallGroupEvent(CComUnit& unit, UnitManager* manager, oi::ICalvoraDiagEvent& event,
                          std::int32_t action);
    void onFaultGroupEvent(CComUnit& unit, UnitManager* manager, oi::ICalvoraDiagEvent& event,
                           std::int32_t action);
    void onLastExistingEvent(CComUnit& unit, std::int32_t group);
    // The four texts of a system input contact event from its originator: 1, or 0 without
    // originator (the texts are left as they are).
    static int getDataFromEventOriginator(oi::ICalvoraEventOriginator* originator, SOCmnString& unitName,
                                          SOCmnString& serialNumber, SOCmnString& inputContactName,
                                          SOCmnString& unitType);

private:
    mutable std::mutex m_unitLock;
    SOCmnPointer<CComUnit> m_unit; // m_unitLock
    std::atomic<std::uint32_t> m_connectionBrokenCount{0};
};
