#pragma once
// The last steps of every posting operation: hand the asynchronous item to an ActiveObject queue
// and give the poster the item's future.
//
// A poster draws an identifier (nextWorkItemId), builds the bound item with it, wraps it in an
// AsyncWorkItem (or AsyncWorkItemCtx) with its completion callback, and calls postWorkItem:
//
//     const std::uint32_t id = static_cast<std::uint32_t>(nextWorkItemId());
//     auto* call = new SyncWorkItem1<ComUnitResult, long>(this, &CComUnit::_doIt, value, id);
//     auto* item = new AsyncWorkItem<ComUnitResult>(call, owner, &Owner::onDone);
//     SOCmnPointer<Future<ComUnitResult>> future = postWorkItem(*this, item, 0);
//
// Thread contract: any thread; see ActiveObject::addWorkItem.
#include "kit/SOCmnPointer.h"
#include "runtime/ActiveObject.h"
#include "runtime/WorkItemAsync.h"

// Queues the item (low != 0: the low-priority queue) and takes over the caller's reference on it.
// The result holds a reference on the item's future when the item was queued, and is null when the
// queue refused it; a refused item is destroyed here with its bound item and its future, and its
// completion callback is not called.
template <class R>
SOCmnPointer<Future<R>> postWorkItem(ActiveObject& target, AsyncWorkItemWithResBase<R>* item, int low) {
    SOCmnPointer<Future<R>> future;
    if (target.addWorkItem(item, low))
        future = SOCmnPointer<Future<R>>::addRefed(item->getFuture());
    item->release();
    return future;
}
