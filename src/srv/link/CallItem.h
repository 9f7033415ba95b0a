#pragma once
// One configured call item (Call_0, Call_1, ...): the unit of call control that a client
// addresses through the call tag of the same name. The call manager owns the items.
//
// Thread contract: m_lock guards the owner link, the name and the timer ids; every operation that
// reads or changes them takes it. The End Faulty period is fixed at construction.
#include <cstdint>

#include "kit/SOCmnObject.h"
#include "kit/SOCmnString.h"
#include "srv/core/Mutex.h"

class CallManager;

class CallItem : public SOCmnObject {
public:
    static constexpr std::uint32_t kObjectType = 0x8000000;

    // The End Faulty period is the application's configured period (seconds) times 1000, taken
    // now; with the default of -1 it is never used, because End Faulty mode stays off then.
    explicit CallItem(const SOCmnString& name);

    // A null manager is refused (0); otherwise the item remembers its owner (1).
    int setCallManager(CallManager* manager);
    CallManager* getCallManager();

    SOCmnString getName();

    std::uint32_t getEndFaultyPeriod() const { return m_endFaultyPeriodMs; }

    // Cancel the job-supervision timer, then the End Faulty timer, where one is pending.
    void cancelTimers();
    void cancelJobSupervisionTimer();
    void cancelEndFaultyTimer();

protected:
    ~CallItem() override;

private:
    Mutex m_lock;
    CallManager* m_owner = nullptr;          // m_lock
    SOCmnString m_name;                      // m_lock
    std::uint32_t m_jobSupervisionTimer = 0; // m_lock
    std::uint32_t m_endFaultyTimer = 0;      // m_lock
    const std::uint32_t m_endFaultyPeriodMs;
};
