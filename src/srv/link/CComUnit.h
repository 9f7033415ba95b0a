#pragma once
// One configured communication unit: the link to one Calvora network controller. An ActiveObject
// whose thread owns the controller's Open Interface connection; other threads reach the
// controller only by posting the unit's operations to its queues.
//
// The units are created stopped while config.xml is read and kept in the application's connection
// map by name; the application starts their threads when a client activates an AE subscription
// and stops them at shutdown. The device's unit pair links itself here (setPair).
//
// Thread contract:
// - The connection state and the two "tags changed" flags are read and written by any thread
//   under m_stateMutex; the application thread takes and clears the flags at its timeouts.
// - The configuration fields (name, address, port, user, password, backup flag, reset output) are
//   written only while config.xml is read, before any thread of the unit runs, and only read
//   afterwards.
// - The pair link is set while config.xml is read and only read afterwards.
// - m_stateMutex is never held while the unit calls its node, its pair, the managers or the
//   Open Interface.
#include <cstdint>

#include "kit/SOCmnString.h"
#include "srv/core/ActiveObject.h"
#include "srv/core/ComUnitResult.h"
#include "srv/core/Mutex.h"

class CComUnitPair;
class CNode;

class CComUnit : public ActiveObject {
public:
    static constexpr std::uint32_t kMaxQueueLength = 50000;
    static constexpr std::uint32_t kWaitTimeoutMs = 5000;

    // UnitConnectionState.
    static constexpr std::uint32_t kDisconnected = 1;
    static constexpr std::uint32_t kConnected = 2; // logged on, not yet running
    static constexpr std::uint32_t kRunning = 3;   // subscribed and the existing events replayed

    explicit CComUnit(const SOCmnString& name);

    // The unit's name: its key in the application's connection map.
    const SOCmnString& getName() const { return m_name; }
    const SOCmnString& getKey() const { return m_name; }
    // Case-sensitive, as the map compares keys.
    bool hasKey(const SOCmnString& key) const { return key == m_name; }

    // Configuration (config.xml). The password is kept here only and never traced.
    void setIpAddress(const SOCmnString& address) { m_ipAddress = address; }
    void setUserName(const SOCmnString& user) { m_userName = user; }
    void setPassword(const SOCmnString& password) { m_password = password; }
    void setPort(std::uint16_t port) { m_port = port; }
    void setBackup(int backup) { m_backup = backup ? 1 : 0; }
    void setResetControlOutputName(const SOCmnString& name) { m_resetControlOutputName = name; }
    const SOCmnString& getIpAddress() const { return m_ipAddress; }
    const SOCmnString& getUserName() const { return m_userName; }
    std::uint16_t getPort() const { return m_port; }
    int isBackup() const { return m_backup; }
    const SOCmnString& getResetControlOutputName() const { return m_resetControlOutputName; }

    // Connection state: 1, 2 or 3 (under m_stateMutex).
    std::uint32_t getConnectionState();
    // 1 when the state is 2 or 3.
    int isConnectedOrRunning();
    // Stores the state; a change raises both "tags changed" flags so the application thread
    // refreshes the node's tags from this unit. Runs on the unit thread.
    void setConnectionState(std::uint32_t state);

    void setUnitTagsChanged();
    void setResourceTagsChanged();
    // The flag as it was, and cleared (under m_stateMutex).
    int testAndClearUnitTagsChanged();
    int testAndClearResourceTagsChanged();

    // The owning pair (set by the pair) and, through it, the device node; null when no device
    // names this unit.
    void setPair(CComUnitPair* pair) { m_pair = pair; }
    CComUnitPair* getPair() const { return m_pair; }
    CNode* getNode() const;
    // The other unit of the pair (the main unit for a backup unit; the backup unit, possibly
    // none, for a main unit).
    CComUnit* getPartnerUnit() const;

    // Posts the time synchronisation to the unit's high queue; the unit thread reads the local
    // time when it runs the item. Nothing waits for it.
    void setTimeAsync();

protected:
    ~CComUnit() override;

    // Sets the controller's time; runs on the unit thread.
    ComUnitResult _setTime();

private:
    const SOCmnString m_name;
    SOCmnString m_ipAddress;
    SOCmnString m_userName;
    SOCmnString m_password;
    std::uint16_t m_port = 0;
    SOCmnString m_resetControlOutputName;
    int m_backup = 0;
    CComUnitPair* m_pair = nullptr;

    Mutex m_stateMutex;
    std::uint32_t m_connectionState = kDisconnected; // m_stateMutex
    int m_unitTagsChanged = 0;                       // m_stateMutex
    int m_resourceTagsChanged = 0;                   // m_stateMutex
};
