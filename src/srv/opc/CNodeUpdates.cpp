// The device node's tag updates: unit and network-controller tags, resource tags and alarm tags,
// and their posting to the application thread.
#include "srv/link/CallId.h"
#include <algorithm>
#include <cstdint>
#include <vector>

#include "kit/SOAeSEvent.h"
#include "kit/SOCmnTrace.h"
#include "kit/SODaSProperty.h"
#include "platform/FileTime.h"
#include "runtime/Identifiers.h"
#include "runtime/NameList.h"
#include "runtime/WorkItem.h"
#include "srv/app/CServerApp.h"
#include "srv/app/NamedId.h"
#include "srv/link/CComUnit.h"
#include "srv/link/CComUnitPair.h"
#include "srv/link/Device.h"
#include "srv/link/OiVocabulary.h"
#include "srv/link/ResourceState.h"
#include "srv/link/Unit.h"
#include "srv/link/UnitManager.h"
#include "srv/opc/CNode.h"
#include "srv/opc/CTag.h"
#include "srv/opc/OpcManager.h"
#include "srv/opc/OpcTrace.h"

namespace {

// Event categories given to createSimpleEvent and to CTag::asAttributeType: resource, alarm,
// network-controller and unit updates each fire under their own category.
constexpr std::uint32_t kCategoryResource = 2;
constexpr std::uint32_t kCategoryAlarm = 3;
constexpr std::uint32_t kCategoryNc = 5;
constexpr std::uint32_t kCategoryUnit = 7;
// Severities: unit and network-controller events use kSeverityUnit, and alarm events use
// kSeverityAlarm. kSeverityMax is the upper bound that resource event severities are clamped to.
constexpr std::uint32_t kSeverityUnit = 999;
constexpr std::uint32_t kSeverityAlarm = 256;
constexpr std::uint32_t kSeverityMax = 1000;

// Unit event attributes.
constexpr std::uint32_t kAttrDescription = 10014;
// Attribute ids that updateUnitTagFrom adds to a unit event only in certain states: routing, audio
// input and priority while in use, and the four unit texts for a system input contact.
constexpr std::uint32_t kAttrAudioInput = 10015;
constexpr std::uint32_t kAttrRouting = 10016;
constexpr std::uint32_t kAttrPriority = 10017;
constexpr std::uint32_t kAttrUnitName = 10018;
constexpr std::uint32_t kAttrSerialNumber = 10019;
constexpr std::uint32_t kAttrInputContactName = 10020;
constexpr std::uint32_t kAttrUnitType = 10021;

// Program states of a unit besides the diagnostic event types.
constexpr unsigned long kStateStandby = 3;
// When updateUnitTagFrom sees this state, it adds the last call's routing, audio input and
// priority to the event.
constexpr unsigned long kStateInUse = 4;

// Resource states.
constexpr unsigned long kFree = 0;
// kInUse is reported as kBgm by updateResourceTag when its priority is at most kBgmPriorityLimit.
// kFaulty is applied to a tag but never recorded in a unit.
constexpr unsigned long kInUse = 1;
constexpr unsigned long kBgm = 2;
constexpr unsigned long kFaulty = 3;
// The limit is inclusive: priority 31 counts as background music, and priority 32 counts as an
// ordinary call.
constexpr long kBgmPriorityLimit = 31;

// Used by getResourceTagStrings to pick zone, zone-group and control-output tags; every other
// datapoint type is left out.
bool isResourceType(std::uint16_t t) {
    return t == CAliasTag::kTypeZone || t == CAliasTag::kTypeZoneGroup || t == CAliasTag::kTypeControlOutput;
}

// Yields null while there is no application object, so every caller must check the result.
UnitManager* unitManager() {
    CServerApp* app = CServerApp::getInstance();
    return app ? app->getUnitManager() : nullptr;
}

// An empty name returns a null pointer without asking the manager, as does a missing manager.
// Callers pass controller names that may not be set.
SOCmnPointer<Device> findDevice(const SOCmnString& name) {
    UnitManager* manager = unitManager();
    return manager && !name.isEmpty() ? manager->get(name) : SOCmnPointer<Device>();
}

// Adds an attribute as the type its category declares (the CV of most categories is VT_I4).
void addAttribute(SOAeSEvent& event, std::uint32_t category, std::uint32_t id,
                  const platform::Variant& value) {
    // The attribute id and category choose the variant type, so callers can pass any variant for
    // the CV attribute.
    event.addAttributeValue(id, CTag::asAttributeType(category, id, value));
}

// Only used to trace the unit timestamp in local ISO 8601 form.
std::string timeText(platform::FileTime t) {
    return platform::formatIso8601Local(t);
}

// The names of a comma list from the last to the first, empty names skipped.
template <class F>
void forEachFromLast(const SOCmnString& list, F&& f) {
    // Visits the names in reverse order. For example, "a,,b" calls f with "b" and then "a".
    namelist::forEachNameFromLast(list.str(), namelist::LastToFirst::SkipEmpty,
                                  [&](std::string_view name) { f(SOCmnString(name)); });
}

// A bound update of a node that keeps the node alive while it waits in the queue.
template <class... A>
class NodeUpdateItem final : public SyncWorkItem<int, A...> {
public:
    // Adds a reference to the node, so the node cannot be destroyed between posting and running;
    // the reference is released when the item is destroyed.
    template <class M>
    NodeUpdateItem(CNode* node, M fn, const A&... args, std::uint32_t id)
        : SyncWorkItem<int, A...>(node, fn, args..., id), m_node(SOCmnPointer<CNode>::addRefed(node)) {}

private:
    // Private, so the item can only be deleted through its virtual base; the m_node member then
    // releases the node.
    ~NodeUpdateItem() override = default;
    // The owning reference that keeps the node alive.
    SOCmnPointer<CNode> m_node;
};

// Hands node->fn(args...) to the application thread's high queue; nobody waits for it. Without
// the application object (or with its queue full) the update is dropped.
template <class... A, class M>
void postNodeUpdate(CNode* node, M fn, const A&... args) {
    // Update calls made before the application exists are lost, not run inline.
    CServerApp* app = CServerApp::getInstance();
    if (!app)
        return;
    // Each posted update gets a fresh work-item id.
    const auto id = static_cast<std::uint32_t>(nextWorkItemId());
    // A is deduced from the arguments, so their types must match the parameter types of the bound
    // member function.
    auto* call = new NodeUpdateItem<A...>(node, fn, args..., id);
    auto* item = new AsyncWorkItem<int>(call);
    // The post result is ignored: a failed post is neither retried nor run on this thread.
    postWorkItem(*app, item, 0);
}

} // namespace

