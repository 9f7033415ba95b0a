/*
 * Implements the DA and AE client objects on top of binding helpers in an unnamed namespace.
 * create() asks the entry instance whether it takes clients, makes a server object through the DA
 * or AE entry's creator, and binds it: it names the object, places it under the object root,
 * connects its delivery and has the entry count the client, undoing the earlier steps on each
 * failure. Each client keeps its server pointer under a mutex. Every call copies that pointer
 * under the lock and forwards to the server object outside it, answering RPC_E_DISCONNECTED once
 * the pointer is gone. release() empties the pointer and unbinds the object in reverse order, then
 * tells the entry that the client was released.
 */
#include "kit/KitClient.h"

#include <atomic>

#include "kit/SOAsSEntry.h"
#include "kit/SOCmnTrace.h"

namespace {

// Shared by DA and AE clients and never decremented, so a name is not reused after a release.
// Atomic, so clients created at the same time get distinct numbers.
std::atomic<std::uint32_t> g_clientNumber{0};

// Binds a new server object to a client: named, placed in its entry's object root, its delivery
// thread started and counted. Undone again when the kit takes no client.
template <class S>
HRESULT bindServer(SOSrvEntry& entry, SOAsSEntry& as, const SOCmnPointer<S>& server,
                   std::shared_ptr<SOSrvDelivery> delivery) {
    // Pre-increment: the first client of the process is named "Client 1", the next "Client 2",
    // whether DA or AE; a failing bind still uses up its number.
    server->setName(SOCmnString::sprintf("Client %u", ++g_clientNumber));
    // Nothing else has been done yet, so a refused leaf needs no undo.
    if (!entry.getObjectRoot()->addLeaf(server.get()))
        return E_FAIL;
    // The delivery is handed over here. If connecting fails, the leaf is taken out again so the
    // root holds no unconnected object.
    if (!server->connectClient(std::move(delivery))) {
        entry.getObjectRoot()->removeLeaf(server.get());
        return CO_E_SERVER_EXEC_FAILURE;
    }
    // Asked last, so a refusal must undo both earlier steps in reverse order. On any failure here
    // the caller builds no client object, so unbindServer never runs and clientReleased is never
    // called for a count that was not taken.
    if (!as.clientConnected()) {
        server->disconnectClient();
        entry.getObjectRoot()->removeLeaf(server.get());
        return CO_E_SERVER_EXEC_FAILURE;
    }
    // Reached only when all three steps succeeded.
    kitTrace(SOCmnTrace::kLevelInfo, SOCmnTrace::kGroupKitClient, "KitClient", "%s connected",
             server->getName().c_str());
    return S_OK;
}

// Makes a client's server object through the entry's creator (make) and binds it.
template <class S, class E, class Make>
HRESULT createBoundServer(SOCmnPointer<E> (SOAsSEntry::*entryOf)() const, Make make,
                          std::shared_ptr<SOSrvDelivery> delivery, SOCmnPointer<S>& server) {
    // A missing instance and a kit that refuses clients both give CO_E_SERVER_EXEC_FAILURE, before
    // any server object is made.
    SOCmnPointer<SOAsSEntry> as = SOAsSEntry::getInstance();
    if (!as || !as->acceptsClients())
        return CO_E_SERVER_EXEC_FAILURE;
    // entryOf is getDAEntry or getAEEntry, called through the member pointer, so one template
    // serves both kinds of client.
    SOCmnPointer<E> entry = ((*as).*entryOf)();
    auto creator = entry->getCreator();
    // A missing creator and a creator that returns null both end as a null server and so as
    // E_OUTOFMEMORY.
    server = SOCmnPointer<S>(creator ? make(*creator) : nullptr);
    if (!server)
        return E_OUTOFMEMORY;
    // If binding fails, the object stays in the out-parameter; the callers return the HRESULT and
    // drop it with their local pointer.
    return bindServer(*entry, *as, server, std::move(delivery));
}

// Takes the pointer by value, so the reset below drops the reference moved in from the client's
// member.
template <class S>
void unbindServer(SOCmnPointer<S> server) {
    // Null after an earlier release: a second release() or the destructor after release() does
    // nothing, so clientReleased runs once per client.
    if (!server)
        return;
    // Read before disconnecting. The leaf is removed from whichever branch holds it now, with no
    // check that this is still the entry's object root.
    SOCmnPointer<SOCmnElement> parent = server->getParentBranch();
    // Disconnect comes before removing the leaf, the reverse of bindServer's order.
    server->disconnectClient();
    if (parent)
        parent->removeLeaf(server.get());
    // The name is read here, while this function still holds its reference.
    kitTrace(SOCmnTrace::kLevelInfo, SOCmnTrace::kGroupKitClient, "KitClient", "%s released",
             server->getName().c_str());
    // This function's reference is dropped before the entry learns that the client is gone.
    server.reset();
    // If the entry instance no longer exists, no release is counted.
    if (SOCmnPointer<SOAsSEntry> as = SOAsSEntry::getInstance())
        as->clientReleased();
}

} // namespace

