// The diagnostic-event path of the event sink: the three group handlers, the end-of-replay
// markers and the texts of a system input contact's originator. Everything here runs on the
// Open Interface's callback thread.
#include <exception>
#include <memory>

#include "kit/SOCmnTrace.h"
#include "oi/ComError.h"
#include "platform/FileTime.h"
#include "srv/app/TraceSettings.h"
#include "srv/link/CCalvoraOI.h"
#include "srv/link/LinkEnvironment.h"
#include "srv/link/OiVocabulary.h"
#include "srv/link/UnitManager.h"

namespace {

// Trace id for the callback's entry, exit and exceptions; kDiagId below tags the traces of single
// events.
constexpr const char* kCbId = "CLV_CB";
constexpr const char* kDiagId = "DiagEvent";
// Call start and end of a call station, as the second generation of controllers reports them.
constexpr std::uint32_t kCallStart2 = 0x467107;
constexpr std::uint32_t kCallEnd2 = 0x467106;

// The general and call handlers act only on new events and replayed existing ones, including the
// last of a replay; the fault handler takes every action.
bool isReplayOrNew(std::int32_t action) {
    return action == oi::OIDEA_NEW || action == oi::OIDEA_EXISTING || action == oi::OIDEA_EXISTING_LAST;
}

// The event's originator as its own interface, or null when the event has none. An event without
// originator is handled as one of the controller itself rather than failing the callback: a
// controller that omits it has still told us something true about its units.
std::shared_ptr<oi::ICalvoraEventOriginator> originatorOf(oi::ICalvoraDiagEvent& event,
                                                          const CComUnit& unit) {
    // Filled by getEventOriginator; a ComError from that call is treated as an event without an
    // originator.
    std::shared_ptr<oi::IOiDispatch> object;
    try {
        object = event.getEventOriginator();
    } catch (const oi::ComError& e) {
        kitTrace(SOCmnTrace::kLevelWarning, kTraceGroupRcv, kDiagId,
                 "raw_diagEvent: event without originator from %s (%s): taken as the controller's own",
                 unit.getName().c_str(), e.what());
        return nullptr;
    }
    // An object that is not an originator also counts as none: the cast yields null, and that null
    // is returned after the warning.
    auto originator = std::dynamic_pointer_cast<oi::ICalvoraEventOriginator>(object);
    if (!originator)
        kitTrace(SOCmnTrace::kLevelWarning, kTraceGroupRcv, kDiagId,
                 "raw_diagEvent: event without originator from %s: taken as the controller's own",
                 unit.getName().c_str());
    return originator;
}

// What the general and the fault handler read first, in this order.
struct Prepared {
    // Null when the event has no originator; originatorType then keeps its network-controller
    // default.
    std::shared_ptr<oi::ICalvoraEventOriginator> originator;
    std::int32_t originatorType = oi::OIEOT_NETWORKCONTROLLER;
    std::int32_t state = 0;
    std::int32_t id = 0;
    std::uint32_t type = 0;
    platform::FileTime time;
    // Starts as the receiving controller's name and is replaced by the originator's unit name when
    // the originator is a unit.
    SOCmnString unitName;
    // Only the value OIUT_NETWORKCONTROLLER makes the handlers copy the event to the partner
    // controller; it is set when the originator is the controller or when there is none.
    std::uint32_t unitType = oi::OIUT_NONE;
};

// The originator is read first, because its type decides unitName and unitType at the end.
Prepared prepare(oi::ICalvoraDiagEvent& event, const CComUnit& unit) {
    Prepared p;
    p.originator = originatorOf(event, unit);
    if (p.originator)
        p.originatorType = p.originator->getOriginatorType();
    p.state = event.getState();
    p.id = event.getEventId();
    p.type = event.getEventType();
    // A time at or before 1601-01-01 gives the zero time.
    if (!variantTimeToFileTime(event.getTimestamp(), p.time))
        p.time = platform::FileTime{};
    p.unitName = unit.getName();
    // A unit type implies a non-null originator, since a missing originator leaves the type at the
    // controller default.
    if (p.originatorType == oi::OIEOT_UNIT) {
        p.unitName = SOCmnString(p.originator->getUnitName());
        p.unitType = static_cast<std::uint32_t>(p.originator->getUnitType());
    } else if (p.originatorType == oi::OIEOT_NETWORKCONTROLLER) {
        p.unitType = oi::OIUT_NETWORKCONTROLLER;
    }
    return p;
}

// Fetched for each event and possibly null; every handler checks it before use.
UnitManager* unitManager() {
    return LinkEnvironment::get().getUnitManager();
}

} // namespace

