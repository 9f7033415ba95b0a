#pragma once
// Roots of the work-item family: an item binds a target object, one of its member functions and
// copies of the call's arguments, and is handed to another thread (an ActiveObject queue or the
// TimerQueue) that runs it.
//
// Thread contract: an item is built and filled on the posting thread before it is posted; after
// that only the thread that runs it (execute) or the thread that cancels it (cancel) touches it,
// never both at once, so its fields need no lock. The reference count may be changed from any
// thread. The live counter counts every item from construction to destruction.
#include <cstdint>

#include "kit/SOCmnWorkItem.h"
#include "runtime/LiveCounters.h"

class WorkItemBase : public SOCmnWorkItem {
public:
    // Object type value of every work item and future.
    static constexpr std::uint32_t kObjectType = 0x8000000;

    // The item's identifier (from nextWorkItemId, or the timer id for timer items).
    virtual std::uint32_t getId() const = 0;
    // The item will not run. Default: nothing to undo.
    virtual void cancel() {}

    // Items alive in the process; traced at shutdown.
    static std::int32_t instanceCounter() { return LiveCount<LiveKind::WorkItemBase>::count(); }

protected:
    WorkItemBase() : SOCmnWorkItem(kObjectType) {}
    ~WorkItemBase() override = default;

private:
    LiveCount<LiveKind::WorkItemBase> m_live;
};

// An item that runs on the executing thread and keeps the identifier it was built with.
class SyncWorkItemBase : public WorkItemBase {
public:
    std::uint32_t getId() const override { return m_id; }

protected:
    explicit SyncWorkItemBase(std::uint32_t id) : m_id(id) {}
    ~SyncWorkItemBase() override = default;

private:
    const std::uint32_t m_id;
};

// A bound call without result: running the item is calling the function.
class SyncWorkItemNoResBase : public SyncWorkItemBase {
public:
    void execute() override { invoke(); }
    virtual void invoke() = 0;

protected:
    using SyncWorkItemBase::SyncWorkItemBase;
    ~SyncWorkItemNoResBase() override = default;
};

// A bound call with a result of type R, kept in the item once it ran. Number types start at 0,
// the unit results at their "not carried out" default.
template <class R>
class SyncWorkItemWithResBase : public SyncWorkItemBase {
public:
    void execute() override { m_result = invoke(); }
    virtual R invoke() = 0;
    const R& getResult() const { return m_result; }

protected:
    using SyncWorkItemBase::SyncWorkItemBase;
    ~SyncWorkItemWithResBase() override = default;

private:
    R m_result{};
};
