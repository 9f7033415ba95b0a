#pragma once
// The data tag: every configured datapoint of a device, the children "Fault", "Emergency" and
// "State" of every device node, the call-item tags, the "Error" tag and the system tag. It holds
// the tag's current value (CV) in its kit cache, sends the tag's first AE event, answers the
// kit's property questions for its datapoint type and takes a command written to it as a command
// on itself (only the call-item tags are writable). Its reads and writes go through the OPC
// manager's request queue and ioThread.
//
// Thread contract:
// - handleRequest runs only on ioThread; the property hooks on client threads.
// - initAE runs on the main thread (start-up) or a client thread (subscription activation).
// - m_lastCV and m_state are used by the application thread only (atomics, so that readers on
//   other threads see whole words).
// - The four unit-event texts and the BGM routing text live in a block of their own, made on
//   first use (only unit, BGM channel and call tags ever use it), and are guarded by its lock,
//   which also makes a call tag's nine call properties change together and a client's property
//   question read them together (lockPropertyValues; the kit takes only its caches' and
//   requests' locks under it); m_texts is published once with compare-and-swap and never changes
//   afterwards. m_zoneUnits is
//   written while the configuration is read and only read afterwards.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "kit/SOAeSSubscription.h"
#include "kit/SODaSProperty.h"
#include "runtime/NameList.h"
#include "srv/opc/CAliasTag.h"

class CTag : public CAliasTag {
public:
    // How initAE was asked for: at start-up the tag takes the event's value; at a subscription's
    // activation the tag's current value is only reported.
    enum class InitAEMode { Startup, Activation };

    CTag();

    bool setParentBranch(SOCmnElement* parent) override;
    void handleRequest(SODaSRequest* request) override;
    void handlePropertyRequest(SODaSProperty* property, SODaSRequest* request) override;
    bool isPropertySupported(std::uint32_t propertyId) override;
    void getProperties(std::vector<SODaSPropertyData>& list) override;
    bool initProperty(SODaSProperty* property) override;
    // A call tag's nine call properties are read under the lock their write takes.
    std::unique_lock<std::mutex> lockPropertyValues() override;

    SODaSRequestQueue* getReadQueue() override;
    SODaSRequestQueue* getWriteQueue() override;
    platform::Event* getReadEvent() override;
    platform::Event* getWriteEvent() override;

    // Fires the first AE event of a server tag (a data tag, the command tag or an alias tag;
    // only what they share is used). Tags whose datapoint type has no AE category send nothing.
    // With `only` (an activation), the event goes to that subscription alone. With `refreshOf`,
    // the event is not fired but goes to that subscription's refresh `refreshId` only.
    static void initAE(CAliasTag* tag, const SOCmnString& message, InitAEMode mode,
                       SOAeSSubscription* only = nullptr, SOAeSSubscription* refreshOf = nullptr,
                       std::uint32_t refreshId = 0);
    void initAE(const SOCmnString& message, InitAEMode mode) { initAE(this, message, mode); }
    // AE category of a datapoint type, 0 when the type's events go nowhere.
    static std::uint32_t categoryOf(std::uint16_t datapointType);

    void getLastUnitInfo(SOCmnString& unitName, SOCmnString& serialNumber, SOCmnString& inputContactName,
                         SOCmnString& unitType) const;
    void setLastUnitInfo(const SOCmnString& unitName, const SOCmnString& serialNumber,
                         const SOCmnString& inputContactName, const SOCmnString& unitType);
    SOCmnString getBgmRouting() const;
    void setBgmRouting(const SOCmnString& routing);
    // A BGM routing report of the controller: the comma-separated zone names are added to
    // (added) or removed from the channel's routing. The routing text and the routing property
    // (the property named like item property 10000) change together under the texts' lock, so concurrent
    // reports and the BGM volume commands always see a whole routing. Names are matched whole.
    // false (nothing changed) when the tag is no BGM channel or has no routing property.
    bool applyBgmRouting(const SOCmnString& names, bool added);
    // The same for a call tag's routing property, when a running call's routing changes (names
    // taken from the last to the first, empty ones skipped); false without a routing property.
    bool applyCallRouting(const SOCmnString& names, bool added);
    // The routing property's current text (empty when it holds none); empty for other tags.
    SOCmnString getRoutingPropertyText() const;
    // Whether a comma-separated list holds the name as one of its entries.
    static bool listContainsName(const SOCmnString& list, const SOCmnString& name);
    // The nine properties a started call shows on its call tag (one device's share of the call).
    struct CallProperties {
        SOCmnString routing;
        std::int32_t priority = 0;
        std::int16_t partial = 0;
        SOCmnString startChime;
        SOCmnString endChime;
        std::int16_t liveSpeech = 0;
        SOCmnString audioInput;
        SOCmnString messages;
        std::int32_t repeat = 0;
    };
    // Writes them in one step under the texts' lock, so the shares of a call that two devices
    // start at the same time never mix; a property the tag lacks (renamed or left out by the
    // configuration) is skipped.
    void setCallProperties(const CallProperties& values);
    // Constant values of the properties named like 10010, 10011 and 10012; TRUE when all three
    // exist.
    bool setResourceProperties(std::uint32_t callId, const SOCmnString& callItemId,
                               const SOCmnString& bgmChannel);
    // The value as the declared type of that attribute of that AE category, so an event carries
    // what its category announces (the value unchanged when there is no such attribute).
    static platform::Variant asAttributeType(std::uint32_t category, std::uint32_t attributeId,
                                             const platform::Variant& value);

    std::atomic<std::uint32_t> m_lastCV{0xFFFFFFFFu};
    std::atomic<std::uint32_t> m_state{0};
    SOCmnString m_zoneUnits;

protected:
    ~CTag() override;

private:
    // The routing property changed by whole names under the texts' lock (with the BGM routing
    // text when asked); false without a routing property.
    bool changeRoutingProperty(const SOCmnString& names, bool added, namelist::LastToFirst walk,
                               bool keepBgmRouting);
    // The property named as the named identifier is named now (config.xml may rename it), or null.
    SOCmnPointer<SODaSProperty> findNamedProperty(std::uint32_t id) const;
    // The routing property (named like item property 10000), or null.
    SOCmnPointer<SODaSProperty> findRoutingProperty() const;

    // The texts only unit and BGM channel tags carry; most tags never have them.
    struct Texts {
        std::mutex lock;
        SOCmnString bgmRouting;
        SOCmnString lastUnitName;
        SOCmnString lastSerialNumber;
        SOCmnString lastInputContactName;
        SOCmnString lastUnitType;
    };
    // The block, made when first needed.
    Texts& texts() const;

    mutable std::atomic<Texts*> m_texts{nullptr};
};