// ---- DA ----------------------------------------------------------------------------------------

KitDaClient::KitDaClient(SOCmnPointer<SODaSServer> server) : m_server(std::move(server)) {}

// After an explicit release() this finds a null server and does nothing more.
KitDaClient::~KitDaClient() {
    release();
}

// Cleared first, so a failing create never leaves a previous client in out.
HRESULT KitDaClient::create(std::unique_ptr<KitDaClient>& out, std::shared_ptr<SOSrvDelivery> delivery) {
    out.reset();
    SOCmnPointer<SODaSServer> server;
    // The arguments to createServer are passed as they stand; all binding steps are shared with
    // the AE client.
    HRESULT hr = createBoundServer(
        &SOAsSEntry::getDAEntry, [](SODaSCreator& c) { return c.createServer(false, 0); },
        std::move(delivery), server);
    if (FAILED(hr))
        return hr;
    // The constructor is private, so a client object exists only for a server object that was
    // bound.
    out.reset(new KitDaClient(std::move(server)));
    return S_OK;
}

// The pointer is moved out under the lock and unbound after the lock is released. Disconnecting
// waits for a callback running on another thread. That callback may call this client, and server()
// then takes m_lock, so holding it here could deadlock. Of two concurrent releases, only one gets
// the object.
void KitDaClient::release() {
    SOCmnPointer<SODaSServer> s;
    {
        std::lock_guard<std::mutex> g(m_lock);
        s = std::move(m_server);
    }
    unbindServer(std::move(s));
}

// The answer can change as soon as the lock is released, for example when another thread calls
// release().
bool KitDaClient::isReleased() const {
    std::lock_guard<std::mutex> g(m_lock);
    return !m_server;
}

// Returns a copy taken under the lock, so the caller holds its own reference. A concurrent
// release() then cannot drop the object while a forwarded call is running, and m_lock is not held
// during that call.
SOCmnPointer<SODaSServer> KitDaClient::server() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_server;
}

SOCmnPointer<SODaSServer> KitDaClient::getServerObject() const {
    return server();
}

// Pattern for each forwarding call: take a reference through server(), forward, or answer
// RPC_E_DISCONNECTED after release without touching the output arguments.
HRESULT KitDaClient::getStatus(KitServerStatus& status) {
    SOCmnPointer<SODaSServer> s = server();
    return s ? s->getStatus(status) : RPC_E_DISCONNECTED;
}

HRESULT KitDaClient::browse(const std::string& branch, KitBrowseType type, const std::string& filter,
                            std::vector<KitBrowseElement>& out) {
    SOCmnPointer<SODaSServer> s = server();
    return s ? s->browse(branch, type, filter, out) : RPC_E_DISCONNECTED;
}

HRESULT KitDaClient::getItemProperties(const std::string& itemId, const std::vector<std::uint32_t>& ids,
                                       bool withValues, std::vector<KitItemProperty>& out) {
    SOCmnPointer<SODaSServer> s = server();
    return s ? s->getItemProperties(itemId, ids, withValues, out) : RPC_E_DISCONNECTED;
}

HRESULT KitDaClient::lookupItemIDs(const std::string& itemId, const std::vector<std::uint32_t>& ids,
                                   std::vector<std::pair<HRESULT, std::string>>& out) {
    SOCmnPointer<SODaSServer> s = server();
    return s ? s->lookupItemIDs(itemId, ids, out) : RPC_E_DISCONNECTED;
}

HRESULT KitDaClient::read(const std::vector<std::string>& itemIds, KitDataSource source,
                          std::vector<KitItemValue>& out) {
    SOCmnPointer<SODaSServer> s = server();
    return s ? s->read(itemIds, source, out) : RPC_E_DISCONNECTED;
}

HRESULT KitDaClient::write(const std::vector<KitItemWrite>& items, std::vector<HRESULT>& results) {
    SOCmnPointer<SODaSServer> s = server();
    return s ? s->write(items, results) : RPC_E_DISCONNECTED;
}

