#include "srv/core/CXmlConfigFilePeek.h"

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