// The first argument is not used. The result is S_OK for a dropped or handled event, E_NOINTERFACE
// when the object is not a diagnostic event, and S_FALSE after an exception.
HRESULT CCalvoraOI::raw_diagEvent(std::int32_t, oi::TOIDiagEventAction action,
                                  const std::shared_ptr<oi::IOiDispatch>& eventObject) {
    // Without a communication unit nothing can be attributed, so the event is accepted and
    // ignored.
    SOCmnPointer<CComUnit> unit = getCommunicationUnit();
    if (!unit)
        return S_OK;
    // Events before the log-on and after a disconnect are dropped.
    const std::uint32_t connection = unit->getConnectionState();
    if (connection != CComUnit::kConnected && connection != CComUnit::kRunning)
        return S_OK;
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupRcv, kCbId, "raw_diagEvent entered");
    try {
        auto event = std::dynamic_pointer_cast<oi::ICalvoraDiagEvent>(eventObject);
        if (!event)
            return E_NOINTERFACE;
        // The group picks the handler; an unknown group goes to no handler but can still end a
        // replay below.
        const std::int32_t group = event->getEventGroup();
        UnitManager* manager = unitManager();
        switch (group) {
        case oi::OIEG_CALLEVENTGROUP:
            onCallGroupEvent(*unit, manager, *event, action);
            break;
        case oi::OIEG_GENERALEVENTGROUP:
            onGeneralGroupEvent(*unit, manager, *event, action);
            break;
        case oi::OIEG_FAULTEVENTGROUP:
            onFaultGroupEvent(*unit, manager, *event, action);
            break;
        default:
            break;
        }
        // Checked after the handler, so the last replayed event is processed before the unit
        // learns that the replay of its group is over.
        if (action == oi::OIDEA_EXISTING_LAST)
            onLastExistingEvent(*unit, group);
    } catch (const std::exception& e) {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupRcv, kCbId,
                 "raw_diagEvent: Exception in callback for ComUnit: %s Exception: %s",
                 unit->getName().c_str(), e.what());
        // The unit is flagged on any exception, and the caller gets S_FALSE instead of a thrown
        // error.
        unit->setSinkException();
        return S_FALSE;
    } catch (...) {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupRcv, kCbId,
                 "raw_diagEvent: Exception in callback for ComUnit: %s!", unit->getName().c_str());
        unit->setSinkException();
        return S_FALSE;
    }
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupRcv, kCbId, "raw_diagEvent exited");
    return S_OK;
}

void CCalvoraOI::onLastExistingEvent(CComUnit& unit, std::int32_t group) {
    if (group == oi::OIEG_FAULTEVENTGROUP) {
        unit.onLastExistingFaultEvent();
        kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupRcv, "CCalvora",
                 "raw_diagEvent: signal LastExistingFaultEventReceived from %s ", unit.getName().c_str());
    } else if (group == oi::OIEG_GENERALEVENTGROUP) {
        unit.onLastExistingGeneralEvent();
        kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupRcv, "CCalvora",
                 "raw_diagEvent: signal LastExistingGeneraltEventReceived from %s ", unit.getName().c_str());
    }
}

