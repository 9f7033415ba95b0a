// The asynchronous calls of a DA server object: reads, writes and refreshes of a group as
// transactions that complete through the group's asynchronous callback, and their cancel.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kit/SODaSServer.h"

// One open asynchronous call: its items, each with its request (or a result known at once).
struct SODaSServer::Transaction {
    // Records the kind, the group's handle and the client's transaction id. The caller fills
    // entries before startTransaction, which assigns cancelId.
    Transaction(KitAsyncKind k, std::uint32_t group, std::uint32_t id)
        : kind(k), groupHandle(group), transactionId(id) {}

    // One item taken into the transaction. ref is the group's item with its handles, id and
    // requested type. canonical is the type its value is read in; writes leave it VT_EMPTY because
    // they convert nothing. request is the request that serves the item.
    struct Entry {
        SODaSGroup::ItemRef ref;
        VARTYPE canonical = VT_EMPTY;
        SOCmnPointer<SODaSRequest> request;
    };
    KitAsyncKind kind = KitAsyncKind::Read;
    std::uint32_t groupHandle = 0;
    std::uint32_t transactionId = 0;
    std::uint32_t cancelId = 0;
    std::vector<Entry> entries;
    // Counts the requests not yet done, plus one held by startTransaction while it dispatches. The
    // decrement that reaches zero finishes the transaction.
    std::atomic<std::size_t> remaining{0};
    std::atomic<bool> claimed{false}; // completed or cancelled: only one of them happens
};

HRESULT SODaSServer::beginAsyncCall(std::uint32_t groupHandle, std::uint32_t& cancelId,
                                    SOCmnPointer<SODaSGroup>& group) {
    // Cleared before any wait, so every early failure leaves the caller with 0, meaning no
    // transaction.
    cancelId = 0;
    return beginGroupCall(groupHandle, CallWait::IO, group);
}

HRESULT SODaSServer::startItemTransaction(const std::shared_ptr<Transaction>& tx, std::uint32_t& cancelId,
                                          std::vector<HRESULT>& out, bool anyFailed) {
    // No item was taken because every handle was unknown or had no request. No transaction starts,
    // cancelId stays 0 and out keeps the per-item failures. For example, two unknown handles give
    // {OPC_E_INVALIDHANDLE, OPC_E_INVALIDHANDLE} and S_FALSE.
    if (tx->entries.empty())
        return S_FALSE;
    const HRESULT hr = startTransaction(tx, cancelId);
    // The per-item S_OK results would be wrong once the start fails (E_OUTOFMEMORY when
    // kMaxPendingTransactions are open), so they are dropped.
    if (FAILED(hr)) {
        out.clear();
        return hr;
    }
    return anyFailed ? S_FALSE : S_OK;
}

HRESULT SODaSServer::startTransaction(const std::shared_ptr<Transaction>& tx, std::uint32_t& cancelId) {
    {
        std::lock_guard<std::mutex> g(m_txLock);
        if (m_transactions.size() >= kMaxPendingTransactions)
            return E_OUTOFMEMORY;
        // Cancel ids count up and skip 0 on wrap, because 0 means no transaction: after 0xFFFFFFFF
        // is handed out, the next one is 1.
        tx->cancelId = m_nextCancelId++;
        if (m_nextCancelId == 0)
            m_nextCancelId = 1;
        // The transaction is registered before any request is dispatched, so a completion or
        // cancel always finds it in the map to erase.
        m_transactions.emplace(tx->cancelId, tx);
    }
    cancelId = tx->cancelId;
    // One count for this function, so no request completing early finishes the transaction
    // before every request has been dispatched.
    tx->remaining.store(tx->entries.size() + 1);
    // Each completion callback holds a reference on this server object, so the object outlives
    // requests that complete after the call has returned.
    SOCmnPointer<SODaSServer> self = SOCmnPointer<SODaSServer>::addRefed(this);
    for (Transaction::Entry& e : tx->entries) {
        SODaSRequest* r = e.request.get();
        r->setCompletionCallback([self, tx, r]() { self->transactionRequestDone(tx, r); });
        // Nothing waits here, unlike a synchronous read; the completion callback is the only way
        // back.
        dispatchRequest(r);
    }
    // Drops this function's own count. For example, three entries start remaining at 4; if all
    // three complete during dispatch, the count stands at 1 and this call finishes the
    // transaction.
    transactionRequestDone(tx, nullptr);
    return S_OK;
}