// The callback is moved into the server object; after release() it is dropped with the argument
// and never registered.
HRESULT KitDaClient::addGroup(const std::string& name, bool active, std::uint32_t requestedUpdateRate,
                              KitDataChangeCallback callback, std::uint32_t& groupHandle,
                              std::uint32_t& revisedUpdateRate) {
    SOCmnPointer<SODaSServer> s = server();
    return s ? s->addGroup(name, active, requestedUpdateRate, std::move(callback), groupHandle,
                           revisedUpdateRate)
             : RPC_E_DISCONNECTED;
}

HRESULT KitDaClient::removeGroup(std::uint32_t groupHandle) {
    SOCmnPointer<SODaSServer> s = server();
    return s ? s->removeGroup(groupHandle) : RPC_E_DISCONNECTED;
}

HRESULT KitDaClient::setGroupState(std::uint32_t groupHandle, std::optional<bool> active,
                                   std::optional<std::uint32_t> requestedUpdateRate,
                                   std::uint32_t& revisedUpdateRate) {
    SOCmnPointer<SODaSServer> s = server();
    return s ? s->setGroupState(groupHandle, active, requestedUpdateRate, revisedUpdateRate)
             : RPC_E_DISCONNECTED;
}

HRESULT KitDaClient::addItems(std::uint32_t groupHandle, const std::vector<std::string>& itemIds,
                              std::vector<KitGroupItemResult>& out) {
    SOCmnPointer<SODaSServer> s = server();
    return s ? s->addItems(groupHandle, itemIds, out) : RPC_E_DISCONNECTED;
}

HRESULT KitDaClient::removeItems(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                                 std::vector<HRESULT>& out) {
    SOCmnPointer<SODaSServer> s = server();
    return s ? s->removeItems(groupHandle, itemHandles, out) : RPC_E_DISCONNECTED;
}

// Differs from the read above by per-item requested types and an optional maxAge, passed on
// unchanged.
HRESULT KitDaClient::read(const std::vector<KitItemRead>& items, KitDataSource source,
                          std::optional<std::uint32_t> maxAge, std::vector<KitItemValue>& out) {
    auto s = server();
    return s ? s->read(items, source, maxAge, out) : RPC_E_DISCONNECTED;
}

HRESULT KitDaClient::addItemDefs(std::uint32_t groupHandle, const std::vector<KitItemDef>& items,
                                 std::vector<KitGroupItemResult>& out) {
    auto s = server();
    return s ? s->addItemDefs(groupHandle, items, out) : RPC_E_DISCONNECTED;
}

HRESULT KitDaClient::validateItems(std::uint32_t groupHandle, const std::vector<KitItemDef>& items,
                                   std::vector<KitGroupItemResult>& out) {
    auto s = server();
    return s ? s->validateItems(groupHandle, items, out) : RPC_E_DISCONNECTED;
}

HRESULT KitDaClient::setActiveState(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                                    bool active, std::vector<HRESULT>& out) {
    auto s = server();
    return s ? s->setActiveState(groupHandle, itemHandles, active, out) : RPC_E_DISCONNECTED;
}

HRESULT KitDaClient::setClientHandles(std::uint32_t groupHandle,
                                      const std::vector<std::uint32_t>& itemHandles,
                                      const std::vector<std::uint32_t>& clientHandles,
                                      std::vector<HRESULT>& out) {
    auto s = server();
    return s ? s->setClientHandles(groupHandle, itemHandles, clientHandles, out) : RPC_E_DISCONNECTED;
}

HRESULT KitDaClient::setDatatypes(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                                  const std::vector<VARTYPE>& requestedTypes, std::vector<HRESULT>& out) {
    auto s = server();
    return s ? s->setDatatypes(groupHandle, itemHandles, requestedTypes, out) : RPC_E_DISCONNECTED;
}

HRESULT KitDaClient::getGroupState(std::uint32_t groupHandle, KitGroupState& state) {
    auto s = server();
    return s ? s->getGroupState(groupHandle, state) : RPC_E_DISCONNECTED;
}

HRESULT KitDaClient::setGroupClientHandle(std::uint32_t groupHandle, std::uint32_t clientHandle) {
    auto s = server();
    return s ? s->setGroupClientHandle(groupHandle, clientHandle) : RPC_E_DISCONNECTED;
}