// ---- posting ------------------------------------------------------------------------------------

void CNode::postUpdateUnitTag(SOCmnString unitName, unsigned long unitType, unsigned long state) {
    // The unit's type and state are bound now. Its texts and time are read only when updateUnitTag
    // runs on the application thread.
    postNodeUpdate(this, &CNode::updateUnitTag, unitName, unitType, state);
}

// addState is passed on unchanged. Only the value 1 makes updateResourceTag record the state in
// the units.
void CNode::postUpdateResourceTag(SOCmnString comUnitName, SOCmnString resources, unsigned long state,
                                  long priority, long callId, int addState) {
    postNodeUpdate(this, &CNode::updateResourceTag, comUnitName, resources, state, priority, callId,
                   addState);
}

void CNode::postUpdateFaultAlarmTag(unsigned long state) {
    postNodeUpdate(this, &CNode::updateFaultAlarmTag, state);
}

void CNode::postUpdateEvacAlarmTag(unsigned long state) {
    postNodeUpdate(this, &CNode::updateEvacAlarmTag, state);
}

void CNode::postUpdateNCTag() {
    postNodeUpdate(this, &CNode::updateNCTag);
}

// ---- unit tags ----------------------------------------------------------------------------------

int CNode::updateUnitTag(SOCmnString unitName, unsigned long unitType, unsigned long state) {
    // Returns 0 without any change when the unit has no tag under its name.
    SOCmnPointer<CTag> tag = findChildTag(unitName.str());
    if (!tag)
        return 0;
    SOCmnString activeName;
    getActiveComUnitName(activeName);
    SOCmnPointer<Device> device = findDevice(activeName);
    // The unit is looked up only on the active controller's device. A unit that is known only to
    // the other controller leaves the tag unchanged.
    SOCmnPointer<Unit> unit = device ? device->get(unitName) : SOCmnPointer<Unit>();
    if (!unit)
        return 0;
    // The state and type are the posted ones, while the texts and time come from the current
    // snapshot, so the two can be from different moments.
    return updateUnitTagFrom(*tag, unitName, unitType, state, unit->getSnapshot());
}

