// The elements of config.xml that build the configured system: communicationunit (a connection
// and its Device), device (a device node and its unit pair), datapoint (a tag, for the unit types
// also a Unit per controller, or a new name of a standard tag), inputalias and outputalias (kept
// by their device node) and addressspace (the namespace root as container and the command tag).
// Each element can refer only to what earlier elements created.
#include <cstdarg>
#include <string_view>

#include "kit/SOCmnException.h"
#include "kit/SOCmnTrace.h"
#include "kit/SODaSEntry.h"
#include "kit/SODaSNameSpaceRoot.h"
#include "srv/app/CServerApp.h"
#include "srv/app/CXmlConfigFile.h"
#include "srv/app/CXmlConfigValue.h"
#include "srv/app/TraceSettings.h"
#include "srv/link/CComUnit.h"
#include "srv/link/CComUnitPair.h"
#include "srv/link/UnitManager.h"
#include "srv/opc/CAliasInput.h"
#include "srv/opc/CAliasOutput.h"
#include "srv/opc/CCMDTag.h"
#include "srv/opc/CNode.h"
#include "srv/opc/CTag.h"

namespace {

// Trace id for most of this file's configuration lines; the communication unit's lines use that
// unit's own trace id instead.
constexpr const char* kCfgId = "CLV_CFG";

// Names match whole and without regard to case, so "Name", "NAME" and "name" all select the name
// attribute.
bool attrIs(const char* attributeName, std::string_view wanted) {
    return equalsNoCaseName(attributeName, wanted);
}

template <class Visit>
void forEach(const char** attributes, Visit&& visit) {
    // Attributes arrive as alternating name and value pointers ending at a null name; a null array
    // visits nothing. They come in document order, so a repeated attribute reaches its setter
    // twice and the later value stays.
    for (const char** a = attributes; a && a[0]; a += 2)
        visit(a[0], a[1]);
}

// Only the first attribute of that name counts here. forEach still applies every one, so with two
// name attributes on a device the presence check uses the first while the node keeps the last.
const char* valueOf(const char** attributes, std::string_view wanted) {
    for (const char** a = attributes; a && a[0]; a += 2)
        if (attrIs(a[0], wanted))
            return a[1];
    return nullptr;
}

// An information line of the configuration group.
__attribute__((format(printf, 2, 3))) void info(const char* id, const char* format, ...) {
    // With no trace instance the line is dropped before va_start, so no va_list is ever left open.
    SOCmnTrace* trace = SOCmnTrace::getInstance();
    if (!trace)
        return;
    va_list args;
    va_start(args, format);
    trace->vtrace(SOCmnTrace::kLevelInfo, kTraceGroupCfg, id, format, args);
    va_end(args);
}

SOCmnPointer<SODaSNameSpaceRoot> namespaceRoot() {
    SOCmnPointer<SODaSEntry> da = getSODaSEntry();
    // Name space root 0 of the DA entry; an absent entry gives an empty pointer that callers test
    // before use.
    return da ? da->getNameSpaceRoot(0) : SOCmnPointer<SODaSNameSpaceRoot>();
}

// The datapoint types that are units of a controller.
bool isUnitType(std::string_view type) {
    // Whole-string comparison with case: "network controller" is not a unit type and is handled as
    // a plain tag.
    return type == "Network controller" || type == "Audio expander" || type == "Cobranet expander" ||
           type == "Fiber interface" || type == "Call station" || type == "Multichannel interface" ||
           type == "Power amplifier";
}

// Stands on the element stack for an element that was refused, so that what it holds is dropped
// with it instead of landing in the enclosing container.
class RefusedContainer : public SOCmnObject {
protected:
    // The destructor is protected, so the object cannot be deleted directly; it goes when the last
    // pointer that holds it releases it.
    ~RefusedContainer() override = default;
};

} // namespace

// ---- communicationunit ----------------------------------------------------------------------