void SODaSServer::transactionRequestDone(const std::shared_ptr<Transaction>& tx, SODaSRequest* request) {
    // A null request is startTransaction's own count, which has nothing to remove from m_pending.
    if (request)
        m_pending.removeValue(SOCmnPointer<SODaSRequest>::addRefed(request));
    // fetch_sub returns the value before the decrement, so 1 means this was the last count.
    if (tx->remaining.fetch_sub(1) == 1)
        finishTransaction(tx, false);
}

bool SODaSServer::finishTransaction(const std::shared_ptr<Transaction>& tx, bool cancelled) {
    // The first caller, completion or cancel, claims the transaction; every later caller returns
    // false without touching the map or posting anything. Requests of a cancelled transaction
    // still run and count down, but their finish comes back here and stops.
    if (tx->claimed.exchange(true))
        return false;
    {
        std::lock_guard<std::mutex> g(m_txLock);
        // Once erased, cancel() can no longer find the id, and the slot frees up for the limit.
        m_transactions.erase(tx->cancelId);
    }
    KitAsyncCompletion done;
    done.kind = cancelled ? KitAsyncKind::Cancel : tx->kind;
    done.transactionId = tx->transactionId;
    done.cancelId = tx->cancelId;
    // A cancel completion carries no items.
    if (!cancelled) {
        bool anyFailed = false;
        for (const Transaction::Entry& e : tx->entries) {
            KitDataChange c;
            c.itemHandle = e.ref.itemHandle;
            c.clientHandle = e.ref.clientHandle;
            c.itemId = e.ref.itemId;
            c.result = e.request->getResult();
            // A write's item carries the quality its value was taken with and when, no value.
            platform::Variant raw;
            e.request->getReadResult(raw, c.quality, c.timeStamp);
            // Only reads and refreshes convert. A successful raw value goes from the canonical
            // type to the item's requested type, and a conversion failure replaces the request's
            // result for that item.
            if (tx->kind != KitAsyncKind::Write && SUCCEEDED(c.result))
                c.result = SODaSItemTag::convertValue(raw, e.canonical, e.ref.requestedType, c.value);
            anyFailed = anyFailed || FAILED(c.result);
            done.items.push_back(std::move(c));
        }
        // S_FALSE as soon as one item failed; S_OK only when all succeeded.
        done.result = anyFailed ? S_FALSE : S_OK;
    }
    const std::uint32_t groupHandle = tx->groupHandle;
    postJob([this, groupHandle, done = std::move(done)]() {
        // The group and its callback are looked up when the job runs. A group removed meanwhile
        // gets nothing, and a callback set after the call is the one used.
        SOCmnPointer<SODaSGroup> group = findGroup(groupHandle);
        if (!group)
            return; // the group went: so did its callback
        if (KitAsyncCallback cb = group->getAsyncCallback()) {
            cb(groupHandle, done);
            // Counted only when a callback was actually called.
            noteUpdateSent();
        }
    });
    return true;
}

HRESULT SODaSServer::asyncRead(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                               std::uint32_t transactionId, std::optional<std::uint32_t> maxAge,
                               std::uint32_t& cancelId, std::vector<HRESULT>& out) {
    out.clear();
    SOCmnPointer<SODaSGroup> group;
    HRESULT hr = beginAsyncCall(groupHandle, cancelId, group);
    if (FAILED(hr))
        return hr;
    if (itemHandles.empty())
        return E_INVALIDARG;
    auto tx = std::make_shared<Transaction>(KitAsyncKind::Read, groupHandle, transactionId);
    bool anyFailed = false;
    for (std::uint32_t h : itemHandles) {
        Transaction::Entry e;
        // Unknown handles get their result at once and stay out of the transaction; out keeps one
        // result per handle, in call order.
        if (!group->getItem(h, e.ref)) {
            out.push_back(OPC_E_INVALIDHANDLE);
            anyFailed = true;
            continue;
        }
        const SODaSItemTarget target{e.ref.item.get(), e.ref.property.get()};
        // Kept so the value can be converted at completion. The target joins item and property, so
        // a property object supplies its own type and cache.
        e.canonical = target->getNativeDatatype();
        // A read without a maximum age comes from the device.
        e.request = makeRequest(SODaSRequest::kOperationRead,
                                readType(KitDataSource::Device, maxAge, *target->getCache()));
        if (!e.request) {
            out.push_back(E_OUTOFMEMORY);
            anyFailed = true;
            continue;
        }
        e.request->setItem(e.ref.item.get(), e.ref.property.get(), 0);
        out.push_back(S_OK);
        tx->entries.push_back(std::move(e));
    }
    return startItemTransaction(tx, cancelId, out, anyFailed);
}

