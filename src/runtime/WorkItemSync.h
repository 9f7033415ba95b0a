#pragma once
// Bound items: a target object, one of its member functions and copies of the arguments, run on
// the executing thread with the identifier the poster drew.
//
// Arguments are copied when the item is built, so the poster may change or drop its own values at
// once: strings are copied by value, SOCmnPointer arguments hold a reference of their own until
// the item goes, plain pointers and numbers are copied as they are. The call hands the function
// the stored copies: a parameter taken by value gets a fresh copy of its own, a reference parameter
// sees the item's copy.
//
// The names callers use: SyncWorkItem0<R> ... SyncWorkItem9<R, A1..A9> for calls with a result,
// SyncWorkItemNoRes0 and SyncWorkItemNoRes2<A1, A2> without; the argument holders are
// WorkItem1Base<A1> ... WorkItem9Base<A1..A9>.
//
// Thread contract: as WorkItemBase (built on the posting thread, run on the executing thread).
#include <cstdint>
#include <tuple>

#include "runtime/WorkItemBase.h"
#include "runtime/WorkItemCall.h"

// Holds the copies of the call's arguments, in order.
template <class... A>
class WorkItemArgs {
public:
    virtual ~WorkItemArgs() = default;

    template <std::size_t I>
    const auto& getArg() const {
        return std::get<I>(m_args);
    }

protected:
    explicit WorkItemArgs(const A&... args) : m_args(args...) {}

    std::tuple<A...> m_args;
};

template <class A1>
using WorkItem1Base = WorkItemArgs<A1>;
template <class A1, class A2>
using WorkItem2Base = WorkItemArgs<A1, A2>;
template <class A1, class A2, class A3>
using WorkItem3Base = WorkItemArgs<A1, A2, A3>;
template <class A1, class A2, class A3, class A4, class A5, class A6>
using WorkItem6Base = WorkItemArgs<A1, A2, A3, A4, A5, A6>;
template <class A1, class A2, class A3, class A4, class A5, class A6, class A7, class A8, class A9>
using WorkItem9Base = WorkItemArgs<A1, A2, A3, A4, A5, A6, A7, A8, A9>;

// Calls target->fn(args...) and keeps its result (SyncWorkItemWithResBase<R>::getResult).
template <class R, class... A>
class SyncWorkItem : public SyncWorkItemWithResBase<R>, public WorkItemArgs<A...> {
public:
    template <class T, class M>
    SyncWorkItem(T* target, M fn, const A&... args, std::uint32_t id)
        : SyncWorkItemWithResBase<R>(id), WorkItemArgs<A...>(args...), m_call(target, fn) {}

    R invoke() override {
        if (!m_call.isSet())
            return R{};
        return std::apply([this](A&... a) { return m_call(a...); }, this->m_args);
    }

protected:
    ~SyncWorkItem() override = default;

private:
    MemberCall<R, A&...> m_call;
};

// Calls target->fn(args...) for its effect only.
template <class... A>
class SyncWorkItemNoRes : public SyncWorkItemNoResBase, public WorkItemArgs<A...> {
public:
    template <class T, class M>
    SyncWorkItemNoRes(T* target, M fn, const A&... args, std::uint32_t id)
        : SyncWorkItemNoResBase(id), WorkItemArgs<A...>(args...), m_call(target, fn) {}

    void invoke() override {
        if (m_call.isSet())
            std::apply([this](A&... a) { m_call(a...); }, this->m_args);
    }

protected:
    ~SyncWorkItemNoRes() override = default;

private:
    MemberCall<void, A&...> m_call;
};

using SyncWorkItemNoRes0 = SyncWorkItemNoRes<>;
template <class A1, class A2>
using SyncWorkItemNoRes2 = SyncWorkItemNoRes<A1, A2>;

template <class R>
using SyncWorkItem0 = SyncWorkItem<R>;
template <class R, class A1>
using SyncWorkItem1 = SyncWorkItem<R, A1>;
template <class R, class A1, class A2>
using SyncWorkItem2 = SyncWorkItem<R, A1, A2>;
template <class R, class A1, class A2, class A3>
using SyncWorkItem3 = SyncWorkItem<R, A1, A2, A3>;
template <class R, class A1, class A2, class A3, class A4, class A5, class A6>
using SyncWorkItem6 = SyncWorkItem<R, A1, A2, A3, A4, A5, A6>;
template <class R, class A1, class A2, class A3, class A4, class A5, class A6, class A7, class A8, class A9>
using SyncWorkItem9 = SyncWorkItem<R, A1, A2, A3, A4, A5, A6, A7, A8, A9>;