void CXmlConfigFile::startCommunicationUnit(const char** attributes) {
    CServerApp* app = CServerApp::getInstance();
    // With no application nothing is created or pushed, so this element's children see the
    // enclosing container.
    if (!app)
        return;
    const char* name = valueOf(attributes, "name");
    // A missing name becomes the empty name, which is still checked for duplicates and registered.
    const SOCmnString unitName(name ? name : "");
    if (app->findComUnit(unitName)) {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, kCfgId,
                 "communicationunit '%s': a communication unit of that name exists already; refused",
                 unitName.c_str());
        // The temporary pointer holds the placeholder only until pushContainer takes its own
        // reference; after that the element stack is its sole holder, and it goes when this
        // element ends.
        pushContainer(SOCmnPointer<SOCmnObject>(kitNew<RefusedContainer>()).get());
        return;
    }
    SOCmnPointer<CComUnit> unit(kitNew<CComUnit>(unitName));
    // The trace id is copied once so that every traced attribute line carries the same id.
    const std::string traceId = unit->getObjTraceId().str();
    forEach(attributes, [&](const char* attr, const char* value) {
        if (attrIs(attr, "name")) {
            info(traceId.c_str(), "Created new communication unit: %s", value);
        } else if (attrIs(attr, "ipaddress")) {
            unit->setIpAddress(value);
            info(traceId.c_str(), "\t\t IP: %s", value);
        } else if (attrIs(attr, "ipport")) {
            // Starts from the unit's current port, so a refused value keeps it. The info line
            // below still traces the raw text, whether or not it was taken.
            std::uint16_t port = unit->getPort();
            if (readIpPort(value, port))
                unit->setPort(port);
            info(traceId.c_str(), "\t\t port: %s", value);
        } else if (attrIs(attr, "username")) {
            unit->setUserName(value);
            info(traceId.c_str(), "\t\t username: %s", value);
        } else if (attrIs(attr, "password")) {
            // Kept by the connection only; never traced.
            unit->setPassword(value);
        } else if (attrIs(attr, "backupsyc")) {
            unit->setBackup(parseBoolAttribute(value));
            // Traces the parsed flag rather than the raw text, so any spelling of the value shows
            // as 0 or 1.
            kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupCfg, traceId.c_str(), "\t\t backupSYC: %d",
                     unit->isBackup());
        }
    });
    // The Device is registered under the same name as the connection; deviceNamed and
    // deviceServedBy later find it by that name.
    addDevice(unitName);
    app->addComUnit(unit.get());
    // The connection becomes the container for nested elements. A device nested here sees neither
    // a root nor a node, so startDevice ignores it.
    pushContainer(unit.get());
}

// ---- device -----------------------------------------------------------------------------------

