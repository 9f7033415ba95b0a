#pragma once
// The poster's view of a posted item's outcome. Nobody waits for a future: the poster reads its
// state when it likes, or keeps it until the item's completion callback hands it back.
//
// States: pending (0) at creation; done (2) once the item ran and stored its result; cancelled (1)
// when the item was cancelled before it ran. A future never leaves done or cancelled.
//
// Thread contract: any thread reads a future; the executing (or cancelling) thread writes it.
// State and result change together under the future's own lock. The live counter counts every
// future from construction to destruction.
#include <cstdint>

#include "kit/SOCmnObject.h"
#include "runtime/LiveCounters.h"
#include "runtime/Mutex.h"

class FutureBase : public SOCmnObject {
public:
    static constexpr std::uint32_t kObjectType = 0x8000000;
    static constexpr std::int32_t kPending = 0;
    static constexpr std::int32_t kCancelled = 1;
    static constexpr std::int32_t kDone = 2;

    std::int32_t getState() const {
        MutexGuard guard(m_mutex);
        return m_state;
    }
    // The identifier of the item the future belongs to.
    std::uint32_t getId() const { return m_id; }

    // Pending -> cancelled. False (and no change) when the item already ran or was cancelled.
    bool cancel() {
        MutexGuard guard(m_mutex);
        if (m_state != kPending)
            return false;
        m_state = kCancelled;
        return true;
    }

    // Futures alive in the process; traced at shutdown.
    static std::int32_t instanceCounter() { return LiveCount<LiveKind::FutureBase>::count(); }

protected:
    explicit FutureBase(std::uint32_t id) : SOCmnObject(kObjectType), m_id(id) {}
    ~FutureBase() override = default;

    mutable Mutex m_mutex;
    std::int32_t m_state = kPending; // m_mutex

private:
    const std::uint32_t m_id;
    LiveCount<LiveKind::FutureBase> m_live;
};

template <class R>
class Future : public FutureBase {
public:
    // The stored result once done; otherwise R's not-done value (0 for numbers, code 2 for the
    // unit results), so a caller tells "did not run" from "answered 2" only through getState.
    virtual R getResult() const = 0;

protected:
    using FutureBase::FutureBase;
    ~Future() override = default;
};

template <class R>
class FutureImp final : public Future<R> {
public:
    explicit FutureImp(std::uint32_t id) : Future<R>(id) {}

    R getResult() const override {
        MutexGuard guard(this->m_mutex);
        return this->m_state == FutureBase::kDone ? m_result : R{};
    }
    // Pending -> done with the value. False (and no change) when cancelled or done already.
    bool setResult(const R& value) {
        MutexGuard guard(this->m_mutex);
        if (this->m_state != FutureBase::kPending)
            return false;
        m_result = value;
        this->m_state = FutureBase::kDone;
        return true;
    }

private:
    ~FutureImp() override = default;

    R m_result{}; // m_mutex
};
