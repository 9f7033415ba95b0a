/*
 * Implements the DA server object's start-up waits and property lookups. Both wait hooks pass the
 * OPC manager's event, or null when there is no manager, to waitForStartupEvent, which CServerAE
 * shares. Property names resolve first through the kit, then through the server's named
 * identifiers.
 */
#include "srv/opc/CServerDA.h"

#include "srv/app/NamedId.h"
#include "srv/opc/OpcManager.h"
#include "srv/opc/OpcTrace.h"

HRESULT waitForStartupEvent(platform::Event* event, const char* traceId) {
    kitTrace(opctrace::kInfo, opctrace::kGroupSnd, traceId, "1: first");
    // A null event and a failed wait both end in S_FALSE; the wait has no timeout.
    if (event && event->wait(platform::kInfinite)) {
        kitTrace(opctrace::kInfo, opctrace::kGroupSnd, traceId, "2: OK");
        return S_OK;
    }
    kitTrace(opctrace::kInfo, opctrace::kGroupSnd, traceId, "3: failed");
    return S_FALSE;
}

HRESULT CServerDA::waitForNameSpaceStartup() {
    OpcManager* opc = OpcManager::getInstance();
    return waitForStartupEvent(opc ? &opc->m_nameSpaceEvent : nullptr, "CServerDA::waitForNameSpaceStartup");
}

HRESULT CServerDA::waitForIOStartup() {
    OpcManager* opc = OpcManager::getInstance();
    return waitForStartupEvent(opc ? &opc->m_ioEvent : nullptr, "CServerDA::waitForIOStartup");
}

std::uint32_t CServerDA::getPropertyIDByName(const SOCmnString& name) {
    // A name the kit knows wins; 0 from the kit means unknown, and 0 is returned when no named
    // identifier matches either.
    if (const std::uint32_t id = SODaSServer::getPropertyIDByName(name))
        return id;
    static constexpr std::uint32_t kNamed[] = {
        nid::Hierarchy,  nid::Cmd,          nid::Routing,      nid::Priority,         nid::Partial,
        nid::StartChime, nid::EndChime,     nid::LiveSpeech,   nid::AudioInput,       nid::Messages,
        nid::Repeat,     nid::CallId,       nid::CallItemId,   nid::BgmChannel,       nid::EventId,
        nid::EventState, nid::AddTimestamp, nid::AckTimestamp, nid::ResolveTimestamp, nid::ResetTimestamp};
    for (std::uint32_t id : kNamed)
        if (namedId(id).getName() == name)
            return id;
    return 0;
}

HRESULT CServerDA::getPropertyItemID(SODaSItemTag* item, std::uint32_t propertyId, SOCmnString& itemId) {
    const HRESULT hr = SODaSServer::getPropertyItemID(item, propertyId, itemId);
    if (FAILED(hr))
        return hr;
    // The kit's id stays unless the item holds the property as an object whose own item id is
    // non-empty.
    if (SOCmnPointer<SODaSProperty> property = item->getProperty(propertyId)) {
        const SOCmnString own = property->getItemID();
        if (!own.isEmpty())
            itemId = own;
    }
    return hr;
}