void CXmlConfigFile::startDevice(const char** attributes) {
    CServerApp* app = CServerApp::getInstance();
    const char* name = valueOf(attributes, "name");
    // Only a missing name attribute stops here; an empty name passes and may then meet the
    // duplicate checks.
    if (!app || !name)
        return;
    SOCmnObject* container = getContainer();
    auto* root = dynamic_cast<SODaSNameSpaceRoot*>(container);
    auto* parentNode = dynamic_cast<CNode*>(container);
    // A device is accepted only directly under the address-space root or under another device
    // node. Elsewhere, such as under a refused placeholder, nothing is pushed.
    if (!root && !parentNode)
        return;

    SOCmnPointer<CNode> node(kitNew<CNode>());
    SOCmnPointer<CComUnitPair> pair(kitNew<CComUnitPair>());
    SOCmnString mainName;
    SOCmnString backupName;
    forEach(attributes, [&](const char* attr, const char* value) {
        if (attrIs(attr, "name")) {
            info(kCfgId, "Created new device node: %s", value);
            node->setName(value);
            // The pair is linked to the node as soon as it is named; refuse() undoes this link.
            pair->setNode(node.get());
        } else if (attrIs(attr, "communicationunitname")) {
            mainName = value;
        } else if (attrIs(attr, "redundantunitname")) {
            backupName = value;
        }
    });
    // This is the name the node ended with, which comes from the last name attribute.
    const SOCmnString deviceName = node->SOCmnElement::getName();
    const auto refuse = [&] {
        // The pair is unlinked from the node before either pointer is released. The pushed
        // placeholder then swallows the device's datapoints and aliases.
        pair->setNode(nullptr);
        pushContainer(SOCmnPointer<SOCmnObject>(kitNew<RefusedContainer>()).get());
    };
    // A pair of one unit twice would hold a single controller as its own backup.
    if (!mainName.isEmpty() && mainName == backupName) {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, kCfgId,
                 "device '%s': communication unit '%s' is named as both its main and its redundant unit; "
                 "refused with its datapoints",
                 deviceName.c_str(), mainName.c_str());
        refuse();
        return;
    }
    // A communication unit serves one device: a second device would take over its connection and
    // its Device, and the first device's tags would never update again.
    for (const SOCmnString* unitName : {&mainName, &backupName}) {
        // deviceServedBy returns empty for an empty name, so an absent main or backup unit is
        // skipped.
        const SOCmnString owner = deviceServedBy(*unitName);
        if (owner.isEmpty())
            continue;
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, kCfgId,
                 "device '%s': communication unit '%s' serves device '%s' already; refused with its "
                 "datapoints",
                 deviceName.c_str(), unitName->c_str(), owner.c_str());
        refuse();
        return;
    }
    SOCmnElement* parent = root ? static_cast<SOCmnElement*>(root) : parentNode;
    // findUnitPair is checked first, so addBranch is not tried when a pair of that name exists. A
    // failed addBranch means the parent holds that name already.
    if (app->findUnitPair(deviceName) || !parent->addBranch(node.get())) {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, kCfgId,
                 "device '%s': a device or item of that name exists already; refused with its datapoints",
                 deviceName.c_str());
        refuse();
        return;
    }
    // Runs only after addBranch, so it can tell which of the node's standard tags did not land
    // under it.
    traceChildrenLeftOut(node.get());
    // A backup is recorded on the pair only together with a main unit. A backup without a main is
    // linked only through its Device in linkDevices.
    if (!mainName.isEmpty()) {
        pair->setMainUnit(mainName);
        if (!backupName.isEmpty())
            pair->setBackupUnit(backupName);
    }
    app->addUnitPair(pair.get());
    pushContainer(node.get());
    // Runs after the pair is registered and the node is pushed, so later datapoints find the
    // Devices linked to this node.
    linkDevices(node.get(), mainName, backupName);
}

// ---- datapoint --------------------------------------------------------------------------------