void CCalvoraOI::onGeneralGroupEvent(CComUnit& unit, UnitManager* manager, oi::ICalvoraDiagEvent& event,
                                     std::int32_t action) {
    if (!isReplayOrNew(action))
        return;
    const Prepared p = prepare(event, unit);
    const SOCmnString& controller = unit.getName();
    // Empty strings stand in for the error text and the four originator texts, which a general
    // event does not fill.
    const SOCmnString none;
    switch (p.type) {
    case oi::OIDET_UNITCONNECT: {
        kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupRcv, kDiagId,
                 "General # SYC: [%s] ; unit: [%s] ; state: [%s] ; action: [%s] ; eventType: [%s] ; id: [%d]",
                 controller.c_str(), p.unitName.c_str(), diagEventStateText(p.state),
                 diagEventActionText(action), "UNITCONNECT", static_cast<int>(p.id));
        // The connect state is recorded under the receiving controller with the event's id, state,
        // action and time.
        if (manager)
            manager->updateUnit(controller, p.unitName, p.id, p.state, oi::OIDET_UNITCONNECT, none, action,
                                p.time, none, none, none, none);
        // Mirrored only when the event concerns a controller and a partner exists; an event of an
        // ordinary unit stays with the receiving controller.
        CComUnit* partner = p.unitType == oi::OIUT_NETWORKCONTROLLER ? unit.getPartnerUnit() : nullptr;
        if (partner) {
            // The controllers of a pair each keep a record of both controller units.
            if (manager)
                manager->updateUnit(partner->getName(), p.unitName, p.id, p.state, oi::OIDET_UNITCONNECT,
                                    none, action, p.time, none, none, none, none);
            // Both controllers' unit tags are marked changed, since both records were updated.
            partner->setUnitTagsChanged();
        }
        unit.setUnitTagsChanged();
        break;
    }
    case oi::OIDET_BOOSTERSPARESWITCH:
    case oi::OIDET_BOOSTERSPARESWITCHRETURN: {
        // The event names the unit involved in the spare switch; the last argument is 1 for a
        // switch and 0 for a return.
        const SOCmnString spare(event.getSpareSwitchUnitName());
        if (manager)
            manager->markBoosterSpareSwitch(controller, p.unitName, spare,
                                            p.type == oi::OIDET_BOOSTERSPARESWITCH ? 1 : 0);
        break;
    }
    default:
        break;
    }
}

void CCalvoraOI::onCallGroupEvent(CComUnit& unit, UnitManager* manager, oi::ICalvoraDiagEvent& event,
                                  std::int32_t action) {
    if (!isReplayOrNew(action))
        return;
    // Read here without prepare, because this handler needs only the originator's type and names.
    std::shared_ptr<oi::ICalvoraEventOriginator> originator = originatorOf(event, unit);
    const std::int32_t originatorType =
        originator ? originator->getOriginatorType() : oi::OIEOT_NETWORKCONTROLLER;
    const std::int32_t state = event.getState();
    const std::int32_t id = event.getEventId();
    const std::uint32_t type = event.getEventType();
    const SOCmnString& controller = unit.getName();
    // Null when there is no manager or the manager has no device under this controller's name.
    SOCmnPointer<Device> device = manager ? manager->get(controller) : SOCmnPointer<Device>();
    // Only events from a control input go on; a missing originator keeps the controller type and
    // stops here, so originator is not null below.
    if (originatorType != oi::OIEOT_CONTROLINPUT)
        return;
    const SOCmnString name(originator->getUnitName());
    // The input's unit must be configured as a call station on this controller.
    if (!device || !device->isCallStation(name))
        return;
    SOCmnPointer<Unit> station = device->get(name);
    if (!station)
        return;
    // Both the interface's start type and the second-generation code count as a call start.
    if (type == oi::OIDET_CALLSTART || type == kCallStart2) {
        const SOCmnString controlInput(originator->getControlInputName());
        const SOCmnString audioInput(event.getAudioInputName());
        const SOCmnString outputs(event.getOutputNames());
        const std::int32_t priority = event.getCallPriority();
        kitTrace(
            SOCmnTrace::kLevelInfo, kTraceGroupRcv, kDiagId,
            "raw_diagEvent: Call event from callstation: unitName: %s audioInputName: %s controlInput: %s "
            "outputNames: %s callPriority: %d",
            name.c_str(), audioInput.c_str(), controlInput.c_str(), outputs.c_str(),
            static_cast<int>(priority));
        // The call's audio input, routing and priority are stored on the station before it is
        // marked in use.
        station->setAudioInput(audioInput);
        station->setLastCallRouting(outputs);
        station->setLastCallPriority(priority);
        kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupRcv, kDiagId,
                 "raw_diagEvent: Call start event from callstation # SYC: %s ; unit: %s ; state: %s ; "
                 "eventType: %s ; "
                 "id: %d",
                 controller.c_str(), name.c_str(), diagEventStateText(state), diagEventTypeText(type),
                 static_cast<int>(id));
        station->setCallStationInUse(1);
        unit.setUnitTagsChanged();
    } else if (type == oi::OIDET_CALLEND || type == kCallEnd2) {
        kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupRcv, kDiagId,
                 "raw_diagEvent: Call end event from callstation # SYC: %s ; unit: %s ; state: %s ; "
                 "eventType: %s ; "
                 "id: %d",
                 controller.c_str(), name.c_str(), diagEventStateText(state), diagEventTypeText(type),
                 static_cast<int>(id));
        // A call end only clears the in-use flag; the audio input, routing and priority from the
        // start stay stored.
        station->setCallStationInUse(0);
        unit.setUnitTagsChanged();
    }
}

