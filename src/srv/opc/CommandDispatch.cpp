// The dispatch of a parsed command to what carries it out: a target directly under the root is a
// call item (or, for Set time, stands for the whole system), a target under a device node is one
// of the device's tags, and the device's unit pair, unit model or controller do the work. Runs on
// ioThread; nothing here waits for a controller.
#include "kit/SODaSEntry.h"
#include "kit/SODaSNameSpaceRoot.h"
#include "srv/app/CServerApp.h"
#include "srv/link/CComUnit.h"
#include "srv/link/CComUnitPair.h"
#include "srv/link/CallManager.h"
#include "srv/link/UnitManager.h"
#include "srv/opc/CAliasTag.h"
#include "srv/opc/CCommandObject.h"
#include "srv/opc/CNode.h"
#include "srv/opc/CTag.h"
#include "srv/opc/OpcTrace.h"

namespace {

// Trace id shared by every message in this file.
constexpr const char* kId = "CAliasTag";
// The current state of a CobraNet expander that the user disabled.
constexpr std::uint32_t kDisabledByUser = 2;

// Handles commands on tags directly under the namespace root. Each case calls the call manager or
// the application and does nothing when that object is missing. Device commands such as routing,
// volume and faults fall through to the default and are traced as errors under the root's name.
void rootCommand(CAliasTag& self, CAliasTag* target, CCommandObject& command, const SOCmnString& rootName) {
    CServerApp* app = CServerApp::getInstance();
    CallManager* calls = app ? app->getCallManager() : nullptr;
    const std::uint32_t code = command.getCode();
    kitTrace(opctrace::kDebug, opctrace::kGroupSnd, kId, "DoCommand: %d command issued on %s",
             static_cast<int>(code), self.getName().c_str());
    // Only data tags are call items; the call manager finds nothing for any other tag.
    CTag* tag = dynamic_cast<CTag*>(target);
    switch (code) {
    case CCommandObject::kStart:
        kitTrace(opctrace::kDebug, opctrace::kGroupSnd, kId, "DoCommand: start command on %s",
                 self.getName().c_str());
        // The command goes over with an added reference, so the call manager can keep it after
        // this write's own reference ends.
        if (calls)
            calls->startCall(tag, SOCmnPointer<CCommandObject>::addRefed(&command));
        break;
    case CCommandObject::kStop:
        if (calls)
            calls->stopCall(tag);
        break;
    case CCommandObject::kAbort:
        if (calls)
            calls->abortCall(tag);
        break;
    case CCommandObject::kAddTo:
        // Only the command's Routing text is passed, not the whole command.
        if (calls)
            calls->addToCall(tag, SOCmnString(command.getRouting()));
        break;
    case CCommandObject::kRemoveFrom:
        if (calls)
            calls->removeFromCall(tag, SOCmnString(command.getRouting()));
        break;
    case CCommandObject::kSetTime:
        // Set time ignores the target tag; the application does the work.
        if (app)
            app->syncTimeOnUnits();
        break;
    case CCommandObject::kResetCall:
        // The 16-bit flag widened with its sign: true is -1.
        if (calls)
            calls->resetCall(tag, static_cast<int>(command.getForceReset()));
        break;
    default:
        kitTrace(opctrace::kError, opctrace::kGroupSnd, kId, "DoCommand: Unexpected code path for Node: %s!",
                 rootName.c_str());
        break;
    }
}

// Enable (true) or disable a CobraNet expander in the Device of the pair's active controller.
void cobranet(CAliasTag* target, CNode* node, CComUnitPair& pair, bool enable) {
    // Only the active controller's device is examined; without an active unit nothing happens and
    // nothing is traced.
    CComUnit* active = pair.getActiveUnit();
    if (!active)
        return;
    CServerApp* app = CServerApp::getInstance();
    UnitManager* units = app ? app->getUnitManager() : nullptr;
    // The device is found in the unit manager under the active unit's name.
    SOCmnPointer<Device> device = units ? units->get(active->getName()) : SOCmnPointer<Device>();
    if (!device) {
        if (enable)
            kitTrace(opctrace::kError, opctrace::kGroupSnd, kId, "DoCommand: cobranet enable: Null device !");
        else
            kitTrace(opctrace::kInfo, opctrace::kGroupSnd, kId, "DoCommand: cobranet disable: Null device !");
        return;
    }
    const SOCmnString unitName = target->getName();
    // The unit inside that device has the same name as the target tag.
    SOCmnPointer<Unit> unit = device->get(unitName);
    // Acts only on a change of state. Enable needs a unit that the user has disabled
    // (kDisabledByUser); disable needs any other state. An enable on a unit that is already
    // enabled returns here without a trace.
    if (!unit || (unit->getCurrentState() == kDisabledByUser) != enable)
        return;
    if (enable) {
        // A refused enable leaves the unit tag untouched.
        if (!unit->enableCobranetExpander())
            return;
        kitTrace(opctrace::kDebug, opctrace::kGroupMsc, kId,
                 "DoCommand: pNode->updateUnitTag (unitname='%s')", unitName.c_str());
    } else {
        if (!unit->disableCobranetExpander())
            return;
        kitTrace(opctrace::kDebug, opctrace::kGroupMsc, kId,
                 "DoCommand: pNode->updateUnitTag ( if cobranetunit disable: unitname='%s')",
                 unitName.c_str());
    }
    // After a successful change the device node refreshes its unit tag with the unit's type and
    // its current state. A parent that is not a CNode skips this.
    if (node)
        node->postUpdateUnitTag(unitName, unit->getUnitType(), unit->getCurrentState());
}

// For a tag under a device: the parent's name selects the unit pair. The pair carries out the
// command, except that enable, disable and reconnect act on one of its units.
void deviceCommand(CAliasTag& self, CAliasTag* target, CCommandObject& command, SOCmnElement& parent) {
    CServerApp* app = CServerApp::getInstance();
    SOCmnPointer<CComUnitPair> pair =
        app ? app->findUnitPair(parent.getName()) : SOCmnPointer<CComUnitPair>();
    // A device without a unit pair gets a warning, and the command is dropped.
    if (!pair) {
        kitTrace(opctrace::kWarning, opctrace::kGroupSnd, kId,
                 "DoCommand: no unit pair for device [%s]: command %d on %s not carried out",
                 parent.getName().c_str(), static_cast<int>(command.getCode()), target->getName().c_str());
        return;
    }
    // Null when the parent is not a CNode; only the expander path uses it.
    auto* node = dynamic_cast<CNode*>(&parent);
    const SOCmnString channel = target->getName();
    auto* dataTag = dynamic_cast<CTag*>(target);
    // Another kind of tag under a device has no BGM routing: the volume goes nowhere.
    const SOCmnString bgmRouting = dataTag ? dataTag->getBgmRouting() : SOCmnString();
    // The datapoint type decides what acknowledge and reset act on.
    const std::uint16_t type = target->getDatapointType();
    switch (command.getCode()) {
    case CCommandObject::kSetRouting:
    case CCommandObject::kAddRouting:
    case CCommandObject::kRemoveRouting: {
        // All three routing commands take the channel from the target tag's name and the routing
        // from the command's Routing parameter.
        const SOCmnString routing = command.getRouting();
        kitTrace(opctrace::kInfo, opctrace::kGroupSnd, kId, "DoCommand: set BGM routing: %s\tchannel: %s",
                 routing.c_str(), channel.c_str());
        if (command.getCode() == CCommandObject::kSetRouting)
            pair->setBgmRouting(channel, routing);
        else if (command.getCode() == CCommandObject::kAddRouting)
            pair->addBgmRouting(channel, routing);
        else
            pair->removeBgmRouting(channel, routing);
        break;
    }
    case CCommandObject::kSetVolume:
        kitTrace(opctrace::kInfo, opctrace::kGroupSnd, kId, "DoCommand: setVolume for BGM routing: %s",
                 bgmRouting.c_str());
        // Volume commands use the tag's own BGM routing, not the command's Routing parameter; an
        // empty routing is passed to the pair as it is.
        pair->setBgmVolume(bgmRouting, command.getVolume());
        break;
    case CCommandObject::kIncrementVolume:
        kitTrace(opctrace::kInfo, opctrace::kGroupSnd, kId, "DoCommand: increment BGM routing: %s",
                 bgmRouting.c_str());
        pair->incrementBgmVolume(bgmRouting);
        break;
    case CCommandObject::kDecrementVolume:
        kitTrace(opctrace::kInfo, opctrace::kGroupSnd, kId, "DoCommand: decrement BGM routing: %s",
                 bgmRouting.c_str());
        pair->decrementBgmVolume(bgmRouting);
        break;
    case CCommandObject::kAcknowledge:
        kitTrace(opctrace::kInfo, opctrace::kGroupSnd, kId, "DoCommand: acknowledge '%s'",
                 target->getItemID().c_str());
        // On a tag that is neither a fault nor an emergency tag, acknowledge does nothing beyond
        // the trace; reset below behaves the same way.
        if (type == CAliasTag::kTypeFault)
            pair->ackAllFaults();
        else if (type == CAliasTag::kTypeEmergency)
            pair->ackEvacAlarm();
        break;
    case CCommandObject::kReset:
        kitTrace(opctrace::kInfo, opctrace::kGroupSnd, kId, "DoCommand: reset '%s'",
                 target->getItemID().c_str());
        if (type == CAliasTag::kTypeFault)
            pair->resetAllFaults();
        else if (type == CAliasTag::kTypeEmergency)
            pair->resetEvacAlarm();
        break;
    case CCommandObject::kResetFault:
        kitTrace(opctrace::kInfo, opctrace::kGroupSnd, kId, "DoCommand: reset fault: %d",
                 static_cast<int>(command.getEventId()));
        // The event id comes from the command's EventId parameter, which is 0 when the text had
        // none.
        pair->resetFault(command.getEventId());
        break;
    case CCommandObject::kResolveFault:
        kitTrace(opctrace::kInfo, opctrace::kGroupSnd, kId, "DoCommand: resolve fault: %d",
                 static_cast<int>(command.getEventId()));
        pair->resolveFault(command.getEventId());
        break;
    case CCommandObject::kEnable:
        kitTrace(opctrace::kInfo, opctrace::kGroupSnd, kId, "DoCommand: cobranet enable");
        cobranet(target, node, *pair, true);
        break;
    case CCommandObject::kDisable:
        kitTrace(opctrace::kInfo, opctrace::kGroupSnd, kId, "DoCommand: cobranet disable");
        cobranet(target, node, *pair, false);
        break;
    case CCommandObject::kReconnect: {
        kitTrace(opctrace::kInfo, opctrace::kGroupSnd, kId, "DoCommand: SYC reconnect");
        // Only this device's own controllers: a tag named like another device's controller
        // must not reconnect that one.
        SOCmnPointer<CComUnit> unit = app->findComUnit(target->getName());
        // The unit is compared by address with the pair's main and backup units.
        if (unit && (unit.get() == pair->getMainUnit() || unit.get() == pair->getBackupUnit()))
            unit->requestReconnect();
        break;
    }
    // Root commands such as Start land here when they are written to a device tag.
    default:
        kitTrace(opctrace::kError, opctrace::kGroupMsc, kId,
                 "DoCommand:  %d command issued on: %s - unexpected code path",
                 static_cast<int>(command.getCode()), self.getName().c_str());
        break;
    }
}

} // namespace