void CXmlConfigFile::startDatapoint(const char** attributes) {
    const char* typeText = valueOf(attributes, "datapointtypeid");
    // A datapoint without a type attribute is ignored entirely; no tag is made and no trace line
    // is written.
    if (!typeText || !CServerApp::getInstance())
        return;
    const std::string_view type(typeText);
    const char* nameText = valueOf(attributes, "name");
    const SOCmnString name(nameText ? nameText : "");

    if (type == "Call") {
        kitTrace(SOCmnTrace::kLevelWarning, kTraceGroupMsc, "CLV_MISC",
                 "Possibility to add tags to NC nodes removed for call items !");
        return;
    }
    // These types create no tag; they only give the state target's standard tag a name. Example:
    // type "Fault" with name "F1" sets the Fault tag name to "F1" and returns. With no state
    // target the element is silently dropped.
    const struct {
        std::string_view type;
        CXmlConfigTagName tag;
    } renames[] = {{"Fault", CXmlConfigTagName::Fault},
                   {"Emergency", CXmlConfigTagName::Emergency},
                   {"NC Error", CXmlConfigTagName::State},
                   {"Error", CXmlConfigTagName::Error},
                   {"Calvora", CXmlConfigTagName::System}};
    for (const auto& r : renames) {
        if (type == r.type) {
            if (m_stateTarget)
                m_stateTarget->setTagName(r.tag, name);
            return;
        }
    }

    SOCmnObject* container = getContainer();
    auto* node = dynamic_cast<CNode*>(container);
    auto* root = dynamic_cast<SODaSNameSpaceRoot*>(container);
    const bool unit = isUnitType(type);
    // Unit types are checked before any tag exists, so a refused unit datapoint leaves nothing
    // behind.
    if (unit && !checkUnitDatapoint(node, name, typeText))
        return;
    // A type that is neither a unit type nor known still yields a tag; it is only warned about.
    if (!unit && CAliasTag::datapointTypeOf(typeText) == 0)
        kitTrace(SOCmnTrace::kLevelWarning, kTraceGroupCfg, kCfgId,
                 "datapoint '%s': '%s' is no datapoint type; the tag gets none", name.c_str(), typeText);

    SOCmnPointer<CTag> tag(kitNew<CTag>());
    // Collected only for addUnits; for other types these attributes are read and then dropped.
    UnitSettings settings;
    forEach(attributes, [&](const char* attr, const char* value) {
        if (attrIs(attr, "name")) {
            tag->setName(value);
            info(kCfgId, "Created new datapoint item: %s", value);
        } else if (attrIs(attr, "datapointtypeid")) {
            tag->setDatapointType(value);
            info(kCfgId, "\t\t type: %s", value);
        } else if (attrIs(attr, "zoneunits")) {
            tag->m_zoneUnits = value;
        } else if (attrIs(attr, "resetprimarycontroloutput")) {
            settings.resetControlOutput = value;
        } else if (attrIs(attr, "resetprimaryaudioinput")) {
            settings.audioInput = value;
        } else if (attrIs(attr, "resetprimarycontroloutputstate")) {
            settings.resetControlOutputState = value;
        }
    });

    // A device node is preferred to the root. Under any other container, the tag is released when
    // this function returns.
    SOCmnElement* parent = node ? static_cast<SOCmnElement*>(node) : root;
    if (!parent)
        return; // not in the address space: the tag goes with this element
    // The parent's name is a copy taken under its lock: only made when the line is written.
    if (SOCmnTrace* trace = SOCmnTrace::getInstance();
        trace && trace->isEnabled(SOCmnTrace::kLevelInfo, kTraceGroupCfg))
        info(kCfgId, "\t\t added to: %s", parent->getName().c_str());
    // addLeaf refuses a name the parent holds already; the tag is then released together with its
    // pointer.
    if (!parent->addLeaf(tag.get())) {
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, kCfgId,
                 "datapoint '%s': %s holds an item of that name already; refused", name.c_str(),
                 parent->getName().c_str());
        return;
    }
    // Properties are set up only once the tag has its parent.
    tag->initProperties();
    if (unit)
        addUnits(node, name, typeText, settings);
}

// ---- aliases ----------------------------------------------------------------------------------

void CXmlConfigFile::startInputAlias(const char** attributes) {
    CAliasInput* alias = nullptr;
    try {
        // Plain new with bad_alloc caught: allocation failure skips this alias without throwing
        // out of the parser callback.
        alias = new CAliasInput();
    } catch (const std::bad_alloc&) {
        return; // an alias that cannot be made is skipped
    }
    // The alias is held only by this pointer and, if accepted, by its node. Outside a device node
    // it is released on return, and it is never pushed as a container.
    SOCmnPointer<CAliasInput> held(alias);
    applyAlias(*alias, attributes, false);
    if (auto* node = dynamic_cast<CNode*>(getContainer())) {
        node->addInputAlias(alias);
        info(kCfgId, "\t\t added to: %s", node->SOCmnElement::getName().c_str());
    }
}

void CXmlConfigFile::startOutputAlias(const char** attributes) {
    CAliasOutput* alias = nullptr;
    try {
        alias = new CAliasOutput();
    } catch (const std::bad_alloc&) {
        return;
    }
    SOCmnPointer<CAliasOutput> held(alias);
    applyAlias(*alias, attributes, true);
    if (auto* node = dynamic_cast<CNode*>(getContainer())) {
        node->addOutputAlias(alias);
        info(kCfgId, "\t\t added to: %s", node->SOCmnElement::getName().c_str());
    }
}