// Runs on the calling thread rather than being posted. Every unit of the device that has a tag is
// refreshed.
void CNode::updateUnitTags(SOCmnString deviceName) {
    SOCmnPointer<Device> device = findDevice(deviceName);
    if (!device)
        return;
    for (const SOCmnPointer<Unit>& unit : device->getUnits()) {
        if (!unit)
            continue;
        const SOCmnString name = unit->getName();
        kitTrace(opctrace::kDebug, opctrace::kGroupMsc, "CNode",
                 "CNode::updateUnitTags -> updateUnitTag (unitName='%s')", name.c_str());
        SOCmnPointer<CTag> tag = findChildTag(name.str());
        if (!tag)
            continue;
        // State, type, time and texts from one look at the unit.
        const Unit::Snapshot snapshot = unit->getSnapshot();
        // Here the state and type are taken from the same snapshot as the texts and time.
        updateUnitTagFrom(*tag, name, snapshot.unitType, snapshot.state, snapshot);
    }
}

// Returns 0 only when there is no OPC manager. Both an unchanged value and a fired update return
// 1.
int CNode::updateUnitTagFrom(CTag& tag, const SOCmnString& unitName, unsigned long unitType,
                             unsigned long state, const Unit::Snapshot& unit) {
    OpcManager* opc = OpcManager::getInstance();
    if (!opc)
        return 0;
    kitTrace(opctrace::kDebug, opctrace::kGroupMsc, "CNode",
             "CNode::updateUnitTag: aName='%s' unitType='%ld' state=%ld", unitName.c_str(),
             static_cast<long>(unitType), static_cast<long>(state));
    kitTrace(opctrace::kDebug, opctrace::kGroupMsc, "CNode",
             "updateUnitTag: Update unit: [%s] with type [%d] and state [%s]", unitName.c_str(),
             static_cast<int>(unitType), diagEventTypeText(static_cast<std::uint32_t>(state)));

    // A backup controller that is connected but not the active one shows stand-by.
    if (tag.getDatapointType() == CAliasTag::kTypeFirstUnit) {
        // Example: main is A, backup is B and A is active. A connect report for tag B becomes
        // kStateStandby. Once B is active, the same report shows as connected.
        SOCmnString mainName, activeName;
        getMainComUnitName(mainName);
        getActiveComUnitName(activeName);
        const SOCmnString tagName = tag.getName();
        if (tagName != mainName && tagName != activeName && state == Unit::kUnitConnect)
            state = kStateStandby;
        else
            kitTrace(opctrace::kDebug, opctrace::kGroupMsc, "CNode",
                     "updateUnitTag: Update unit: %s ; current state %s", tagName.c_str(),
                     diagEventTypeText(static_cast<std::uint32_t>(state)));
    }

    // The same timestamp is given to the event and to the tag value.
    const platform::FileTime time = unit.time;
    if (opctrace::enabled(opctrace::kDebug, opctrace::kGroupMsc))
        kitTrace(opctrace::kDebug, opctrace::kGroupMsc, "CNode",
                 "updateUnitTag: Timestamp from comUnit: [%s]", timeText(time).c_str());

    // Translate_OI2CurrentValue maps the state to the CV, the state text used as the event
    // message, and a flag that enables the additional contact attributes.
    const std::uint32_t datapointType = TOIUnitType2Datapoint(static_cast<std::int32_t>(unitType));
    SOCmnString stateId;
    std::uint8_t additional = 0;
    const std::uint32_t cv =
        opc->Translate_OI2CurrentValue(datapointType, static_cast<std::uint32_t>(state), stateId, additional);
    kitTrace(opctrace::kDebug, opctrace::kGroupMsc, "CNode",
             "updateUnitTag: Translate_OI2CurrentValue state: [%s] to state [%d], bAdditionalAttributes='%d'",
             stateId.c_str(), static_cast<int>(cv), static_cast<int>(additional));

    // Reads the unit texts stored on the tag at its last update. These are compared below to
    // detect a different input contact.
    SOCmnString tagUnitName, tagSerial, tagInput, tagUnitType;
    tag.getLastUnitInfo(tagUnitName, tagSerial, tagInput, tagUnitType);
    kitTrace(opctrace::kDebug, opctrace::kGroupMsc, "CNode",
             "updateUnitTag: UnitName[Unit='%s' Tag='%s'], SerialNumber[Unit='%s' Tag='%s'], "
             "InputContactName[Unit='%s' Tag='%s'], UnitType[Unit='%s' Tag='%s'] ",
             unit.unitName.c_str(), tagUnitName.c_str(), unit.serialNumber.c_str(), tagSerial.c_str(),
             unit.inputContactName.c_str(), tagInput.c_str(), unit.unitTypeText.c_str(), tagUnitType.c_str());

    // A CV equal to the last one sent ends the update without an event or a tag write.
    const std::uint32_t lastSent = tag.m_lastCV.load();
    if (cv == lastSent) {
        // A system input contact sends again when another contact reports the same value.
        const bool otherContact = state == Unit::kSystemInputContact &&
                                  (unit.serialNumber != tagSerial || unit.inputContactName != tagInput);
        // Example: contact X and then contact Y both report the same CV. Y still fires because its
        // serial number or contact name differs from what the tag stored for X.
        if (!otherContact)
            return 1;
    }

    // If no event can be created, nothing is fired, but the tag value, last CV and unit texts are
    // still updated below.
    if (SOCmnPointer<SOAeSEvent> event =
            SOAeSEvent::createSimpleEvent(kCategoryUnit, tag.getItemID(), kSeverityUnit, stateId, time)) {
        addAttribute(*event, kCategoryUnit, OpcManager::kCvAttributeId, platform::Variant::fromUI4(cv));
        // For a user-injected fault, the unit's current state text is attached as the description.
        if (state == oi::OIDET_USERINJECTEDFAULT)
            addAttribute(*event, kCategoryUnit, kAttrDescription,
                         platform::Variant::fromBstr(unit.currentStateText.str()));
        if (state == kStateInUse) {
            addAttribute(*event, kCategoryUnit, kAttrRouting,
                         platform::Variant::fromBstr(unit.lastCallRouting.str()));
            addAttribute(*event, kCategoryUnit, kAttrAudioInput,
                         platform::Variant::fromBstr(unit.audioInput.str()));
            addAttribute(*event, kCategoryUnit, kAttrPriority,
                         platform::Variant::fromI4(unit.lastCallPriority));
        }
        // The four unit texts are attached only if the translation set the additional flag for
        // this contact state.
        if (state == Unit::kSystemInputContact && additional) {
            kitTrace(opctrace::kDebug, opctrace::kGroupMsc, "CNode",
                     "updateUnitTag: fire event, state == OIDET_SYSTEMINPUTCONTACT: dwCV='%lu state='%lu' "
                     "szStateCV='%s' "
                     "sUnitName='%s' sSerialNumber='%s' sInputContactName='%s' sUnitType='%s'",
                     static_cast<unsigned long>(cv), state, stateId.c_str(), unit.unitName.c_str(),
                     unit.serialNumber.c_str(), unit.inputContactName.c_str(), unit.unitTypeText.c_str());
            addAttribute(*event, kCategoryUnit, kAttrUnitName,
                         platform::Variant::fromBstr(unit.unitName.str()));
            addAttribute(*event, kCategoryUnit, kAttrSerialNumber,
                         platform::Variant::fromBstr(unit.serialNumber.str()));
            addAttribute(*event, kCategoryUnit, kAttrInputContactName,
                         platform::Variant::fromBstr(unit.inputContactName.str()));
            addAttribute(*event, kCategoryUnit, kAttrUnitType,
                         platform::Variant::fromBstr(unit.unitTypeText.str()));
        }
        event->fire();
    }
    // The tag is written after the event is fired, each time with good quality.
    tag.updateValue(platform::Variant::fromUI4(cv), OPC_QUALITY_GOOD, time);
    kitTrace(opctrace::kDebug, opctrace::kGroupMsc, "CNode",
             "updateUnitTag: %s - CV: %lu ; %lu %s - CV last send: %lu", tag.getItemID().c_str(),
             static_cast<unsigned long>(cv), state, stateId.c_str(), static_cast<unsigned long>(lastSent));
    // Stored only after the event and the write, so the next comparison is against the value
    // actually sent.
    tag.m_lastCV.store(cv);
    // Saves the unit texts for the next comparison between contacts.
    tag.setLastUnitInfo(unit.unitName, unit.serialNumber, unit.inputContactName, unit.unitTypeText);
    return 1;
}