void CCalvoraOI::onFaultGroupEvent(CComUnit& unit, UnitManager* manager, oi::ICalvoraDiagEvent& event,
                                   std::int32_t action) {
    // Runs for every action, replayed or not, unlike the general and call handlers.
    const Prepared p = prepare(event, unit);
    const SOCmnString& controller = unit.getName();
    // Only a user-injected fault carries a fault text; every other type passes an empty one.
    const SOCmnString errorText =
        p.type == oi::OIDET_USERINJECTEDFAULT ? SOCmnString(event.getFaultText()) : SOCmnString();
    SOCmnString unitNameText, serialNumber, inputContactName, unitTypeText;
    // The originator texts are filled only for a system input contact that has an originator;
    // otherwise they stay empty and are passed to updateUnit that way.
    if (p.type == oi::OIDET_SYSTEMINPUTCONTACT &&
        getDataFromEventOriginator(p.originator.get(), unitNameText, serialNumber, inputContactName,
                                   unitTypeText))
        kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupRcv, kDiagId,
                 "raw_diagEvent: OIDET_SYSTEMINPUTCONTACT - sUnitName='%s' sSerialNumber='%s' "
                 "sInputContactName='%s' "
                 "sUnitType='%s'",
                 unitNameText.c_str(), serialNumber.c_str(), inputContactName.c_str(), unitTypeText.c_str());
    if (manager)
        manager->updateUnit(controller, p.unitName, p.id, p.state, p.type, errorText, action, p.time,
                            unitNameText, serialNumber, inputContactName, unitTypeText);
    // Same mirror rule as for a unit connect, but the partner's record gets empty originator
    // texts.
    CComUnit* partner = p.unitType == oi::OIUT_NETWORKCONTROLLER ? unit.getPartnerUnit() : nullptr;
    if (partner) {
        const SOCmnString none;
        if (manager)
            manager->updateUnit(partner->getName(), p.unitName, p.id, p.state, p.type, errorText, action,
                                p.time, none, none, none, none);
        partner->setUnitTagsChanged();
    }
    // New faults are acknowledged and resolved ones reset on the controller, later, on the
    // unit's low queue.
    unit.handleFaultEvent(p.id, p.type, action, p.state);
    // Marked last, after both controllers' records and the fault handling were updated.
    unit.setUnitTagsChanged();
}

int CCalvoraOI::getDataFromEventOriginator(oi::ICalvoraEventOriginator* originator, SOCmnString& unitName,
                                           SOCmnString& serialNumber, SOCmnString& inputContactName,
                                           SOCmnString& unitType) {
    // Returns 0 and leaves all four outputs untouched.
    if (!originator)
        return 0;
    unitName = SOCmnString(originator->getUnitName());
    // The input's own name follows the unit's name; the prefix goes only when it is really there.
    const std::string input = originator->getControlInputName();
    // For example, unit "U1" with input "U1In3" gives "In3", while an input that does not start
    // with "U1" is kept whole.
    const std::string& prefix = unitName.str();
    inputContactName = input.compare(0, prefix.size(), prefix) == 0 ? SOCmnString(input.substr(prefix.size()))
                                                                    : SOCmnString(input);
    // Eight lower-case hex digits, zero-padded on the left: a serial number of 0x1a2b gives
    // "00001a2b".
    serialNumber = SOCmnString::sprintf("%08lx", static_cast<unsigned long>(originator->getSerialNumber()));
    // The unit type text is the first two of those digits, "00" in that example.
    unitType = serialNumber.left(2);
    kitTrace(
        SOCmnTrace::kLevelInfo, kTraceGroupRcv, kDiagId,
        "CCalvoraOI::getDataFromEventOriginator - sUnitName='%s' sSerialNumber='%s' sInputContactName='%s' "
        "sUnitType='%s'",
        unitName.c_str(), serialNumber.c_str(), inputContactName.c_str(), unitType.c_str());
    return 1;
}
