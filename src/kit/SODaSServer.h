#pragma once
// The DA server object of one client (or the DA entry's own public-groups object). It serves the
// client's calls over the namespace root of its server instance and owns the client's groups.
//
// Every client call that looks at the namespace (browse, properties, item ids, adding groups and
// items) first runs waitForNameSpaceStartup(); reads and writes run it and then waitForIOStartup(). A
// hook result other than S_OK ends the call: its own failure code, or E_FAIL for S_FALSE. Status
// calls do not wait.
//
// Reads and writes: each item id is resolved (a tag, or "item#property" for a property object),
// its access rights are checked (OPC_E_BADRIGHTS), a request is made through the DA creator and
// served by the item's I/O mode (SODaSItemTag); the call waits on the client's thread until every
// request of the call has completed. Requests still waiting when the client goes or the kit stops
// complete with E_FAIL.
//
// Values are served in the item's canonical type, or in the type the client asked for (per
// item of a read, per group item); one that does not convert gives OPC_E_BADTYPE for that item.
// A read with a maximum age takes an item from the cache when its value is no older than that,
// else from the device (0: always the device, 0xFFFFFFFF: always the cache).
//
// Asynchronous reads, writes and refreshes of a group answer at once with a cancel id and
// complete later through the group's asynchronous callback, on the delivery thread, with the
// client's transaction id; cancel() before that completion ends them with a cancel completion
// instead. A server object has at most kMaxPendingTransactions of them open.
//
// Limits: at most getMaxGroups() groups, and getMaxItemsPerGroup() items in each; what is beyond
// is refused with E_OUTOFMEMORY.
//
// Browse filters and the AE area filters use the OPC wildcards without regard to case.
//
// Thread contract: every operation may be called from any thread; a client may call from several
// threads at once. One lock guards the group map and is never held across a hook, a wait or a
// callback.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/KitClientTypes.h"
#include "kit/KitList.h"
#include "kit/SODaSGroup.h"
#include "kit/SODaSItemTag.h"
#include "kit/SODaSNameSpaceRoot.h"
#include "kit/SODaSProperty.h"
#include "kit/SODaSRequest.h"
#include "kit/SOSrvServer.h"

class SODaSCreator;

class SODaSServer : public SOSrvServer {
public:
    static constexpr std::size_t kDefaultMaxGroups = 64;
    static constexpr std::size_t kDefaultMaxItemsPerGroup = 10000;
    static constexpr std::size_t kMaxPendingTransactions = 256;
    static constexpr std::uint32_t kMaxAgeCache = 0xFFFFFFFFu;

    SODaSServer(bool publicGroups, std::uint8_t serverInstance);

    // Limits for groups made from now on.
    void setLimits(std::size_t maxGroups, std::size_t maxItemsPerGroup);
    std::size_t getMaxGroups() const { return m_maxGroups.load(); }
    std::size_t getMaxItemsPerGroup() const { return m_maxItemsPerGroup.load(); }
    std::size_t getGroupCount() const { return m_groups.size(); }

    bool isPublicGroups() const { return m_publicGroups; }

    // Hooks.
    virtual HRESULT waitForNameSpaceStartup();
    virtual HRESULT waitForIOStartup();
    // The id of a property given by its name. Kit: a decimal number stands for itself, the
    // descriptions of the standard properties give their ids; anything else 0.
    virtual std::uint32_t getPropertyIDByName(const SOCmnString& name);
    // The item id of an item's property. Kit: OPC_E_INVALIDITEMID without an item,
    // OPC_E_INVALID_PID for a property the item does not have or a standard one (ids 1 to 6
    // have no item id); otherwise the item's id, the property delimiter and the id in decimal.
    virtual HRESULT getPropertyItemID(SODaSItemTag* item, std::uint32_t propertyId, SOCmnString& itemId);
    // The name of a standard property (its description); false for any other id.
    virtual bool getPropertyName(std::uint32_t propertyId, SOCmnString& name);

    // Client calls.
    HRESULT getStatus(KitServerStatus& status);
    // The children of branch ("" for the root) that are browsable for this object and whose name
    // (flat: item id) matches filter ("" matches all); Flat lists the leaves of the whole tree
    // below branch. Children come in insertion order, branches before leaves.
    HRESULT browse(const std::string& branch, KitBrowseType type, const std::string& filter,
                   std::vector<KitBrowseElement>& out);
    // The item's properties: standard ones, property objects, then the item's own records; with
    // values when withValues. ids non-empty: only those, in that order (unknown ones with
    // OPC_E_INVALID_PID).
    HRESULT getItemProperties(const std::string& itemId, const std::vector<std::uint32_t>& ids,
                              bool withValues, std::vector<KitItemProperty>& out);
    HRESULT lookupItemIDs(const std::string& itemId, const std::vector<std::uint32_t>& ids,
                          std::vector<std::pair<HRESULT, std::string>>& out);
    // One result per item; S_FALSE when any item failed.
    HRESULT read(const std::vector<std::string>& itemIds, KitDataSource source,
                 std::vector<KitItemValue>& out);
    HRESULT read(const std::vector<KitItemRead>& items, KitDataSource source,
                 std::optional<std::uint32_t> maxAge, std::vector<KitItemValue>& out);
    HRESULT write(const std::vector<KitItemWrite>& items, std::vector<HRESULT>& results);