// Posts rather than updates, so the tags of both controller units change later on the application
// thread.
void CNode::updateComUnitTags() {
    SOCmnString activeName;
    getActiveComUnitName(activeName);
    SOCmnPointer<Device> device = findDevice(activeName);
    if (!device)
        return;
    // The device's own controller unit is found under the device's name.
    if (SOCmnPointer<Unit> own = device->get(device->getName())) {
        const SOCmnString name = own->getName();
        kitTrace(opctrace::kDebug, opctrace::kGroupMsc, "CNode",
                 "CNode::updateComUnitTags -> updateUnitTag (unitname='%s')", name.c_str());
        postUpdateUnitTag(name, own->getUnitType(), own->getCurrentState());
    }
    // With no partner name, only the own controller unit is posted.
    const SOCmnString partnerName = device->getPartnerName();
    if (SOCmnPointer<Unit> partner =
            partnerName.isEmpty() ? SOCmnPointer<Unit>() : device->get(partnerName)) {
        const SOCmnString name = partner->getName();
        kitTrace(opctrace::kDebug, opctrace::kGroupMsc, "CNode",
                 "CNode::updateComUnitTags -> updateUnitTag (redundant unitname='%s')", name.c_str());
        postUpdateUnitTag(name, partner->getUnitType(), partner->getCurrentState());
    }
}