void CAliasTag::DoCommand(CAliasTag* target, CCommandObject* command) {
    // A null target or command, or a target without a parent branch, is ignored without a trace.
    if (!target || !command)
        return;
    SOCmnPointer<SOCmnElement> parent = target->getParentBranch();
    if (!parent)
        return;
    kitTrace(opctrace::kDebug, opctrace::kGroupSnd, kId, "DoCommand: node is :[%s]",
             parent->getName().c_str());
    // this is the tag the command was written to; target is the tag it acts on, and the two may
    // differ.
    kitTrace(opctrace::kInfo, opctrace::kGroupSnd, kId, "DoCommand: command %u for [%s] written to %s",
             static_cast<unsigned>(command->getCode()), target->getItemID().c_str(), getName().c_str());
    SOCmnPointer<SODaSEntry> entry = getSODaSEntry();
    SOCmnPointer<SODaSNameSpaceRoot> root =
        entry ? entry->getNameSpaceRoot(0) : SOCmnPointer<SODaSNameSpaceRoot>();
    // The parent is compared by address with the first DA namespace root; any other parent, CNode
    // or not, is handled as a device.
    if (root && static_cast<SOCmnElement*>(root.get()) == parent.get())
        rootCommand(*this, target, *command, parent->getName());
    else
        deviceCommand(*this, target, *command, *parent);
}
