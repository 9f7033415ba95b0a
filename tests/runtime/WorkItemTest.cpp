/*
 * Tests work items that bind a target object, a member function, copied arguments and an id, and
 * that run directly or through an ActiveObject queue. An AsyncWorkItem wraps a sync item with a
 * Future and an optional completion callback. postWorkItem queues the item and returns the future,
 * or nothing when the post is refused. Each test snapshots the live counters of futures and items
 * and compares them afterwards, to show every object is freed once. Completions records the state,
 * result, id and thread of each callback, which shows whether the executing thread or the
 * cancelling thread reported completion.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/SOCmnPointer.h"
#include "kit/SOCmnString.h"
#include "platform/Event.h"
#include "runtime/ActiveObject.h"
#include "runtime/Identifiers.h"
#include "runtime/WorkItem.h"
#include "srv/app/ComUnitResult.h"

namespace {

// Upper limit in milliseconds for waiting on a callback from the object's thread: 10 seconds, so a
// slow machine does not fail a test that would otherwise pass.
constexpr std::uint32_t kHandOffMs = 10000;

// A reference-counted argument, to see the items hold and drop their references.
class Token : public SOCmnObject {
protected:
    // The protected destructor stops a Token from being deleted or placed on the stack from
    // outside, so its lifetime follows only its reference count.
    ~Token() override = default;
};

// The target of the bound calls.
class Target {
public:
    ComUnitResult answer(long code) {
        calls.push_back("answer " + std::to_string(code));
        return ComUnitResult(static_cast<std::int32_t>(code));
    }
    // Returns code 0 with callId as the value, so a test can check that a bound argument such as
    // 4711 reaches the result unchanged.
    ComUnitRes<unsigned long> start(SOCmnString name, unsigned long callId) {
        calls.push_back("start " + name.str());
        return ComUnitRes<unsigned long>(0, callId);
    }
    // Changes its by-value parameter: the item's copy must not see it.
    int grow(SOCmnString text, const SOCmnPointer<Token>& token) {
        // Changes only the local copy: "abc" becomes "abc+", length 4, on every call, because the
        // item passes its stored copy again each time.
        text += "+";
        // Counts 2 during the call: the test's pointer plus the item's copy. The const reference
        // parameter adds no reference of its own.
        seenTokenRefs = token ? token->getRefCount() : 0;
        calls.push_back("grow " + text.str());
        return static_cast<int>(text.getLength());
    }
    int six(SOCmnString a, SOCmnString b, unsigned long c, long d, long e, int f) {
        // With "a", "b", 1, 2, 3 and 4, this records "ab10".
        calls.push_back(a.str() + b.str() + std::to_string(c + d + e + f));
        return 6;
    }
    void noRes(int* counter, SOCmnString text) {
        ++*counter;
        calls.push_back("noRes " + text.str());
    }
    void tick() { calls.push_back("tick"); }
    int tick2() { return 2; }
    // Lets a test check what happens to the future and the callback when execute throws.
    int fails() { throw std::runtime_error("bound function failed"); }

    std::vector<std::string> calls;
    long seenTokenRefs = 0;
};

// Records every completion callback: the state and result it saw, and the thread it ran on.
template <class R>
class Completions {
public:
    void done(Future<R>* future) { record(future, ""); }
    void doneCtx(Future<R>* future, SOCmnString ctx) { record(future, ctx.str()); }

    struct Call {
        std::int32_t state;
        R result;
        std::uint32_t id;
        std::thread::id thread;
        std::string ctx;
    };
    // Returns a copy taken under the lock, because the object's thread may be recording while the
    // test reads.
    std::vector<Call> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // Auto-reset, so each wait consumes one set. The tests wait once per Completions object, and
    // each object expects one call.
    platform::Event called{platform::Event::Reset::Automatic};

private:
    // Stores the snapshot under the lock, then sets the event after the lock is released, so a
    // woken waiter always finds the entry.
    void record(Future<R>* f, std::string ctx) {
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(
                {f->getState(), f->getResult(), f->getId(), std::this_thread::get_id(), std::move(ctx)});
        }
        called.set();
    }
    std::mutex m_mutex;
    std::vector<Call> m_calls;
};

class Active : public ActiveObject {
public:
    // maxQueue caps the number of queued items. The first test uses 1, so one queued filler makes
    // the next post fail.
    explicit Active(std::uint32_t maxQueue) : ActiveObject(maxQueue, 500) {}

protected:
    ~Active() override = default;
};

struct Counters {
    // Both counters are read at construction, so a Counters declared mid-test is the baseline from
    // that point.
    std::int32_t futures = FutureBase::instanceCounter();
    std::int32_t items = WorkItemBase::instanceCounter();
};

std::uint32_t drawId() {
    // Every call draws a new id from the shared counter, narrowed to 32 bits, so the ids in a test
    // never repeat.
    return static_cast<std::uint32_t>(nextWorkItemId());
}

TEST(WorkItem, RefusedPostGivesNoFutureAndRestoresTheLiveCounters) {
    Target target;
    Completions<ComUnitResult> cb;
    // Never started, so the filler stays queued and fills the single slot.
    auto* ao = new Active(1);
    auto* filler = new AsyncWorkItem<ComUnitResult>(
        new SyncWorkItem1<ComUnitResult, long>(&target, &Target::answer, 1L, drawId()));
    ASSERT_TRUE(postWorkItem(*ao, filler, 0));

    const Counters before;
    // One async item adds one future and two work items, the wrapper and the inner sync item, as
    // the +1 and +2 checks show.
    auto* item = new AsyncWorkItem<ComUnitResult>(
        new SyncWorkItem1<ComUnitResult, long>(&target, &Target::answer, 2L, drawId()), &cb,
        &Completions<ComUnitResult>::done);
    EXPECT_EQ(FutureBase::instanceCounter(), before.futures + 1);
    EXPECT_EQ(WorkItemBase::instanceCounter(), before.items + 2);
    // A refused post returns a null pointer and destroys the item and its future without a
    // callback, so the counters fall back to the baseline.
    SOCmnPointer<Future<ComUnitResult>> future = postWorkItem(*ao, item, 0);
    EXPECT_FALSE(future);
    EXPECT_EQ(FutureBase::instanceCounter(), before.futures);
    EXPECT_EQ(WorkItemBase::instanceCounter(), before.items);
    EXPECT_TRUE(cb.calls().empty());

    // Releasing the unstarted object frees the filler's future and both of its items, which puts
    // the counters one future and two items below the baseline.
    ao->release(); // cancels the filler, which has no callback
    EXPECT_EQ(FutureBase::instanceCounter(), before.futures - 1);
    EXPECT_EQ(WorkItemBase::instanceCounter(), before.items - 2);
    EXPECT_TRUE(target.calls.empty());
}

TEST(WorkItem, CancelledItemsCallBackOnceOnTheCancellingThreadWithTheNotDoneResult) {
    Target target;
    Completions<ComUnitResult> plain;
    Completions<ComUnitRes<unsigned long>> withCtx;
    const Counters before;
    auto* ao = new Active(10);
    // The object's thread runs but takes nothing: the items are still queued when another thread
    // stops the object, and that thread, not the object's, must see the callbacks.
    ao->start();
    // Running but suspended, the thread takes nothing, so both items are still queued when the
    // other thread cancels them.
    ao->suspend();
    const std::uint32_t id1 = drawId();
    const std::uint32_t id2 = drawId();
    auto f1 = postWorkItem(*ao,
                           new AsyncWorkItem<ComUnitResult>(
                               new SyncWorkItem1<ComUnitResult, long>(&target, &Target::answer, 0L, id1),
                               &plain, &Completions<ComUnitResult>::done),
                           0);
    auto f2 =
        postWorkItem(*ao,
                     new AsyncWorkItemCtx<ComUnitRes<unsigned long>>(
                         new SyncWorkItem2<ComUnitRes<unsigned long>, SOCmnString, unsigned long>(
                             &target, &Target::start, SOCmnString("zone"), 77UL, id2),
                         &withCtx, &Completions<ComUnitRes<unsigned long>>::doneCtx, SOCmnString("ctx")),
                     1);
    ASSERT_TRUE(f1);
    ASSERT_TRUE(f2);
    EXPECT_EQ(f1->getId(), id1);
    EXPECT_EQ(f2->getId(), id2);

    std::thread::id cancelling;
    std::thread canceller([&] {
        cancelling = std::this_thread::get_id();
        // The second stop and the clear must not call back again: each Completions expects exactly
        // one call.
        ao->stop();
        ao->stop();
        ao->clear();
    });
    canceller.join();
    ao->release();

    const auto p = plain.calls();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].state, FutureBase::kCancelled);
    // A cancelled item reports the same not-done code, 2, that a pending future shows.
    EXPECT_EQ(p[0].result.getCode(), 2);
    EXPECT_EQ(p[0].id, id1);
    EXPECT_EQ(p[0].thread, cancelling);
    const auto c = withCtx.calls();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].state, FutureBase::kCancelled);
    EXPECT_EQ(c[0].result, (ComUnitRes<unsigned long>(2, 0)));
    EXPECT_EQ(c[0].ctx, "ctx");
    EXPECT_EQ(c[0].thread, cancelling);
    EXPECT_EQ(f1->getState(), FutureBase::kCancelled);
    EXPECT_EQ(f1->getResult(), 2);
    EXPECT_TRUE(target.calls.empty());

    // Dropping the last future references frees everything, so the counters return to the baseline
    // taken before the object was created.
    f1.reset();
    f2.reset();
    EXPECT_EQ(FutureBase::instanceCounter(), before.futures);
    EXPECT_EQ(WorkItemBase::instanceCounter(), before.items);
}

TEST(WorkItem, DoneItemsCarryTheirResultAndCallBackOnTheExecutingThread) {
    Target target;
    Completions<ComUnitResult> results;
    Completions<ComUnitRes<unsigned long>> started;
    auto* ao = new Active(10);
    const std::uint32_t id = drawId();
    auto f1 = postWorkItem(*ao,
                           new AsyncWorkItem<ComUnitResult>(
                               new SyncWorkItem1<ComUnitResult, long>(&target, &Target::answer, 0L, id),
                               &results, &Completions<ComUnitResult>::done),
                           0);
    auto f2 =
        postWorkItem(*ao,
                     new AsyncWorkItemCtx<ComUnitRes<unsigned long>>(
                         new SyncWorkItem2<ComUnitRes<unsigned long>, SOCmnString, unsigned long>(
                             &target, &Target::start, SOCmnString("zone"), 4711UL, drawId()),
                         &started, &Completions<ComUnitRes<unsigned long>>::doneCtx, SOCmnString("job 1")),
                     0);
    // Both are posted before start, so each future is still pending when checked.
    ASSERT_TRUE(f1 && f2);
    EXPECT_EQ(f1->getState(), FutureBase::kPending);
    EXPECT_EQ(f1->getResult(), 2); // not done yet: the not-done value
    ao->start();
    // Wait on each Completions separately, since every object has its own auto-reset event.
    ASSERT_TRUE(results.called.wait(kHandOffMs));
    ASSERT_TRUE(started.called.wait(kHandOffMs));
    ao->stop();

    const auto r = results.calls();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].state, FutureBase::kDone);
    EXPECT_EQ(r[0].result, 0);
    EXPECT_EQ(r[0].id, id);
    // A completed item calls back on the object's thread, not on the thread that posted it.
    EXPECT_NE(r[0].thread, std::this_thread::get_id());
    EXPECT_EQ(f1->getState(), FutureBase::kDone);
    EXPECT_EQ(f1->getResult(), 0);
    const auto s = started.calls();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].result, (ComUnitRes<unsigned long>(0, 4711)));
    EXPECT_EQ(s[0].ctx, "job 1");
    // Both were posted with queue argument 0, and they ran in the order they were posted.
    EXPECT_EQ(target.calls, (std::vector<std::string>{"answer 0", "start zone"}));
    ao->release();
}

TEST(WorkItem, ArgumentsAreCopiesOfTheirOwn) {
    Target target;
    SOCmnPointer<Token> token(new Token);
    SOCmnString text("abc");
    auto* item =
        new SyncWorkItem2<int, SOCmnString, SOCmnPointer<Token>>(&target, &Target::grow, text, token, 5);
    // The item holds its own copy of the pointer, which raises the count from 1 to 2.
    EXPECT_EQ(token->getRefCount(), 2); // the item's own reference
    // The item copied text when it was built, so this change never reaches the bound call.
    text += "changed by the caller";

    item->execute();
    EXPECT_EQ(item->getResult(), 4);
    item->execute(); // the function changed only its own copy
    EXPECT_EQ(item->getResult(), 4);
    EXPECT_EQ(target.seenTokenRefs, 2);
    // The stored argument keeps its original value after both executions.
    EXPECT_EQ(item->getArg<0>(), "abc");
    EXPECT_EQ(item->getId(), 5u);
    item->release();
    // Releasing the item drops its reference, leaving only the test's pointer.
    EXPECT_EQ(token->getRefCount(), 1);

    int counter = 0;
    auto* noRes =
        new SyncWorkItemNoRes2<int*, SOCmnString>(&target, &Target::noRes, &counter, SOCmnString("x"), 6);
    noRes->execute();
    noRes->release();
    EXPECT_EQ(counter, 1);

    auto* six = new SyncWorkItem6<int, SOCmnString, SOCmnString, unsigned long, long, long, int>(
        &target, &Target::six, SOCmnString("a"), SOCmnString("b"), 1UL, 2L, 3L, 4, 7);
    six->execute();
    EXPECT_EQ(six->getResult(), 6);
    six->release();

    auto* timer = new SyncWorkItemNoRes0(&target, &Target::tick, 8);
    timer->execute();
    timer->release();
    EXPECT_EQ(target.calls, (std::vector<std::string>{"grow abc+", "grow abc+", "noRes x", "ab10", "tick"}));
}

TEST(WorkItem, CancelActsOnlyOnAPendingItemAndTheCallbackRunsAtMostOnce) {
    Target target;
    Completions<int> cb;
    const Counters before;
    {
        // Done, then cancelled: stays done, no second callback.
        auto* item = new AsyncWorkItem<int>(new SyncWorkItem0<int>(&target, &Target::tick2, drawId()), &cb,
                                            &Completions<int>::done);
        // Cancel after completion leaves the future done and its result 2 in place, and calls back
        // no second time.
        item->execute();
        item->cancel();
        EXPECT_EQ(item->getFuture()->getState(), FutureBase::kDone);
        EXPECT_EQ(item->getFuture()->getResult(), 2);
        item->release();
    }
    {
        // Cancelled twice, then run by mistake: one callback, and the future stays cancelled.
        auto* item = new AsyncWorkItem<int>(new SyncWorkItem0<int>(&target, &Target::tick2, drawId()), &cb,
                                            &Completions<int>::done);
        item->cancel();
        item->cancel();
        // Running a cancelled item does not call the function: the result stays 0, not 2.
        item->execute();
        EXPECT_EQ(item->getFuture()->getState(), FutureBase::kCancelled);
        EXPECT_EQ(item->getFuture()->getResult(), 0);
        item->release();
    }
    {
        // The bound function throws: the callback runs once with the future pending, the
        // exception goes on, and a later cancel calls nobody back.
        auto* item = new AsyncWorkItem<int>(new SyncWorkItem0<int>(&target, &Target::fails, drawId()), &cb,
                                            &Completions<int>::done);
        // The exception leaves execute after the callback has already run once with the future
        // still pending.
        EXPECT_THROW(item->execute(), std::runtime_error);
        item->cancel();
        item->release();
    }
    {
        // No callback at all.
        auto* item = new AsyncWorkItem<int>(new SyncWorkItem0<int>(&target, &Target::tick2, drawId()));
        item->execute();
        EXPECT_EQ(item->getFuture()->getResult(), 2);
        item->release();
    }
    const auto calls = cb.calls();
    // Three of the four items have a callback, and each of those fired exactly once.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].state, FutureBase::kDone);
    EXPECT_EQ(calls[1].state, FutureBase::kCancelled);
    EXPECT_EQ(calls[2].state, FutureBase::kPending);
    EXPECT_EQ(FutureBase::instanceCounter(), before.futures);
    EXPECT_EQ(WorkItemBase::instanceCounter(), before.items);
}

} // namespace
