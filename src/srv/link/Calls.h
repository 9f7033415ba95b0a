#pragma once
// The vocabulary that the call items share: the internal call state, the base that carries one,
// and one call started on one network controller for one call item (a sub-call).
//
// Thread contract: Calls and SubCallItem have no lock of their own. The state is a single aligned
// 32-bit value: the event sink writes a sub-call's state (CallManager::update) and a controller
// thread does on a lost connection, both while holding the owning call item's lock; everything
// else that touches a sub-call does so under that lock too. The constant fields (key, call id,
// controller name) are fixed at construction.
#include <atomic>
#include <cstdint>

#include "kit/SOCmnObject.h"
#include "kit/SOCmnString.h"
#include "runtime/LiveCounters.h"

class CallItem;

// Internal call state; each faulty state is its plain state plus one, and the values are ordered
// (a call item follows the most advanced state of its sub-calls).
enum CallState : std::int32_t {
    eInactive = 0,
    eStart = 1,
    eStartFaulty = 2,
    eMessages = 3,
    eMessagesFaulty = 4,
    eLiveSpeech = 5,
    eLiveSpeechFaulty = 6,
    eEnd = 7,
    eEndFaulty = 8,
    eUndefined = 9,
};

// Call states as the Open Interface reports them (TOICallState), and the value that stands for
// "no Open Interface state".
namespace toi {
constexpr std::int32_t kStart = 0;
constexpr std::int32_t kMessages = 2;
constexpr std::int32_t kLiveSpeech = 3;
constexpr std::int32_t kEnd = 5;
constexpr std::int32_t kAbort = 6;
constexpr std::int32_t kInactive = 7;
constexpr std::int32_t kNone = 8;
} // namespace toi

// Display name of a state ("Start Faulty"), or "" for Undefined and values outside the table.
const char* callStateName(std::int32_t state);

class Calls : public SOCmnObject {
public:
    static constexpr std::uint32_t kObjectType = 0x8000000;

    explicit Calls(std::uint32_t objectType) : SOCmnObject(objectType) {}

    // Stores the state (with a debug trace that names the call by getTraceName).
    virtual void setState(std::int32_t state);
    std::int32_t getState() const { return m_state.load(std::memory_order_acquire); }

protected:
    ~Calls() override = default;
    // What the debug trace of setState names the call by.
    virtual SOCmnString getTraceName() const = 0;

private:
    std::atomic<std::int32_t> m_state{eInactive};
};

class SubCallItem : public Calls {
public:
    // The key is "<controller>$$$<call id>": call id 17 on controller "A" gives "A$$$17".
    SubCallItem(std::int32_t callId, const SOCmnString& comUnitName);

    static SOCmnString makeKey(const SOCmnString& comUnitName, std::int32_t callId);

    std::int32_t getCallId() const { return m_callId; }
    const SOCmnString& getComUnitName() const { return m_comUnitName; }
    const SOCmnString& getKey() const { return m_key; }

    // A null item changes nothing (0); otherwise the item becomes the parent (1). No reference:
    // the item owns its sub-calls.
    int setParent(CallItem* item);
    CallItem* getParent() const { return m_parent; }

    // Set once a stop of this call was answered with success: it is not stopped again.
    int isStopRequested() const { return m_stopRequested; }
    void setStopRequested(int flag) { m_stopRequested = flag ? 1 : 0; }

    // Stores the state and lets the parent aggregate it (which may remove this sub-call). An
    // exception on the way is traced here and goes no further.
    void setState(std::int32_t state) override;

    // Sub-calls alive in the process; traced at shutdown.
    static std::int32_t instanceCounter() { return LiveCount<LiveKind::SubCallItem>::count(); }

protected:
    ~SubCallItem() override;
    SOCmnString getTraceName() const override { return m_key; }

private:
    CallItem* m_parent = nullptr;
    const SOCmnString m_comUnitName;
    const SOCmnString m_key;
    const std::int32_t m_callId;
    int m_stopRequested = 0; // the parent's lock
    LiveCount<LiveKind::SubCallItem> m_live;
};
