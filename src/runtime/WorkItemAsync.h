#pragma once
// Asynchronous items: wrap a bound item with a result, publish that result in a Future and tell a
// completion callback (an object and one of its member functions, or none).
//
// The callback runs exactly once per item, on the thread that ran the item, or, for an item
// cancelled before it ran, on the cancelling thread (for queued items the thread that clears the
// queue) with the future cancelled and the result at its not-done value. When the bound function
// throws, the callback still runs (the future stays pending) and the exception goes on to the
// executing thread. cancel acts only on an item whose future is still pending.
//
// Callback signatures: AsyncWorkItem<R>: void C::fn(Future<R>*);
// AsyncWorkItemCtx<R, Ctx>: void C::fn(Future<R>*, Ctx) (or const Ctx&), handed a copy of the
// context. No lock of the item or the future is held while the callback runs.
//
// Thread contract: as WorkItemBase; the future may be read from any thread.
#include <atomic>
#include <cstdint>

#include "kit/SOCmnString.h"
#include "runtime/Future.h"
#include "runtime/WorkItemBase.h"
#include "runtime/WorkItemCall.h"

class AsyncWorkItemBase : public WorkItemBase {
public:
    void execute() override {
        bool invoked = false;
        try {
            invoke();
            invoked = true;
            completeOnce();
        } catch (...) {
            if (!invoked)
                completeOnce();
            throw;
        }
    }
    virtual void invoke() = 0;
    virtual void complete() = 0;

protected:
    AsyncWorkItemBase() = default;
    ~AsyncWorkItemBase() override = default;

    // An item completes once, whether it ran, threw, or was cancelled (also when cancelled again
    // after it ran).
    void completeOnce() {
        if (!m_completed.exchange(true, std::memory_order_acq_rel))
            complete();
    }

private:
    std::atomic<bool> m_completed{false};
};

template <class R>
class AsyncWorkItemWithResBase : public AsyncWorkItemBase {
public:
    std::uint32_t getId() const override { return m_item->getId(); }

    // Runs the bound item and publishes its result (unless the item was cancelled meanwhile).
    void invoke() override {
        m_item->execute();
        m_future->setResult(m_item->getResult());
    }

    void cancel() override {
        if (m_future->cancel())
            completeOnce();
    }

    // The item's future; the item holds it, a caller that keeps it takes a reference.
    Future<R>* getFuture() const { return m_future; }

protected:
    // Takes over the caller's reference on item.
    explicit AsyncWorkItemWithResBase(SyncWorkItemWithResBase<R>* item) : m_item(item) {
        try {
            m_future = new FutureImp<R>(item->getId());
        } catch (...) {
            item->release();
            throw;
        }
    }
    ~AsyncWorkItemWithResBase() override {
        m_future->release();
        m_item->release();
    }

    // For a cancel() that must answer rather than cancel: the item, which will not run, ends as
    // done with `result`. Acts only on an item whose future is still pending.
    void completeWithResult(const R& result) {
        if (m_future->setResult(result))
            completeOnce();
    }

private:
    SyncWorkItemWithResBase<R>* m_item;
    FutureImp<R>* m_future = nullptr;
};

template <class R>
class AsyncWorkItem : public AsyncWorkItemWithResBase<R> {
public:
    // Without a completion callback.
    explicit AsyncWorkItem(SyncWorkItemWithResBase<R>* item) : AsyncWorkItemWithResBase<R>(item) {}
    // With obj->fn(future) as the completion callback (not called when obj or fn is null).
    template <class C, class M>
    AsyncWorkItem(SyncWorkItemWithResBase<R>* item, C* obj, M fn)
        : AsyncWorkItemWithResBase<R>(item), m_callback(obj, fn) {}

    void complete() override {
        if (m_callback.isSet())
            m_callback(this->getFuture());
    }

protected:
    ~AsyncWorkItem() override = default;

private:
    MemberCall<void, Future<R>*> m_callback;
};

template <class R, class Ctx = SOCmnString>
class AsyncWorkItemCtx : public AsyncWorkItemWithResBase<R> {
public:
    template <class C, class M>
    AsyncWorkItemCtx(SyncWorkItemWithResBase<R>* item, C* obj, M fn, const Ctx& context)
        : AsyncWorkItemWithResBase<R>(item), m_callback(obj, fn), m_context(context) {}

    void complete() override {
        if (m_callback.isSet()) {
            Ctx copy = m_context;
            m_callback(this->getFuture(), copy);
        }
    }

    const Ctx& getContext() const { return m_context; }

protected:
    ~AsyncWorkItemCtx() override = default;

private:
    MemberCall<void, Future<R>*, Ctx&> m_callback;
    Ctx m_context;
};
