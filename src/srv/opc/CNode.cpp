/*
 * Builds a device node and answers its simple lookups. The constructor adds the constant HIERARCHY
 * property and then the three fixed children, each through makeChild, named by the OPC manager
 * when one exists. The pair accessors read the atomic pair link and fall back to null or an empty
 * name. The alias lists are handed out as copies, so callers iterate without touching the node's
 * lists.
 */
#include "srv/opc/CNode.h"

#include "kit/SOCmnException.h"
#include "kit/SODaSProperty.h"
#include "runtime/NameList.h"
#include "srv/app/NamedId.h"
#include "srv/link/CComUnitPair.h"
#include "srv/opc/CAliasInput.h"
#include "srv/opc/CAliasOutput.h"
#include "srv/opc/CTag.h"
#include "srv/opc/OpcManager.h"
#include "srv/opc/OpcTrace.h"

namespace {
// Without an OPC manager instance the fixed English name passed as fallback is used.
SOCmnString childName(CXmlConfigTagName which, const char* fallback) {
    OpcManager* opc = OpcManager::getInstance();
    return opc ? opc->tagName(which) : SOCmnString(fallback);
}
} // namespace

CNode::CNode() {
    const SOCmnString hierarchy = namedId(nid::Hierarchy).getName();
    if (SOCmnPointer<SODaSProperty> p = addProperty(kHierarchyPropertyId, hierarchy)) {
        p->setDescription(hierarchy);
        p->setConstantValue(platform::Variant::fromI4(0));
    }

    m_faultTag = makeChild(childName(CXmlConfigTagName::Fault, "Fault"), "Fault");
    m_emergencyTag = makeChild(childName(CXmlConfigTagName::Emergency, "Emergency"), "Emergency");
    // The State tag's datapoint type is the type named "NC Error", not "State".
    m_stateTag = makeChild(childName(CXmlConfigTagName::State, "State"), "NC Error");
}

SOCmnPointer<CTag> CNode::makeChild(const SOCmnString& name, const char* typeName) {
    SOCmnPointer<CTag> tag(kitNew<CTag>());
    tag->setName(name);
    tag->setDatapointType(typeName);
    // The tag is placed under the node before its properties are set up. The datapoint-type
    // property then carries the number that setDatapointType derived from the type name.
    addLeaf(tag.get());
    tag->initProperties();
    if (SOCmnPointer<SODaSProperty> p =
            tag->addProperty(kDatapointTypePropertyId, namedId(nid::DatapointType).getName()))
        p->setConstantValue(platform::Variant::fromUI4(tag->getDatapointType()));
    return tag;
}

CNode::~CNode() {
    if (opctrace::enabled(opctrace::kInfo, opctrace::kGroupMsc))
        kitTrace(opctrace::kInfo, opctrace::kGroupMsc, "CNode", "CNode::~CNode");
    // The aliases and the fixed children are released explicitly; each list entry and pointer
    // drops the reference the node held.
    m_inputAliases.removeAll();
    m_outputAliases.removeAll();
    m_faultTag.reset();
    m_emergencyTag.reset();
    m_stateTag.reset();
}

// ---- pair and units -----------------------------------------------------------------------------

CComUnit* CNode::getActiveComUnit() const {
    CComUnitPair* pair = getComUnitPair();
    return pair ? pair->getActiveUnit() : nullptr;
}

void CNode::getMainComUnitName(SOCmnString& name) const {
    CComUnitPair* pair = getComUnitPair();
    CComUnit* unit = pair ? pair->getMainUnit() : nullptr;
    // The out-parameter is always overwritten, so a missing pair or controller yields an empty
    // name rather than a stale one.
    name = unit ? unit->getName() : SOCmnString();
}

void CNode::getBackupComUnitName(SOCmnString& name) const {
    CComUnitPair* pair = getComUnitPair();
    CComUnit* unit = pair ? pair->getBackupUnit() : nullptr;
    name = unit ? unit->getName() : SOCmnString();
}

void CNode::getActiveComUnitName(SOCmnString& name) const {
    CComUnit* unit = getActiveComUnit();
    name = unit ? unit->getName() : SOCmnString();
}

// ---- aliases ------------------------------------------------------------------------------------

bool CNode::addInputAlias(CAliasInput* alias) {
    if (!alias)
        return false;
    // addRefed gives the node its own reference; the caller's reference stays the caller's.
    m_inputAliases.add(SOCmnPointer<CAliasInput>::addRefed(alias));
    return true;
}

bool CNode::addOutputAlias(CAliasOutput* alias) {
    if (!alias)
        return false;
    m_outputAliases.add(SOCmnPointer<CAliasOutput>::addRefed(alias));
    return true;
}

CNode::InputAliasList CNode::getInputAliases() const {
    return m_inputAliases.snapshot();
}

CNode::OutputAliasList CNode::getOutputAliases() const {
    return m_outputAliases.snapshot();
}

// ---- child lookups ------------------------------------------------------------------------------

SOCmnPointer<CTag> CNode::findChildTag(std::string_view name) const {
    SOCmnPointer<SOCmnElement> leaf = findLeaf(name);
    // A leaf that is not a CTag gives null. addRefed keeps the tag alive after leaf's reference is
    // dropped on return.
    return SOCmnPointer<CTag>::addRefed(dynamic_cast<CTag*>(leaf.get()));
}

void CNode::getBgmChannelNames(std::vector<SOCmnString>* names) const {
    if (!names)
        return;
    // The loop walks a copy of the kit's leaf list. The qualified getName takes the element's own
    // name, not any override in CTag.
    for (const SOCmnPointer<SOCmnElement>& leaf : getLeafList().snapshot()) {
        auto* tag = dynamic_cast<CTag*>(leaf.get());
        if (tag && tag->getDatapointType() == CAliasTag::kTypeBgmChannel)
            names->push_back(tag->SOCmnElement::getName());
    }
}