// The same connection event is recorded under both the main and the backup controller names, with
// the current time. Without a unit manager nothing is recorded, but the tag updates are still
// posted.
void CNode::onComUnitConnectionChanged(const SOCmnString& comUnitName, std::uint32_t eventType) {
    const platform::FileTime now = platform::fileTimeNow();
    const SOCmnString none;
    if (UnitManager* manager = unitManager()) {
        SOCmnString mainName, backupName;
        getMainComUnitName(mainName);
        getBackupComUnitName(backupName);
        // Both controllers of a pair keep a record of both controller units.
        manager->updateUnit(mainName, comUnitName, -1, 0, eventType, none, 0, now, none, none, none, none);
        manager->updateUnit(backupName, comUnitName, -1, 0, eventType, none, 0, now, none, none, none, none);
    }
    updateComUnitTags();
}

// A connect maps to kUnitConnect, which updateUnitTagFrom may turn into stand-by for an inactive
// backup.
void CNode::onComUnitConnected(SOCmnString comUnitName) {
    onComUnitConnectionChanged(comUnitName, Unit::kUnitConnect);
}

void CNode::onComUnitDisconnected(SOCmnString comUnitName) {
    onComUnitConnectionChanged(comUnitName, Unit::kUnitNotConnect);
}

// Always returns 0. Without an OPC manager or a state tag it does nothing.
int CNode::updateNCTag() {
    OpcManager* opc = OpcManager::getInstance();
    if (!opc || !m_stateTag)
        return 0;
    CComUnitPair* pair = getComUnitPair();
    CComUnit* mainUnit = pair ? pair->getMainUnit() : nullptr;
    CComUnit* backupUnit = pair ? pair->getBackupUnit() : nullptr;
    const bool mainUp = mainUnit && mainUnit->isConnectedOrRunning();
    const bool backupUp = backupUnit && backupUnit->isConnectedOrRunning();
    // Set to 1 only when neither controller is connected or running. Example: main down and backup
    // running gives 0, so 1 is translated.
    const int unitsDisconnected = (mainUp || backupUp) ? 0 : 1;

    SOCmnString stateId;
    const std::uint32_t cv =
        opc->Translate_OI2CurrentValue(CAliasTag::kTypeNcError, unitsDisconnected ? 0 : 1, stateId);
    CTag& tag = *m_stateTag;
    // An event and a tag write happen only when the CV changes.
    if (cv != tag.m_lastCV.load()) {
        if (SOCmnPointer<SOAeSEvent> event =
                SOAeSEvent::createSimpleEvent(kCategoryNc, tag.getItemID(), kSeverityUnit, stateId)) {
            addAttribute(*event, kCategoryNc, OpcManager::kCvAttributeId, platform::Variant::fromUI4(cv));
            event->fire();
        }
        tag.updateValue(platform::Variant::fromUI4(cv), OPC_QUALITY_GOOD);
        tag.m_lastCV.store(cv);
    }
    kitTrace(opctrace::kDebug, opctrace::kGroupMsc, "NCTag",
             "updateNCTag: %s - CV: %lu ; %s ; unitsDisconnected = %d", tag.getName().c_str(),
             static_cast<unsigned long>(cv), stateId.c_str(), unitsDisconnected);
    return 0;
}

// ---- alarm tags ---------------------------------------------------------------------------------

int CNode::updateAlarmTag(CTag* tag, std::uint32_t datapointType, const char* operation,
                          unsigned long state) {
    OpcManager* opc = OpcManager::getInstance();
    if (!opc || !tag)
        return 0;
    SOCmnString stateId;
    const std::uint32_t cv =
        opc->Translate_OI2CurrentValue(datapointType, static_cast<std::uint32_t>(state), stateId);
    // stateId is only traced here. The event message comes from alarmStateText instead.
    kitTrace(opctrace::kInfo, opctrace::kGroupRcv, "CLV_CB", "CNode::%s '%s': state: %s (%d)", operation,
             tag->getItemID().c_str(), stateId.c_str(), static_cast<int>(cv));
    // Every report is shown, also a repeated one: an alarm state is never de-duplicated.
    if (SOCmnPointer<SOAeSEvent> event =
            SOAeSEvent::createSimpleEvent(kCategoryAlarm, tag->getItemID(), kSeverityAlarm,
                                          alarmStateText(static_cast<std::int32_t>(state)))) {
        addAttribute(*event, kCategoryAlarm, OpcManager::kCvAttributeId, platform::Variant::fromUI4(cv));
        event->fire();
    }
    // Written without a timestamp, unlike unit tags, and without storing a last CV.
    tag->updateValue(platform::Variant::fromUI4(cv), OPC_QUALITY_GOOD);
    return 0;
}