HRESULT SODaSServer::asyncWrite(std::uint32_t groupHandle, const std::vector<std::uint32_t>& itemHandles,
                                const std::vector<platform::Variant>& values, std::uint32_t transactionId,
                                std::uint32_t& cancelId, std::vector<HRESULT>& out) {
    out.clear();
    SOCmnPointer<SODaSGroup> group;
    HRESULT hr = beginAsyncCall(groupHandle, cancelId, group);
    if (FAILED(hr))
        return hr;
    // Values pair with handles by index. A count mismatch refuses the whole call before any item
    // is looked at.
    if (itemHandles.empty() || itemHandles.size() != values.size())
        return E_INVALIDARG;
    auto tx = std::make_shared<Transaction>(KitAsyncKind::Write, groupHandle, transactionId);
    bool anyFailed = false;
    for (std::size_t i = 0; i < itemHandles.size(); ++i) {
        Transaction::Entry e;
        if (!group->getItem(itemHandles[i], e.ref)) {
            out.push_back(OPC_E_INVALIDHANDLE);
            anyFailed = true;
            continue;
        }
        // Writes always go to the device, never the cache.
        e.request = makeRequest(SODaSRequest::kOperationWrite, SODaSRequest::kTypeDevice);
        if (!e.request) {
            out.push_back(E_OUTOFMEMORY);
            anyFailed = true;
            continue;
        }
        e.request->setItem(e.ref.item.get(), e.ref.property.get(), 0);
        e.request->setWriteValue(values[i], false, 0);
        out.push_back(S_OK);
        tx->entries.push_back(std::move(e));
    }
    return startItemTransaction(tx, cancelId, out, anyFailed);
}

HRESULT SODaSServer::refresh(std::uint32_t groupHandle, KitDataSource source,
                             std::optional<std::uint32_t> maxAge, std::uint32_t transactionId,
                             std::uint32_t& cancelId) {
    SOCmnPointer<SODaSGroup> group;
    HRESULT hr = beginAsyncCall(groupHandle, cancelId, group);
    if (FAILED(hr))
        return hr;
    // An inactive group gets E_FAIL with no transaction, so cancelId stays 0.
    if (!group->isActive())
        return E_FAIL;
    auto tx = std::make_shared<Transaction>(KitAsyncKind::Refresh, groupHandle, transactionId);
    for (SODaSGroup::ItemRef& ref : group->getActiveItems()) {
        Transaction::Entry e;
        e.ref = std::move(ref);
        const SODaSItemTarget target{e.ref.item.get(), e.ref.property.get()};
        e.canonical = target->getNativeDatatype();
        e.request = makeRequest(SODaSRequest::kOperationRead, readType(source, maxAge, *target->getCache()));
        // A refresh has no per-item results, so one request that cannot be made fails it whole.
        // Nothing was registered yet, so nothing is left open.
        if (!e.request)
            return E_OUTOFMEMORY;
        e.request->setItem(e.ref.item.get(), e.ref.property.get(), 0);
        tx->entries.push_back(std::move(e));
    }
    if (tx->entries.empty())
        return E_FAIL;
    // Returns S_OK, or E_OUTOFMEMORY when the limit of open transactions is reached.
    return startTransaction(tx, cancelId);
}

HRESULT SODaSServer::cancel(std::uint32_t groupHandle, std::uint32_t cancelId) {
    SOCmnPointer<SODaSGroup> group;
    // A cancel waits for no start-up; it only checks the client and the group.
    HRESULT hr = beginGroupCall(groupHandle, CallWait::None, group);
    if (FAILED(hr))
        return hr;
    std::shared_ptr<Transaction> tx;
    {
        std::lock_guard<std::mutex> g(m_txLock);
        auto it = m_transactions.find(cancelId);
        // A cancel id belonging to another group is treated as unknown, so a transaction is
        // cancelled only through its own group handle.
        if (it == m_transactions.end() || it->second->groupHandle != groupHandle)
            return E_FAIL;
        tx = it->second;
    }
    // Too late when the completion got there first.
    return finishTransaction(tx, true) ? S_OK : E_FAIL;
}
