#pragma once
// The unit model's root: one Device per configured network controller, and the Parallel
// Reconnect delay of the unit pairs. Diagnostic events and connection changes enter the model
// here (updateUnit, removeAllUnitStates, markBoosterSpareSwitch).
//
// Thread contract: the device list is a synchronized kit list (its own lock), filled while
// config.xml is read; any thread looks devices up and updates units, which take their own locks.
// The manager holds no lock while it calls a unit. The delay is written while config.xml is read
// and read by the unit pairs afterwards; an atomic.
#include <atomic>
#include <cstdint>

#include "kit/KitList.h"
#include "kit/SOCmnObject.h"
#include "kit/SOCmnPointer.h"
#include "kit/SOCmnString.h"
#include "platform/FileTime.h"
#include "srv/link/Device.h"

class UnitManager : public SOCmnObject {
public:
    static constexpr std::uint32_t kObjectType = 0x8000000;
    static constexpr std::uint32_t kDefaultParallelReconnectDelayMs = 10000;

    UnitManager();

    std::uint32_t getParallelReconnectDelay() const { return m_parallelReconnectDelay.load(); }
    void setParallelReconnectDelay(std::uint32_t ms) { m_parallelReconnectDelay.store(ms); }

    // Keeps the device under its name; 1, 0 for null or a name that is taken.
    int add(Device* device);
    // The device with a reference, or null.
    SOCmnPointer<Device> get(const SOCmnString& name);
    // Empties the unit list of every device (application cleanup); the devices stay. 1.
    int removeAllDevices();

    // Applies one diagnostic event (or connection change) to a unit; the result of Unit::update,
    // or 0 when the device or the unit is unknown.
    int updateUnit(const SOCmnString& deviceName, const SOCmnString& unitName, std::int32_t id,
                   std::uint32_t state, std::uint32_t eventType, const SOCmnString& text,
                   std::uint32_t action, platform::FileTime time, const SOCmnString& unitNameText,
                   const SOCmnString& serialNumber, const SOCmnString& inputContactName,
                   const SOCmnString& unitTypeText);
    // A booster's spare switch went on (or back): the unit's flag and the opposite on the spare.
    int markBoosterSpareSwitch(const SOCmnString& deviceName, const SOCmnString& unitName,
                               const SOCmnString& spareUnitName, int on);
    // The controller disconnected: every unit of its device except the partner controller's own
    // unit is reduced to UNITNOTCONNECT and its spare-switch flag cleared.
    int removeAllUnitStates(const SOCmnString& deviceName);

    // A connect state on a unit (no path of the server uses these).
    int setUnitConnectState(const SOCmnString& deviceName, const SOCmnString& unitName,
                            std::uint32_t eventType);
    int setUnitConnected(const SOCmnString& deviceName, const SOCmnString& unitName);
    int setUnitNotConnected(const SOCmnString& deviceName, const SOCmnString& unitName);

protected:
    ~UnitManager() override;

private:
    std::atomic<std::uint32_t> m_parallelReconnectDelay{kDefaultParallelReconnectDelayMs};
    KitList<SOCmnPointer<Device>> m_devices;
};
