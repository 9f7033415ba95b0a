#pragma once
// The unit pair of one device: its main network controller and, optionally, a backup controller,
// and which of the two is active. The device's call, BGM, alarm and fault operations go to the
// active unit.
//
// Thread contract: the units are set while config.xml is read (main thread) and only read
// afterwards. m_mutex guards the active index; it is taken by any thread that asks for the active
// unit and is never held while the pair calls a unit, the node or the unit model.
#include <cstdint>

#include "kit/SOCmnObject.h"
#include "kit/SOCmnPointer.h"
#include "kit/SOCmnString.h"
#include "srv/core/Mutex.h"
#include "srv/link/CComUnit.h"

class CNode;

class CComUnitPair : public SOCmnObject {
public:
    // Active index values.
    static constexpr int kBackupIndex = 0;
    static constexpr int kMainIndex = 1;

    // `name` is the device's name, the pair's key in the application's pair map.
    explicit CComUnitPair(const SOCmnString& name);

    const SOCmnString& getName() const { return m_name; }

    // Look the unit up by name in the application's connection map, keep it (or none) instead of
    // the previous one and link it back to this pair. 1 when a unit of that name was found.
    int setMainUnit(const SOCmnString& name);
    int setBackupUnit(const SOCmnString& name);

    CComUnit* getMainUnit() const { return m_mainUnit.get(); }
    CComUnit* getBackupUnit() const { return m_backupUnit.get(); }
    int hasBackupUnit() const { return m_backupUnit ? 1 : 0; }
    CComUnit* getUnit(int isMain) const { return isMain ? getMainUnit() : getBackupUnit(); }

    // The unit of the active index (no reference added; the pair keeps its units until cleanup).
    CComUnit* getActiveUnit();
    int getActiveIndex();

    // The device node (no reference: the node is attached by the address-space configuration).
    void setNode(CNode* node) { m_node = node; }
    CNode* getNode() const { return m_node; }

protected:
    ~CComUnitPair() override;

private:
    const SOCmnString m_name;
    Mutex m_mutex;
    int m_activeIndex = kMainIndex; // m_mutex
    CNode* m_node = nullptr;
    SOCmnPointer<CComUnit> m_mainUnit;
    SOCmnPointer<CComUnit> m_backupUnit;
};
