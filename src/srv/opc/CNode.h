#pragma once
// The namespace node of one configured device: one network controller, optionally paired with a
// backup controller. The configuration reader creates it, names it, places it under the root,
// attaches the device's unit pair and adds the device's datapoint tags and its input and output
// aliases. The node makes its three fixed children itself: "Fault" (5005), "Emergency" (5006) and
// the controllers' connection state "State" (5009), each named as the OPC manager names them at
// the time the node is built (config.xml may rename them before the devices).
//
// It is where the state of a device meets the address space: it offers lookups over its children
// and aliases to the controller threads (subscriptions, call and BGM routing) and carries the tag
// updates that the application thread runs.
//
// Thread contract: the node has no lock. Its children, its aliases and its pair link are fixed
// once config.xml has been read (main thread); afterwards any thread may run the lookups, which
// read either those or what other objects guard: the active controller under the pair's lock,
// devices and units under the unit model's locks, the kit's child lists under their own lock, a
// tag's state word as an atomic. Every accessor copes with a node that has no pair and a pair
// that has no unit (it answers empty, false or null). The tag updates run on the application
// thread only.
#include <atomic>
#include <cstdint>
#include <vector>

#include "kit/KitList.h"
#include "kit/SOCmnPointer.h"
#include "kit/SOCmnString.h"
#include "kit/SODaSNode.h"
#include "srv/link/Unit.h"
#include "srv/opc/CAliasOutput.h"
#include "srv/opc/CTag.h"

class CComUnit;
class CComUnitPair;

class CNode : public SODaSNode {
public:
    // Node property "HIERARCHY".
    static constexpr std::uint32_t kHierarchyPropertyId = 6666;
    // Item property of every data tag: its datapoint type.
    static constexpr std::uint32_t kDatapointTypePropertyId = 5001;

    using InputAliasList = std::vector<SOCmnPointer<CAliasInput>>;
    using OutputAliasList = std::vector<SOCmnPointer<CAliasOutput>>;

    // Builds the three children; raises the kit's "Out of memory" when one cannot be allocated.
    CNode();

    // ---- pair and units ---------------------------------------------------------------------
    // The pair sets and clears its back link (CComUnitPair::setNode and its destructor).
    void setComUnitPair(CComUnitPair* pair) { m_comUnitPair.store(pair, std::memory_order_release); }
    // No reference is added; null when the device has no pair (yet).
    CComUnitPair* getComUnitPair() const { return m_comUnitPair.load(std::memory_order_acquire); }
    // The pair's active controller (read under the pair's lock), without a reference, or null.
    CComUnit* getActiveComUnit() const;
    // Copies of the controllers' names; empty when the pair or that controller is missing.
    void getMainComUnitName(SOCmnString& name) const;
    void getBackupComUnitName(SOCmnString& name) const;
    void getActiveComUnitName(SOCmnString& name) const;

    // ---- aliases ------------------------------------------------------------------------------
    // Appended in configuration order, the node keeping a reference; false for null.
    bool addInputAlias(CAliasInput* alias);
    bool addOutputAlias(CAliasOutput* alias);
    // Copies of the lists (the aliases are shared): fixed after the configuration.
    InputAliasList getInputAliases() const;
    OutputAliasList getOutputAliases() const;

    // ---- child lookups ------------------------------------------------------------------------
    // Appends the name of every BGM channel child, in configuration order; a null list is left
    // alone.
    void getBgmChannelNames(std::vector<SOCmnString>* names) const;
    // The names of the zone, zone group and control output children joined by ",", in
    // configuration order; for the main controller's name the reset output's state tag of its
    // Device is left out (the main controller must not see the output that resets it).
    void getResourceNames(SOCmnString& result, const SOCmnString& unitName) const;
    // True when the child named as the main controller's reset output state tag shows IN USE.
    bool isResetControlOutputActive() const;

    // The fixed children, with a reference.
    SOCmnPointer<CTag> getFaultTag() const { return m_faultTag; }
    SOCmnPointer<CTag> getEmergencyTag() const { return m_emergencyTag; }
    SOCmnPointer<CTag> getStateTag() const { return m_stateTag; }
    // The node's own child tag (leaf) of that name, not searching deeper, or null.
    SOCmnPointer<CTag> findChildTag(std::string_view name) const;