HRESULT KitDaClient::setKeepAlive(std::uint32_t groupHandle, std::uint32_t requested,
                                  std::uint32_t& revised) {
    auto s = server();
    return s ? s->setKeepAlive(groupHandle, requested, revised) : RPC_E_DISCONNECTED;
}

// After release() the callback is not stored, and the call returns RPC_E_DISCONNECTED.
HRESULT KitDaClient::setAsyncCallback(std::uint32_t groupHandle, KitAsyncCallback callback) {
    auto s = server();
    return s ? s->setAsyncCallback(groupHandle, std::move(callback)) : RPC_E_DISCONNECTED;
}

HRESULT KitDaClient::asyncRead(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                               std::uint32_t transactionId, std::optional<std::uint32_t> maxAge,
                               std::uint32_t& cancelId, std::vector<HRESULT>& out) {
    auto s = server();
    return s ? s->asyncRead(groupHandle, itemHandles, transactionId, maxAge, cancelId, out)
             : RPC_E_DISCONNECTED;
}

// values is forwarded as given; no check here that it matches itemHandles in length.
HRESULT KitDaClient::asyncWrite(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                                const std::vector<platform::Variant>& values, std::uint32_t transactionId,
                                std::uint32_t& cancelId, std::vector<HRESULT>& out) {
    auto s = server();
    return s ? s->asyncWrite(groupHandle, itemHandles, values, transactionId, cancelId, out)
             : RPC_E_DISCONNECTED;
}

HRESULT KitDaClient::refresh(std::uint32_t groupHandle, KitDataSource source,
                             std::optional<std::uint32_t> maxAge, std::uint32_t transactionId,
                             std::uint32_t& cancelId) {
    auto s = server();
    return s ? s->refresh(groupHandle, source, maxAge, transactionId, cancelId) : RPC_E_DISCONNECTED;
}

HRESULT KitDaClient::cancel(std::uint32_t groupHandle, std::uint32_t cancelId) {
    auto s = server();
    return s ? s->cancel(groupHandle, cancelId) : RPC_E_DISCONNECTED;
}

// Returns nothing, so a callback set after release() is dropped with no sign to the caller.
void KitDaClient::setShutdownCallback(KitShutdownCallback callback) {
    if (SOCmnPointer<SODaSServer> s = server())
        s->setShutdownCallback(std::move(callback));
}

// ---- AE ----------------------------------------------------------------------------------------

KitAeClient::KitAeClient(SOCmnPointer<SOAeSServer> server) : m_server(std::move(server)) {}

// After an explicit release() this finds a null server and does nothing more.
KitAeClient::~KitAeClient() {
    release();
}

// Same steps as KitDaClient::create, through the AE entry and its creator's createServer.
HRESULT KitAeClient::create(std::unique_ptr<KitAeClient>& out, std::shared_ptr<SOSrvDelivery> delivery) {
    out.reset();
    SOCmnPointer<SOAeSServer> server;
    HRESULT hr = createBoundServer(
        &SOAsSEntry::getAEEntry, [](SOAeSCreator& c) { return c.createServer(0); }, std::move(delivery),
        server);
    if (FAILED(hr))
        return hr;
    out.reset(new KitAeClient(std::move(server)));
    return S_OK;
}

// Same order as the DA release: the pointer is moved out under the lock and unbound outside it, so
// a running callback can still call this client.
void KitAeClient::release() {
    SOCmnPointer<SOAeSServer> s;
    {
        std::lock_guard<std::mutex> g(m_lock);
        s = std::move(m_server);
    }
    unbindServer(std::move(s));
}

bool KitAeClient::isReleased() const {
    std::lock_guard<std::mutex> g(m_lock);
    // The answer can change as soon as the lock is released.
    return !m_server;
}

// Returns a copy taken under the lock, so the forwarded call holds its own reference while m_lock
// is free.
SOCmnPointer<SOAeSServer> KitAeClient::server() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_server;
}

SOCmnPointer<SOAeSServer> KitAeClient::getServerObject() const {
    return server();
}

// Same forwarding pattern as the DA client: RPC_E_DISCONNECTED once released.
HRESULT KitAeClient::getStatus(KitServerStatus& status) {
    SOCmnPointer<SOAeSServer> s = server();
    return s ? s->getStatus(status) : RPC_E_DISCONNECTED;
}

HRESULT KitAeClient::queryEventCategories(std::uint32_t eventTypes, std::vector<KitAeCategory>& out) {
    SOCmnPointer<SOAeSServer> s = server();
    return s ? s->queryEventCategories(eventTypes, out) : RPC_E_DISCONNECTED;
}

