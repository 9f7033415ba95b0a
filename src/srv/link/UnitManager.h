#pragma once
// The unit model's root: what the server knows about the units behind every network controller,
// and the Parallel Reconnect delay of the unit pairs.
//
// Thread contract: the delay is written while config.xml is read (main thread) and read by the
// unit pairs' timer starts afterwards; it is an atomic so a reader never needs a lock.
#include <atomic>
#include <cstdint>

#include "kit/SOCmnObject.h"

class UnitManager : public SOCmnObject {
public:
    static constexpr std::uint32_t kObjectType = 0x8000000;
    static constexpr std::uint32_t kDefaultParallelReconnectDelayMs = 10000;

    UnitManager();

    std::uint32_t getParallelReconnectDelay() const { return m_parallelReconnectDelay.load(); }
    void setParallelReconnectDelay(std::uint32_t ms) { m_parallelReconnectDelay.store(ms); }

    // Empties the unit lists of the devices (application cleanup); 1.
    int removeAllDevices();

protected:
    ~UnitManager() override;

private:
    std::atomic<std::uint32_t> m_parallelReconnectDelay{kDefaultParallelReconnectDelayMs};
};
