#include "srv/app/CXmlConfigFilePeek.h"

#include <string_view>

#include "kit/SOCmnException.h"
#include "kit/SODaSEntry.h"
#include "srv/opc/CCMDTag.h"
#include "srv/opc/OpcTrace.h"

CXmlConfigFilePeek::CXmlConfigFilePeek(std::string fileName, CXmlConfigStateTarget* stateTarget)
    : CXmlConfigFile(std::move(fileName), nullptr, stateTarget) {}

void CXmlConfigFilePeek::handleStartElement(const char* name, const char** attributes) {
    switch (elementOf(name)) {
    case CXmlConfigElement::Configuration30:
        setVersion30();
        break;
    case CXmlConfigElement::DatapointType:
        handleDatapointTypeElement(attributes);
        break;
    case CXmlConfigElement::Cv:
        // The additional-attributes flags are the full pass's.
        handleCvElement(attributes, false);
        break;
    case CXmlConfigElement::AddressSpace:
        startAddressSpace(attributes);
        handleAddressSpaceAttributes(attributes);
        // Its content (the communication units, devices, datapoints and aliases, nearly all of a
        // large file) is the full pass's: here it is only checked, not read.
        skipContentOfCurrentElement();
        break;
    default:
        break;
    }
    finishStartElement(name);
}

bool CXmlConfigFilePeek::reportsInSkippedContent(const char* name) {
    // Asked for every element of the address space: the length of the local name rules out the
    // datapoints, devices, units and aliases before any comparison.
    std::string_view local(name ? name : "");
    const auto bar = local.rfind(kNamespaceSeparator);
    if (bar != std::string_view::npos)
        local.remove_prefix(bar + 1);
    switch (local.size()) {
    case 2:  // cv
    case 12: // addressspace
    case 13: // datapointtype
    case 15: // configuration30
        break;
    default:
        return false;
    }
    switch (elementOf(name)) {
    case CXmlConfigElement::Configuration30:
    case CXmlConfigElement::DatapointType:
    case CXmlConfigElement::Cv:
    case CXmlConfigElement::AddressSpace:
        return true;
    default:
        return false;
    }
}

void CXmlConfigFilePeek::startAddressSpace(const char**) {
    SOCmnPointer<SODaSEntry> da = getSODaSEntry();
    SOCmnPointer<SODaSNameSpaceRoot> root = da ? da->getNameSpaceRoot(0) : SOCmnPointer<SODaSNameSpaceRoot>();
    if (!root)
        return;
    // A file with several addressspace elements still gets one command tag.
    if (!root->findLeaf(CCMDTag::kName)) {
        SOCmnPointer<CCMDTag> cmd(kitNew<CCMDTag>());
        cmd->setName(CCMDTag::kName);
        root->addLeaf(cmd.get());
        kitTrace(opctrace::kDebug, opctrace::kGroupCfg, "CLV_CFG", "Created new command item: CMD");
    }
    pushContainer(root.get());
}

void CXmlConfigFilePeek::endAddressSpace() {
    if (!m_stateTarget)
        return;
    std::uint32_t cv = 0;
    SOCmnString stateId;
    m_stateTarget->getStateCell(kResultTypeIndex, 0, cv, stateId);
    SOCmnPointer<SODaSEntry> da = getSODaSEntry();
    if (SOCmnPointer<SODaSNameSpaceRoot> root = da ? da->getNameSpaceRoot(0) : nullptr)
        CCMDTag::setValueFromResult(*root, cv);
}