int CNode::updateFaultAlarmTag(unsigned long state) {
    // A fault report uses the fault datapoint type on m_faultTag.
    return updateAlarmTag(m_faultTag.get(), CAliasTag::kTypeFault, "updateFaultAlarmTag", state);
}

int CNode::updateEvacAlarmTag(unsigned long state) {
    // An evacuation report uses the emergency datapoint type on m_emergencyTag.
    return updateAlarmTag(m_emergencyTag.get(), CAliasTag::kTypeEmergency, "updateEvacAlarmTag", state);
}

// ---- resource tags ------------------------------------------------------------------------------

void CNode::getResourceTagStrings(std::vector<SOCmnString>& names) const {
    // Appends to names and does not clear it. Every alias tag's value is traced, but only
    // resource-type tags are collected.
    for (const SOCmnPointer<SOCmnElement>& leaf : getLeafList().snapshot()) {
        auto* tag = dynamic_cast<CAliasTag*>(leaf.get());
        if (!tag)
            continue;
        SOCmnString text;
        tag->findValueText(0, text);
        kitTrace(opctrace::kDebug, opctrace::kGroupMsc, getObjTraceId().c_str(),
                 "CNode::getResourceTagStrings: updating tag:[%s] with current value:[%s]",
                 tag->getName().c_str(), text.c_str());
        if (isResourceType(tag->getDatapointType()))
            names.push_back(tag->getName());
    }
}

// Resource names are matched against each BGM-channel tag's routing list.
void CNode::getBgmChannelForResource(SOCmnString& name, const SOCmnString& resource) const {
    name.empty();
    for (const SOCmnPointer<SOCmnElement>& leaf : getLeafList().snapshot()) {
        auto* tag = dynamic_cast<CTag*>(leaf.get());
        if (!tag || tag->getDatapointType() != CAliasTag::kTypeBgmChannel)
            continue;
        // The first BGM-channel tag in leaf order whose routing lists the resource is chosen, and
        // the search stops there.
        if (CTag::listContainsName(tag->getRoutingPropertyText(), resource)) {
            name = tag->getName();
            return;
        }
    }
}

