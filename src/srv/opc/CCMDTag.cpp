#include "srv/opc/CCMDTag.h"

#include "kit/SODaSRequest.h"
#include "srv/opc/OpcManager.h"
#include "srv/opc/OpcTrace.h"

namespace {
// Every AE server object carries all of these type bits.
constexpr std::uint32_t kAeServerTypeBits = 0x80004500;
} // namespace

CCMDTag::CCMDTag() {
    setUserData(kKindCommandTag);
    setIOMode(kIOModeQueue); // flag bit 7 cleared
    setAccessRights(kAccessReadWrite);
    setNativeDatatype(VT_BSTR);
}

CCMDTag::~CCMDTag() {
    kitTrace(opctrace::kInfo, opctrace::kGroupMsc, "CCMDTag", "CCMDTag::~CCMDTag");
}

void CCMDTag::setValueFromResult(SOCmnElement& root, std::uint32_t resultValue) {
    SOCmnPointer<SOCmnElement> leaf = root.findLeaf(kName);
    if (auto* tag = dynamic_cast<CCMDTag*>(leaf.get())) {
        const SOCmnString text = SOCmnString::sprintf("%d", static_cast<int>(resultValue));
        tag->getCache()->set(platform::Variant::fromBstr(text.str()), OPC_QUALITY_GOOD);
    }
}

bool CCMDTag::isBrowsable(SOCmnObject* server) {
    return !(server && (server->getObjectType() & kAeServerTypeBits) == kAeServerTypeBits);
}

void CCMDTag::handleRequest(SODaSRequest* request) {
    if (!request)
        return;
    if (request->getOperation() == SODaSRequest::kOperationRead) {
        getCache()->set(platform::Variant::fromBstr(SOCmnString::sprintf("%d", 0).str()), OPC_QUALITY_GOOD);
        kitTrace(opctrace::kDebug, opctrace::kGroupSnd, "CCMDTag", "handleRequest: got READ command: [%s]",
                 request->getItemID().c_str());
        request->complete(S_OK);
        return;
    }
    kitTrace(opctrace::kDebug, opctrace::kGroupSnd, "CCMDTag", "handleRequest: got WRITE command: [%s]",
             request->getItemID().c_str());
    HRESULT result;
    const platform::Variant& value = request->getWriteValue();
    if (value.vt() != VT_BSTR) {
        result = OPC_E_BADTYPE;
    } else if (!platform::isValidUtf8(value.bstr())) {
        kitTrace(opctrace::kError, opctrace::kGroupMsc, "CCMDTag", "handleRequest: parsing command failed");
        result = E_FAIL;
    } else {
        // No command is carried out yet: the text is refused as one the command parser cannot
        // read would be, rather than being reported as done.
        result = E_FAIL;
    }
    request->complete(result);
}

// Reads and writes alike go to the OPC manager's request queue and wake its ioThread.
SODaSRequestQueue* CCMDTag::getReadQueue() {
    return OpcManager::instanceRequestQueue();
}
SODaSRequestQueue* CCMDTag::getWriteQueue() {
    return OpcManager::instanceRequestQueue();
}
platform::Event* CCMDTag::getReadEvent() {
    return OpcManager::instanceRequestEvent();
}
platform::Event* CCMDTag::getWriteEvent() {
    return OpcManager::instanceRequestEvent();
}
