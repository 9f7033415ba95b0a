// The device node's routing filters and alias resolution, and the lookups that read the unit
// model: which names of a routing are this device's zones, which controller names an alias id
// stands for, which resources a controller subscribes, whether the reset output is active.
#include "kit/SOCmnTrace.h"
#include "runtime/NameList.h"
#include "srv/link/CComUnit.h"
#include "srv/link/LinkEnvironment.h"
#include "srv/link/UnitManager.h"
#include "srv/opc/CAliasInput.h"
#include "srv/opc/CAliasOutput.h"
#include "srv/opc/CNode.h"
#include "srv/opc/CTag.h"
#include "srv/opc/OpcTrace.h"

namespace {

// Unit states in which an alias stands for its backup name.
constexpr std::uint32_t kUnitMissing = 0x46731C;
constexpr std::uint32_t kDisabledByUser = 2;
constexpr std::uint32_t kCobraNetInterface = 0x46730B;
constexpr std::uint32_t kCobraNetNetwork = 0x46730C;
constexpr std::uint32_t kUnitReset = 0x46731E;
constexpr std::uint32_t kRemoteConnection = 0x467327;

// Output aliases switch to their backup name in any of these five unit states; any other state
// keeps the primary name.
bool isOutputBackupState(std::uint32_t state) {
    return state == kUnitMissing || state == kDisabledByUser || state == kCobraNetInterface ||
           state == kCobraNetNetwork || state == kUnitReset;
}

// Input aliases use the same set plus the remote-connection state, so an input alias can fall back
// where an output alias does not.
bool isInputBackupState(std::uint32_t state) {
    return isOutputBackupState(state) || state == kRemoteConnection;
}

// The unit model's answers the node needs (devices and units under their own locks).
SOCmnPointer<Device> deviceNamed(const SOCmnString& name) {
    // An empty name returns null without asking the unit manager, and so does a missing manager.
    if (name.isEmpty())
        return SOCmnPointer<Device>();
    UnitManager* manager = LinkEnvironment::get().getUnitManager();
    return manager ? manager->get(name) : SOCmnPointer<Device>();
}

} // namespace

// Keeps only the routing items that name one of this node's own zone or zone group children.
// Unknown names and children of other types are dropped: with Z1 a zone and Out3 a control output,
// "Z1,Out3,Foo" keeps only Z1.
void CNode::filterZoneRouting(SOCmnString& result, const SOCmnString& routing) const {
    result.empty();
    namelist::forEachName(routing.str(), [&](std::string_view item) {
        SOCmnPointer<CTag> tag = findChildTag(item);
        if (!tag)
            return;
        const std::uint16_t type = tag->getDatapointType();
        if (type == CAliasTag::kTypeZone || type == CAliasTag::kTypeZoneGroup) {
            result += item;
            result += ',';
        }
    });
    namelist::finishJoined(result);
}

// Every routing item goes through resolveOutputAlias against a single copy of the alias list. An
// item with no matching alias id passes unchanged. When the active controller has no Device, every
// call returns 1 and the result stays empty.
void CNode::resolveAliases(SOCmnString& result, const SOCmnString& routing) const {
    result.empty();
    const OutputAliasList aliases = getOutputAliases();
    namelist::forEachName(routing.str(), [&](std::string_view item) {
        SOCmnString id(item);
        if (resolveOutputAlias(aliases, id) == 0) {
            result += id.str();
            result += ',';
        }
    });
    namelist::finishJoined(result);
}

int CNode::resolveOutputAlias(const OutputAliasList& aliases, SOCmnString& id) const {
    return resolveAlias(aliases, id, false);
}

int CNode::resolveInputAlias(const InputAliasList& aliases, SOCmnString& id) const {
    return resolveAlias(aliases, id, true);
}

// Gathers, in list order, the names of every alias whose id matches exactly. For each alias it
// takes the backup name when that alias's unit in the active controller's Device is in a backup
// state and a backup name is set.
template <class Alias>
int CNode::resolveAlias(const std::vector<SOCmnPointer<Alias>>& aliases, SOCmnString& id, bool input) const {
    SOCmnString deviceName;
    getActiveComUnitName(deviceName);
    SOCmnPointer<Device> device = deviceNamed(deviceName);
    // Without a Device, id is left untouched and the 1 makes resolveAliases drop the item.
    if (!device)
        return 1;
    SOCmnString names;
    for (const SOCmnPointer<Alias>& alias : aliases) {
        if (!alias || alias->getAliasId() != id)
            continue;
        SOCmnString name = alias->getName();
        SOCmnPointer<Unit> unit = device->get(alias->getUnitName());
        // A unit missing from the Device keeps the primary name.
        const std::uint32_t state = unit ? unit->getCurrentState() : 0;
        if (unit && (input ? isInputBackupState(state) : isOutputBackupState(state))) {
            const SOCmnString backup = alias->getBackupName();
            if (!backup.isEmpty())
                name = backup;
        }
        names += name.str();
        names += ',';
    }
    // Only when something was gathered is the trailing comma cut and id replaced. Matches A and B
    // give "A,B". No match leaves id as it was and still returns 0. A single empty name (names
    // just ",") also leaves id alone.
    if (names.getLength() > 1) {
        names.str().pop_back();
        id = names;
    }
    return 0;
}

void CNode::getResourceNames(SOCmnString& result, const SOCmnString& unitName) const {
    result.empty();
    SOCmnString mainName;
    getMainComUnitName(mainName);
    // The main controller does not subscribe the output through which its backup resets it.
    SOCmnString excluded;
    // When unitName and the main name are both empty they compare equal, but deviceNamed returns
    // null for an empty name, so nothing is excluded.
    if (unitName == mainName)
        if (SOCmnPointer<Device> device = deviceNamed(unitName))
            excluded = device->getResetControlOutputState();
    for (const SOCmnPointer<SOCmnElement>& leaf : getLeafList().snapshot()) {
        auto* tag = dynamic_cast<CTag*>(leaf.get());
        if (!tag)
            continue;
        const std::uint16_t type = tag->getDatapointType();
        if (type != CAliasTag::kTypeZone && type != CAliasTag::kTypeZoneGroup &&
            type != CAliasTag::kTypeControlOutput)
            continue;
        const SOCmnString name = tag->SOCmnElement::getName();
        // Only an exact match with the Device's non-empty reset output state tag name is skipped.
        // Every other zone, zone group and control output child is appended in leaf order.
        if (!excluded.isEmpty() && name == excluded)
            continue;
        namelist::appendName(result, name.str());
    }
}

bool CNode::isResetControlOutputActive() const {
    SOCmnString mainName;
    getMainComUnitName(mainName);
    SOCmnPointer<Device> device = deviceNamed(mainName);
    const SOCmnString stateTagName = device ? device->getResetControlOutputState() : SOCmnString();
    // A missing main controller, a missing Device or an empty reset output state name all answer
    // false.
    if (stateTagName.isEmpty())
        return false;
    SOCmnPointer<CTag> tag = findChildTag(stateTagName.str());
    // A missing child tag also answers false; state word 1 is the IN USE value.
    return tag && tag->m_state.load() == 1;
}