// resources is a comma list, and each tag is found by name. The result is 0 if any tag changed its
// CV or lacks a property, and 1 otherwise, including when there is no OPC manager.
int CNode::updateResourceTag(SOCmnString comUnitName, SOCmnString resources, unsigned long state,
                             long priority, long callId, int addState) {
    OpcManager* opc = OpcManager::getInstance();
    if (!opc)
        return 1;
    kitTrace(opctrace::kDebug, opctrace::kGroupRcv, "CNode",
             "updateResourceTag on enter: callId: %d\tresource: %s\tstate: %s\tprio: %d\taddState: %d",
             static_cast<int>(callId), resources.c_str(), resourceStateText(static_cast<std::int32_t>(state)),
             static_cast<int>(priority), addState);

    CComUnitPair* pair = getComUnitPair();
    SOCmnString mainName, backupName, activeName;
    getMainComUnitName(mainName);
    getBackupComUnitName(backupName);
    getActiveComUnitName(activeName);
    SOCmnPointer<Device> mainDevice = findDevice(mainName);
    // The backup device is looked up only when the pair has a backup unit.
    SOCmnPointer<Device> backupDevice =
        pair && pair->hasBackupUnit() ? findDevice(backupName) : SOCmnPointer<Device>();
    // An empty name never counts as active, even if the active name is also empty.
    const bool mainActive = !mainName.isEmpty() && activeName == mainName;
    const bool backupActive = !backupName.isEmpty() && activeName == backupName;
    const bool fromActive = !comUnitName.isEmpty() && comUnitName == activeName;
    int result = 1;

    // Example: state 1 with priority 31 gives 2, and with priority 32 stays 1. Every other state
    // is kept as it is.
    const unsigned long calculated = (state == kInUse && priority <= kBgmPriorityLimit) ? kBgm : state;

    // Every resource in the list gets the same calculated state.
    forEachFromLast(resources, [&](const SOCmnString& name) {
        SOCmnPointer<CTag> tag = findChildTag(name.str());
        if (!tag)
            return;
        kitTrace(opctrace::kDebug, opctrace::kGroupRcv, "CNode",
                 "updateResourceTag: calculatedState:[%s] for comUnit:[%s] and resource:[%s]",
                 resourceStateText(static_cast<std::int32_t>(calculated)), comUnitName.c_str(),
                 resources.c_str());
        kitTrace(opctrace::kDebug, opctrace::kGroupRcv, "CNode",
                 "updateResourceTag: unitState:[%s] for comUnit:[%s] and resource:[%s]",
                 resourceStateText(static_cast<std::int32_t>(calculated)), comUnitName.c_str(),
                 resources.c_str());

        // A unit carrying the zone that is faulty on the active controller makes the zone faulty;
        // a fresh report is recorded in the units that carry the zone.
        bool faulty = false;
        // Runs for the main and then the backup device. Only the active side can mark the zone
        // faulty, but both sides record the report.
        const auto visitUnits = [&](Device* device, bool active, const char* side) {
            if (!device)
                return;
            forEachFromLast(tag->m_zoneUnits, [&](const SOCmnString& unitName) {
                SOCmnPointer<Unit> unit = device->get(unitName);
                if (!unit)
                    return;
                // A carrying unit makes the zone faulty only if it is not connected and its spare
                // switch is 0.
                if (unit->hasNonConnectState() && unit->getSpareSwitch() == 0 && active)
                    faulty = true;
                // Only addState 1 records a report. updateResourceTagsOn replays with 0, so a
                // replay never rewrites what the units hold.
                if (addState != 1)
                    return;
                // Example: a unit holding kBgm keeps it when a free report arrives, and the report
                // is only traced. A faulty state is never recorded.
                const std::uint32_t recorded = unit->getResourceState(name);
                if (calculated == kFree && recorded == kBgm)
                    kitTrace(opctrace::kDebug, opctrace::kGroupRcv, "CNode",
                             "updateResourceTag: on %s unitState: [%s] for comUnit:[%s] and resource:[%s]",
                             side, resourceStateText(static_cast<std::int32_t>(recorded)),
                             comUnitName.c_str(), resources.c_str());
                else if (calculated != kFaulty)
                    unit->setResourceState(name, static_cast<std::uint32_t>(calculated));
            });
        };
        visitUnits(mainDevice.get(), mainActive, "main");
        visitUnits(backupDevice.get(), backupActive, "backup");

        // A report from the inactive controller is recorded in the units but never changes the
        // tag.
        if (!fromActive)
            return;

        // The default values also clear a call id, call item or BGM channel left by an earlier
        // report.
        std::int32_t callIdValue = kNoCallIdSigned;
        SOCmnString callItemId, bgmChannel;
        // A positive call id takes precedence: an in-use report with priority ≤ 31 and call id 5
        // carries the call, not a BGM channel, even though the calculated state is kBgm.
        if (state == kInUse && callId > 0) {
            callIdValue = static_cast<std::int32_t>(callId);
            callItemId = tag->getName();
        } else if (priority <= kBgmPriorityLimit && state == kInUse) {
            getBgmChannelForResource(bgmChannel, name);
        }

        // Each property is found by its id; a tag that lacks one only skips that one.
        SOCmnPointer<SODaSProperty> pCallId = tag->getProperty(nid::CallId);
        SOCmnPointer<SODaSProperty> pCallItem = tag->getProperty(nid::CallItemId);
        SOCmnPointer<SODaSProperty> pBgm = tag->getProperty(nid::BgmChannel);
        if (pCallId)
            pCallId->setConstantValue(platform::Variant::fromI4(callIdValue));
        if (pCallItem)
            pCallItem->setConstantValue(platform::Variant::fromBstr(callItemId.str()));
        if (pBgm)
            pBgm->setConstantValue(platform::Variant::fromBstr(bgmChannel.str()));
        // One warning covers whichever of the three properties are missing.
        if (!pCallId || !pCallItem || !pBgm) {
            kitTrace(opctrace::kWarning, opctrace::kGroupRcv, "CNode",
                     "updateResourceTag: %s lacks one of its resource properties", tag->getItemID().c_str());
            result = 0;
        }

        SOCmnString stateId;
        std::uint32_t cv;
        // A faulty zone overrides the reported state, and m_state keeps the state that was
        // actually translated.
        if (faulty) {
            cv = opc->Translate_OI2CurrentValue(tag->getDatapointType(), kFaulty, stateId);
            tag->m_state.store(kFaulty);
        } else {
            cv = opc->Translate_OI2CurrentValue(tag->getDatapointType(),
                                                static_cast<std::uint32_t>(calculated), stateId);
            tag->m_state.store(static_cast<std::uint32_t>(calculated));
            kitTrace(opctrace::kDebug, opctrace::kGroupRcv, "CNode",
                     "updateResourceTag: calculatedState: %s - dwCV: %d",
                     resourceStateText(static_cast<std::int32_t>(calculated)), static_cast<int>(cv));
        }

        // A changed CV fires the event and writes the tag, and also makes the function return 0.
        if (cv != tag->m_lastCV.load()) {
            result = 0;
            // A call's priority gives the severity (1..1000); a free resource has the lowest.
            std::int64_t severity = state == kFree ? 1 : static_cast<std::int64_t>(priority % 65536) + 1;
            severity = std::clamp<std::int64_t>(severity, 1, kSeverityMax);
            if (SOCmnPointer<SOAeSEvent> event = SOAeSEvent::createSimpleEvent(
                    kCategoryResource, tag->getItemID(), static_cast<std::uint32_t>(severity), stateId)) {
                addAttribute(*event, kCategoryResource, OpcManager::kCvAttributeId,
                             platform::Variant::fromUI4(cv));
                // The event carries the same call id, call item and BGM channel that were set as
                // properties.
                addAttribute(*event, kCategoryResource, nid::CallId, platform::Variant::fromI4(callIdValue));
                addAttribute(*event, kCategoryResource, nid::CallItemId,
                             platform::Variant::fromBstr(callItemId.str()));
                addAttribute(*event, kCategoryResource, nid::BgmChannel,
                             platform::Variant::fromBstr(bgmChannel.str()));
                event->fire();
            }
            tag->updateValue(platform::Variant::fromUI4(cv), OPC_QUALITY_GOOD);
            // The last CV is stored only on change, after the write.
            tag->m_lastCV.store(cv);
        }
        kitTrace(opctrace::kDebug, opctrace::kGroupMsc, "Resource", "update %s: CV %lu",
                 tag->getItemID().c_str(), static_cast<unsigned long>(cv));
    });
    return result;
}