// Output aliases pass through this same CAliasInput reference, which means CAliasOutput derives
// from CAliasInput.
void CXmlConfigFile::applyAlias(CAliasInput& alias, const char** attributes, bool output) {
    forEach(attributes, [&](const char* attr, const char* value) {
        if (attrIs(attr, "name")) {
            alias.setName(value);
            if (output)
                info(kCfgId, "Created new alias output item: %s", value);
            else
                info(kCfgId, "Created new alias input item: %s", value);
        } else if (attrIs(attr, "aliasid")) {
            alias.setAliasId(value);
            info(kCfgId, "\t\t ID: %s", value);
        } else if (output && attrIs(attr, "visible")) {
            // Exact, case-sensitive "true" gives 1; any other text, including "True", gives 0.
            alias.setVisible(std::string_view(value) == "true" ? 1 : 0);
        } else if (attrIs(attr, "backupname")) {
            alias.setBackupName(value);
            info(kCfgId, "\t\t Backup name: %s", value);
        } else if (attrIs(attr, "unit")) {
            alias.setUnitName(value);
            info(kCfgId, "\t\t Unit name: %s", value);
        }
    });
}

// ---- addressspace -----------------------------------------------------------------------------

void CXmlConfigFile::startAddressSpace(const char**) {
    SOCmnPointer<SODaSNameSpaceRoot> root = namespaceRoot();
    if (!root)
        return;
    // The first pass normally made the command tag already.
    if (!root->findLeaf(CCMDTag::kName)) {
        SOCmnPointer<CCMDTag> cmd(kitNew<CCMDTag>());
        cmd->setName(CCMDTag::kName);
        root->addLeaf(cmd.get());
        info(kCfgId, "%s", "Created new command item: CMD");
    }
    // The root is pushed even when the command tag already existed, so every element inside the
    // address space sees the root as its container.
    pushContainer(root.get());
}

void CXmlConfigFile::endAddressSpace() {
    if (!m_stateTarget)
        return;
    // cv stays 0 if getStateCell fills nothing; column 0 of the result type is the only cell that
    // row keeps.
    std::uint32_t cv = 0;
    SOCmnString stateId;
    m_stateTarget->getStateCell(kResultTypeIndex, 0, cv, stateId);
    if (SOCmnPointer<SODaSNameSpaceRoot> root = namespaceRoot())
        CCMDTag::setValueFromResult(*root, cv);
}

// ---- the unit model -------------------------------------------------------------------------

namespace {
UnitManager* unitManager() {
    CServerApp* app = CServerApp::getInstance();
    return app ? app->getUnitManager() : nullptr;
}

SOCmnPointer<Device> deviceNamed(const SOCmnString& name) {
    UnitManager* manager = unitManager();
    // An empty name never reaches the manager's lookup; it yields an empty pointer.
    return manager && !name.isEmpty() ? manager->get(name) : SOCmnPointer<Device>();
}
} // namespace

void CXmlConfigFile::addDevice(const SOCmnString& name) {
    // With no unit manager no Device is made, and later lookups of this name find nothing.
    if (UnitManager* manager = unitManager()) {
        SOCmnPointer<Device> device(kitNew<Device>(name));
        manager->add(device.get());
    }
}

SOCmnString CXmlConfigFile::deviceServedBy(const SOCmnString& unitName) {
    if (unitName.isEmpty())
        return SOCmnString();
    CServerApp* app = CServerApp::getInstance();
    // A connection already paired answers first. Otherwise the Device's node decides, which
    // catches a unit used only as a backup.
    if (SOCmnPointer<CComUnit> unit = app ? app->findComUnit(unitName) : SOCmnPointer<CComUnit>())
        if (CComUnitPair* pair = unit->getPair())
            return pair->getName();
    // A backup named without a main controller links only its Device.
    if (SOCmnPointer<Device> device = deviceNamed(unitName))
        if (CNode* node = device->getNode())
            return node->SOCmnElement::getName();
    return SOCmnString();
}

void CXmlConfigFile::traceChildrenLeftOut(CNode* node) {
    const struct {
        const char* kind;
        SOCmnPointer<CTag> tag;
    } children[] = {{"Fault", node->getFaultTag()},
                    {"Emergency", node->getEmergencyTag()},
                    {"NC Error", node->getStateTag()}};
    for (const auto& child : children) {
        // Null tags and tags already under this node are skipped; only tags that exist but stand
        // elsewhere are reported.
        if (!child.tag || child.tag->getParentBranch().get() == node)
            continue;
        kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, kCfgId,
                 "device '%s': its %s tag '%s' is left out: the device holds an item of that name already",
                 node->SOCmnElement::getName().c_str(), child.kind, child.tag->getName().c_str());
    }
}