    HRESULT addGroup(const std::string& name, bool active, std::uint32_t requestedUpdateRate,
                     KitDataChangeCallback callback, std::uint32_t& groupHandle,
                     std::uint32_t& revisedUpdateRate);
    HRESULT removeGroup(std::uint32_t groupHandle);
    HRESULT setGroupState(std::uint32_t groupHandle, std::optional<bool> active,
                          std::optional<std::uint32_t> requestedUpdateRate, std::uint32_t& revisedUpdateRate);
    HRESULT addItems(std::uint32_t groupHandle, const std::vector<std::string>& itemIds,
                     std::vector<KitGroupItemResult>& out);
    HRESULT removeItems(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                        std::vector<HRESULT>& out);
    HRESULT addItemDefs(std::uint32_t groupHandle, const std::vector<KitItemDef>& items,
                        std::vector<KitGroupItemResult>& out);
    // What adding the items would give, without adding them.
    HRESULT validateItems(std::uint32_t groupHandle, const std::vector<KitItemDef>& items,
                          std::vector<KitGroupItemResult>& out);
    HRESULT setActiveState(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                           bool active, std::vector<HRESULT>& out);
    HRESULT setClientHandles(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                             const std::vector<std::uint32_t>& clientHandles, std::vector<HRESULT>& out);
    // The type in which each item's values are served from now on (VT_EMPTY: its canonical
    // type); OPC_E_BADTYPE for a type the kit does not serve, OPC_E_INVALIDHANDLE for an unknown
    // handle, each item on its own.
    HRESULT setDatatypes(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                         const std::vector<VARTYPE>& requestedTypes, std::vector<HRESULT>& out);
    HRESULT getGroupState(std::uint32_t groupHandle, KitGroupState& state);
    HRESULT setGroupClientHandle(std::uint32_t groupHandle, std::uint32_t clientHandle);
    // 0 switches the keep-alive off; other times are revised to no less than the scan rate
    // (OPC_S_UNSUPPORTEDRATE).
    HRESULT setKeepAlive(std::uint32_t groupHandle, std::uint32_t requested, std::uint32_t& revised);
    HRESULT setAsyncCallback(std::uint32_t groupHandle, KitAsyncCallback callback);
    // The per-item results are those known at once (unknown handles); the transaction covers
    // the others. S_FALSE when an item failed; no transaction (cancelId 0) when none is left.
    HRESULT asyncRead(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                      std::uint32_t transactionId, std::optional<std::uint32_t> maxAge,
                      std::uint32_t& cancelId, std::vector<HRESULT>& out);
    HRESULT asyncWrite(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                       const std::vector<platform::Variant>& values, std::uint32_t transactionId,
                       std::uint32_t& cancelId, std::vector<HRESULT>& out);
    // All active items of an active group; E_FAIL for an inactive group or one without active
    // items.
    HRESULT refresh(std::uint32_t groupHandle, KitDataSource source, std::optional<std::uint32_t> maxAge,
                    std::uint32_t transactionId, std::uint32_t& cancelId);
    // E_FAIL when the transaction has completed already or is unknown.
    HRESULT cancel(std::uint32_t groupHandle, std::uint32_t cancelId);