    // ---- routing (any thread) -------------------------------------------------------------------
    // The items of routing that name a zone or zone group of this node, trimmed, joined by ",".
    void filterZoneRouting(SOCmnString& result, const SOCmnString& routing) const;
    // routing with every output alias id replaced by the names it resolves to; with no Device
    // for the active controller every item is dropped.
    void resolveAliases(SOCmnString& result, const SOCmnString& routing) const;
    // id replaced by the names of the aliases with that id (exact), primary or backup by the
    // state of each alias's unit in the active controller's Device. 1 (id unchanged) when the
    // active controller has no Device, else 0.
    int resolveOutputAlias(const OutputAliasList& aliases, SOCmnString& id) const;
    int resolveInputAlias(const InputAliasList& aliases, SOCmnString& id) const;

protected:
    ~CNode() override;

private:
    template <class Alias>
    int resolveAlias(const std::vector<SOCmnPointer<Alias>>& aliases, SOCmnString& id, bool input) const;
    SOCmnPointer<CTag> makeChild(const SOCmnString& name, const char* typeName);

    KitList<SOCmnPointer<CAliasInput>> m_inputAliases;
    KitList<SOCmnPointer<CAliasOutput>> m_outputAliases;
    SOCmnPointer<CTag> m_faultTag;
    SOCmnPointer<CTag> m_emergencyTag;
    SOCmnPointer<CTag> m_stateTag;
    std::atomic<CComUnitPair*> m_comUnitPair{nullptr};

    // ---- tag updates and their posting (CNodeUpdates.cpp) --------------------------------------
    // The unit, network-controller, resource and alarm tag updates run on the application thread
    // only (posted, or from its timeout walk), so the tags' last sent values and state words need
    // no lock. The post* forms may be called from any thread: each hands its update to the
    // application thread's high queue, holding a reference on the node, and returns at once.
    // onComUnitConnected/onComUnitDisconnected and updateComUnitTags run on the calling thread:
    // they change the unit model and post the tag updates.
public:
    // The unit tag of that name from the unit's snapshot in the active controller's Device: 1 when
    // the unit was found (sent or not), 0 when the tag, the Device or the unit is missing.
    int updateUnitTag(SOCmnString unitName, unsigned long unitType, unsigned long state);
    // updateUnitTag for every unit of that Device, each from one snapshot of the unit.
    void updateUnitTags(SOCmnString deviceName);
    // Posts the update of the two controller unit tags of the active controller's Device.
    void updateComUnitTags();
    // A controller's connection change, recorded as a unit event in both Devices of the pair.
    void onComUnitConnected(SOCmnString comUnitName);
    void onComUnitDisconnected(SOCmnString comUnitName);
    // The "State" tag from the connection states of the pair's controllers; 0.
    int updateNCTag();
    // A resource report of the controller comUnitName (addState 1: fresh from the controller; 0:
    // saved states applied again). 1 when no tag sent anything, else 0.
    int updateResourceTag(SOCmnString comUnitName, SOCmnString resources, unsigned long state, long priority,
                          long callId, int addState);
    // The saved resource states of that controller applied to the resource tags.
    void updateResourceTagsOn(SOCmnString comUnitName);
    // Appends the names of the zone, zone group and control output children, in order.
    void getResourceTagStrings(std::vector<SOCmnString>& names) const;
    // The BGM channel child whose routing holds the resource as one of its names; empty for none.
    void getBgmChannelForResource(SOCmnString& name, const SOCmnString& resource) const;
    // The "Fault" and "Emergency" tags from an alarm state; 0.
    int updateFaultAlarmTag(unsigned long state);
    int updateEvacAlarmTag(unsigned long state);

    void postUpdateUnitTag(SOCmnString unitName, unsigned long unitType, unsigned long state);
    void postUpdateResourceTag(SOCmnString comUnitName, SOCmnString resources, unsigned long state,
                               long priority, long callId, int addState);
    void postUpdateFaultAlarmTag(unsigned long state);
    void postUpdateEvacAlarmTag(unsigned long state);
    void postUpdateNCTag();

private:
    int updateUnitTagFrom(CTag& tag, const SOCmnString& unitName, unsigned long unitType, unsigned long state,
                          const Unit::Snapshot& unit);
    int updateAlarmTag(CTag* tag, std::uint32_t datapointType, const char* operation, unsigned long state);
    void onComUnitConnectionChanged(const SOCmnString& comUnitName, std::uint32_t eventType);
};