void CXmlConfigFile::linkDevices(CNode* node, const SOCmnString& mainName, const SOCmnString& backupName) {
    // An empty or unknown main name gives no Device. The backup is still linked to the node below.
    SOCmnPointer<Device> mainDevice = deviceNamed(mainName);
    if (mainDevice)
        mainDevice->setNode(node);
    if (backupName.isEmpty())
        return;
    // Each Device records the other as its partner; the backup's partner name may be empty when
    // the device has no main unit.
    if (mainDevice)
        mainDevice->setPartnerName(backupName);
    if (SOCmnPointer<Device> backupDevice = deviceNamed(backupName)) {
        backupDevice->setPartnerName(mainName);
        backupDevice->setNode(node);
    }
}

bool CXmlConfigFile::checkUnitDatapoint(CNode* node, const SOCmnString& name, const char* type) {
    const char* reason = nullptr;
    SOCmnString mainName;
    if (node)
        node->getMainComUnitName(mainName);
    // The first failing condition becomes the reason: no node, then no name, then no Device for
    // the node's main unit name.
    if (!node)
        reason = "it does not stand in a device";
    else if (name.isEmpty())
        reason = "it has no name";
    else if (!deviceNamed(mainName))
        reason = "its device has no network controller";
    if (!reason)
        return true;
    kitTrace(SOCmnTrace::kLevelError, kTraceGroupCfg, kCfgId, "datapoint '%s' of type '%s' refused: %s",
             name.c_str(), type, reason);
    return false;
}

void CXmlConfigFile::addUnits(CNode* node, const SOCmnString& name, const char* type,
                              const UnitSettings& settings) {
    SOCmnString mainName;
    SOCmnString backupName;
    node->getMainComUnitName(mainName);
    node->getBackupComUnitName(backupName);
    SOCmnPointer<Device> mainDevice = deviceNamed(mainName);
    SOCmnPointer<Device> backupDevice = deviceNamed(backupName);
    // Without a main Device no Unit is attached. Both Unit objects are still made, and the backup
    // one is simply released when no backup Device exists.
    if (!mainDevice)
        return;

    SOCmnPointer<Unit> mainUnit(kitNew<Unit>(name));
    SOCmnPointer<Unit> backupUnit(kitNew<Unit>(name));
    mainUnit->setUnitType(type);
    backupUnit->setUnitType(type);
    mainDevice->add(mainUnit.get());
    if (backupDevice)
        backupDevice->add(backupUnit.get());

    const std::string_view typeName(type);
    // Example: a network controller with resetprimarycontroloutput "X" gives both Units "X" and
    // the configured state. An empty output leaves both unchanged, whatever the state attribute
    // says.
    if (typeName == "Network controller") {
        if (!settings.resetControlOutput.isEmpty()) {
            mainUnit->setResetControlOutput(settings.resetControlOutput);
            mainUnit->setResetControlOutputState(settings.resetControlOutputState);
            if (backupDevice) {
                backupUnit->setResetControlOutput(settings.resetControlOutput);
                backupUnit->setResetControlOutputState(settings.resetControlOutputState);
            }
        }
        // A backup controller resets its main controller through the output that the backup's
        // Device names.
        CServerApp* app = CServerApp::getInstance();
        // The connection is looked up by the datapoint's name, not by the device's name, so it
        // matches only when the two names agree.
        SOCmnPointer<CComUnit> connection = app ? app->findComUnit(name) : SOCmnPointer<CComUnit>();
        if (connection && connection->isBackup() && backupDevice)
            connection->setResetControlOutputName(backupDevice->getResetControlOutput());
    } else if (typeName == "Cobranet expander" && !settings.audioInput.isEmpty()) {
        mainUnit->setAudioInput(settings.audioInput);
        if (backupDevice)
            backupUnit->setAudioInput(settings.audioInput);
    }

    // update runs only after every setting, so each Unit applies its final configuration once.
    mainUnit->update();
    if (backupDevice)
        backupUnit->update();
}