HRESULT KitAeClient::queryEventAttributes(std::uint32_t categoryId, std::vector<KitAeAttribute>& out) {
    SOCmnPointer<SOAeSServer> s = server();
    return s ? s->queryEventAttributes(categoryId, out) : RPC_E_DISCONNECTED;
}

HRESULT KitAeClient::browseAreas(const std::string& areaPath, bool areas, const std::string& filter,
                                 std::vector<std::string>& out) {
    SOCmnPointer<SOAeSServer> s = server();
    return s ? s->browseAreas(areaPath, areas, filter, out) : RPC_E_DISCONNECTED;
}

// The event callback is moved into the server object; after release() it is never registered.
HRESULT KitAeClient::createSubscription(bool active, KitAeEventCallback callback,
                                        std::uint32_t& subscriptionHandle) {
    SOCmnPointer<SOAeSServer> s = server();
    return s ? s->createSubscription(active, std::move(callback), subscriptionHandle) : RPC_E_DISCONNECTED;
}

HRESULT KitAeClient::setFilter(std::uint32_t subscriptionHandle, const KitAeFilter& filter) {
    SOCmnPointer<SOAeSServer> s = server();
    return s ? s->setFilter(subscriptionHandle, filter) : RPC_E_DISCONNECTED;
}

HRESULT KitAeClient::getFilter(std::uint32_t subscriptionHandle, KitAeFilter& filter) {
    SOCmnPointer<SOAeSServer> s = server();
    return s ? s->getFilter(subscriptionHandle, filter) : RPC_E_DISCONNECTED;
}

HRESULT KitAeClient::setSubscriptionActive(std::uint32_t subscriptionHandle, bool active) {
    SOCmnPointer<SOAeSServer> s = server();
    return s ? s->setSubscriptionActive(subscriptionHandle, active) : RPC_E_DISCONNECTED;
}

HRESULT KitAeClient::removeSubscription(std::uint32_t subscriptionHandle) {
    SOCmnPointer<SOAeSServer> s = server();
    return s ? s->removeSubscription(subscriptionHandle) : RPC_E_DISCONNECTED;
}

// The refresh callback is handed over per call; after release() it is dropped and
// RPC_E_DISCONNECTED is returned.
HRESULT KitAeClient::refresh(std::uint32_t subscriptionHandle, KitAeRefreshCallback callback) {
    SOCmnPointer<SOAeSServer> s = server();
    return s ? s->refresh(subscriptionHandle, std::move(callback)) : RPC_E_DISCONNECTED;
}

HRESULT KitAeClient::cancelRefresh(std::uint32_t subscriptionHandle) {
    SOCmnPointer<SOAeSServer> s = server();
    return s ? s->cancelRefresh(subscriptionHandle) : RPC_E_DISCONNECTED;
}

HRESULT KitAeClient::setSubscriptionBuffering(std::uint32_t subscriptionHandle, std::uint32_t bufferTime,
                                              std::uint32_t maxSize) {
    auto s = server();
    return s ? s->setSubscriptionBuffering(subscriptionHandle, bufferTime, maxSize) : RPC_E_DISCONNECTED;
}

HRESULT KitAeClient::getSubscriptionState(std::uint32_t subscriptionHandle, KitAeSubscriptionState& state) {
    auto s = server();
    return s ? s->getSubscriptionState(subscriptionHandle, state) : RPC_E_DISCONNECTED;
}

HRESULT KitAeClient::selectReturnedAttributes(std::uint32_t subscriptionHandle, std::uint32_t categoryId,
                                              const std::vector<std::uint32_t>& attributeIds) {
    auto s = server();
    return s ? s->selectReturnedAttributes(subscriptionHandle, categoryId, attributeIds) : RPC_E_DISCONNECTED;
}

HRESULT KitAeClient::getReturnedAttributes(std::uint32_t subscriptionHandle, std::uint32_t categoryId,
                                           std::vector<std::uint32_t>& attributeIds) {
    auto s = server();
    return s ? s->getReturnedAttributes(subscriptionHandle, categoryId, attributeIds) : RPC_E_DISCONNECTED;
}

// As with the DA client, a callback set after release() is dropped without any result.
void KitAeClient::setShutdownCallback(KitShutdownCallback callback) {
    if (SOCmnPointer<SOAeSServer> s = server())
        s->setShutdownCallback(std::move(callback));
}