    // Kit: the item (and property object) an item id names. OPC_E_INVALIDITEMID for an empty or
    // malformed id, OPC_E_UNKNOWNITEMID when nothing of that id exists.
    HRESULT resolveItem(const std::string& itemId, SOCmnPointer<SODaSItemTag>& item,
                        SOCmnPointer<SODaSProperty>& property);
    // The same within a namespace root the caller took once for many items (the entry's lookup
    // takes the process-wide entry lock).
    HRESULT resolveItem(const SOCmnPointer<SODaSNameSpaceRoot>& root, const std::string& itemId,
                        SOCmnPointer<SODaSItemTag>& item, SOCmnPointer<SODaSProperty>& property);
    // Kit: the groups go, waiting requests complete with E_FAIL.
    void disconnectClient() override;
    // Kit: completes every request of this object that is still waiting.
    void cancelPendingRequests(HRESULT result);
    // Kit: the group wants the delivery thread.
    void wakeForGroup() { wakeDelivery(); }
    // Kit: the client's group of that handle, with a reference, or null.
    SOCmnPointer<SODaSGroup> getGroup(std::uint32_t groupHandle) const { return findGroup(groupHandle); }

protected:
    ~SODaSServer() override;
    std::uint32_t onDeliveryCycle(std::uint64_t nowTick) override;

private:
    template <class PerItem>
    HRESULT changeItems(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                        std::size_t valueCount, std::vector<HRESULT>& out, PerItem perItem);
    struct Transaction;
    // What a call on a group waits for before it looks at the group: nothing (only the check that
    // the client is still there), the namespace start-up, or that and the I/O start-up.
    enum class CallWait { None, NameSpace, IO };
    // The start of a call on one of the client's groups: the wait, then the group (E_INVALIDARG
    // when the client has none of that handle).
    HRESULT beginGroupCall(std::uint32_t groupHandle, CallWait wait, SOCmnPointer<SODaSGroup>& group);
    // The start of an asynchronous call on a group: no cancel id yet, then the group after the
    // start-up waits with the I/O wait.
    HRESULT beginAsyncCall(std::uint32_t groupHandle, std::uint32_t& cancelId,
                           SOCmnPointer<SODaSGroup>& group);
    HRESULT startTransaction(const std::shared_ptr<Transaction>& tx, std::uint32_t& cancelId);
    // An asynchronous read or write of items: S_FALSE when no item was taken (or some were refused),
    // the start's failure with no per-item results.
    HRESULT startItemTransaction(const std::shared_ptr<Transaction>& tx, std::uint32_t& cancelId,
                                 std::vector<HRESULT>& out, bool anyFailed);
    void transactionRequestDone(const std::shared_ptr<Transaction>& tx, SODaSRequest* request);
    // Completes (or cancels) the transaction unless that happened already; false then.
    bool finishTransaction(const std::shared_ptr<Transaction>& tx, bool cancelled);
    // The request type of a read with that source or maximum age, for that cache.
    static std::uint8_t readType(KitDataSource source, std::optional<std::uint32_t> maxAge,
                                 const SODaSCache& cache);
    HRESULT checkItemDef(const KitItemDef& def, SOCmnPointer<SODaSItemTag>& item,
                         SOCmnPointer<SODaSProperty>& prop, KitGroupItemResult& result);
    SOCmnPointer<SODaSNameSpaceRoot> getNameSpaceRoot() const;
    HRESULT startupWait(bool io);
    // The start of a call about an item's properties: the start-up waits (with the I/O wait
    // when io), then the item (a property object is no such item).
    HRESULT propertyCallItem(const std::string& itemId, bool io, SOCmnPointer<SODaSItemTag>& item);
    SOCmnPointer<SODaSRequest> makeRequest(std::uint8_t operation, std::uint8_t type) const;
    static SOCmnPointer<SODaSRequest> makeRequest(const SOCmnPointer<SODaSCreator>& creator,
                                                  std::uint8_t operation, std::uint8_t type);
    // Starts serving the request; the caller waits for it afterwards (finishRequest).
    void dispatchRequest(SODaSRequest* request);
    void finishRequest(SODaSRequest* request);
    std::uint32_t revisedRate(std::uint32_t requested) const;
    SOCmnPointer<SODaSGroup> findGroup(std::uint32_t handle) const;
    void collectProperties(SODaSItemTag* item, std::vector<KitItemProperty>& list,
                           std::vector<SODaSPropertyData>& dynamic);
    SOCmnPointer<SODaSProperty> makeDynamicProperty(SODaSItemTag* item, std::uint32_t id,
                                                    const SOCmnString& name);
    void propertyValue(SODaSItemTag* item, std::uint32_t id, const SOCmnPointer<SODaSProperty>& property,
                       KitItemProperty& out);

    const bool m_publicGroups;
    KitList<SOCmnPointer<SODaSRequest>> m_pending;
    mutable std::mutex m_groupLock;
    KitList<SOCmnPointer<SODaSGroup>, std::uint32_t> m_groups;
    std::uint32_t m_nextGroupHandle = 1;
    std::atomic<std::size_t> m_maxGroups{kDefaultMaxGroups};
    std::atomic<std::size_t> m_maxItemsPerGroup{kDefaultMaxItemsPerGroup};

    std::mutex m_txLock; // after m_groupLock; never held across a hook or a callback
    std::map<std::uint32_t, std::shared_ptr<Transaction>> m_transactions;
    std::uint32_t m_nextCancelId = 1;
};