// Replays one controller's saved resource states into the tags. The tags change only if that
// controller is the active one, because updateResourceTag ignores other sources.
void CNode::updateResourceTagsOn(SOCmnString comUnitName) {
    const SOCmnString traceId = getObjTraceId();
    SOCmnString activeName;
    getActiveComUnitName(activeName);
    kitTrace(opctrace::kDebug, opctrace::kGroupMsc, traceId.c_str(),
             "CNode::updateResourceTagsOn - active unit %s", activeName.c_str());
    // The device is needed only as a check that it exists.
    if (!findDevice(comUnitName))
        return;
    CComUnitPair* pair = getComUnitPair();
    if (!pair)
        return;
    CComUnit* unit = nullptr;
    // The main unit is checked first. If the name matches neither controller of the pair, nothing
    // is replayed.
    if (pair->getMainUnit() && pair->getMainUnit()->getName() == comUnitName)
        unit = pair->getMainUnit();
    else if (pair->getBackupUnit() && pair->getBackupUnit()->getName() == comUnitName)
        unit = pair->getBackupUnit();
    if (!unit)
        return;
    std::vector<SOCmnString> names;
    // Only zone, zone-group and control-output tags are replayed.
    getResourceTagStrings(names);
    for (const SOCmnString& name : names) {
        kitTrace(opctrace::kDebug, opctrace::kGroupMsc, traceId.c_str(),
                 "CNode::updateResourceTagsOn: from main comUnit - active unit %s, resources: %s",
                 comUnitName.c_str(), name.c_str());
        ResourceStateValue saved;
        // Resources without a saved state on this controller keep their current tag value.
        if (!unit->findResourceState(name, saved))
            continue;
        // Runs directly on the calling thread with a one-name list. addState 0 leaves the units'
        // records untouched.
        updateResourceTag(comUnitName, name, saved.calculatedState, saved.priority,
                          static_cast<long>(saved.callId), 0);
        kitTrace(opctrace::kDebug, opctrace::kGroupMsc, traceId.c_str(),
                 "CNode::updateResourceTagsOn: from saved list - active unit %s, resources: %s, state: %s "
                 "priority: %d ",
                 comUnitName.c_str(), name.c_str(),
                 resourceStateText(static_cast<std::int32_t>(saved.calculatedState)),
                 static_cast<int>(saved.priority));
    }
}
