#pragma once
// The common base of the server's tags (data tags, the command tag, the alias inputs and outputs):
// a kit DA tag with a datapoint type, from which its item properties follow, a browsable flag, a
// value-text map and the command dispatch.
//
// The kit object's user byte holds the tag's kind: 2 data tag, 142 command tag, 143 the other
// alias tags (the request class recognises alias tags by it). Bit 1 is set in all three, which is
// how the start-up and subscription walks pick the server's tags out of the namespace.
//
// Thread contract: the datapoint type, the properties and the browsable flag are set on the main
// thread while the address space is built and only read afterwards (any thread). The value-text
// map has its own lock. DoCommand runs on the request thread.
#include <atomic>
#include <cstdint>

#include "kit/KitList.h"
#include "kit/SODaSTag.h"
#include "runtime/LiveCounters.h"

class CCommandObject;

class CAliasTag : public SODaSTag {
public:
    static constexpr std::uint8_t kKindDataTag = 2;
    static constexpr std::uint8_t kKindCommandTag = 142;
    static constexpr std::uint8_t kKindAliasTag = 143;
    // The bit that every kind above carries.
    static constexpr std::uint8_t kKindServerTagBit = 0x02;

    // Datapoint types 5001..5018.
    static constexpr std::uint16_t kTypeCall = 5001;
    static constexpr std::uint16_t kTypeZone = 5002;
    static constexpr std::uint16_t kTypeZoneGroup = 5003;
    static constexpr std::uint16_t kTypeControlOutput = 5004;
    static constexpr std::uint16_t kTypeFault = 5005;
    static constexpr std::uint16_t kTypeEmergency = 5006;
    static constexpr std::uint16_t kTypeBgmChannel = 5007;
    static constexpr std::uint16_t kTypeResult = 5008;
    static constexpr std::uint16_t kTypeNcError = 5009;
    static constexpr std::uint16_t kTypeSystem = 5010;
    static constexpr std::uint16_t kTypeFirstUnit = 5011;
    static constexpr std::uint16_t kTypeLastUnit = 5017;
    static constexpr std::uint16_t kTypeError = 5018;

    CAliasTag();

    // Type from its name, compared exactly ("Call" .. "Error", the system as "Calvora"); a name
    // that is not in the table gives 0.
    void setDatapointType(const SOCmnString& typeName);
    std::uint16_t getDatapointType() const { return m_datapointType.load(std::memory_order_relaxed); }
    // Datapoint type of a type name, 0 when there is none.
    static std::uint16_t datapointTypeOf(const SOCmnString& typeName);

    // Adds the item properties of the tag's datapoint type, named after the named identifiers as
    // they are named now.
    void initProperties();

    bool isBrowsable(SOCmnObject* server) override;
    virtual void setVisible(std::uint32_t flag);

    // 1 and the text when the key has one; 0 and an empty text otherwise.
    int findValueText(std::uint32_t key, SOCmnString& text) const;
    void addValueText(std::uint32_t key, const SOCmnString& text);

    // Carries out a parsed command on the target tag (this is the tag that received the write).
    void DoCommand(CAliasTag* target, CCommandObject* command);

    // True when the object is one of the server's tags (kind bit set and of this class).
    static CAliasTag* asServerTag(SOCmnElement* element);

protected:
    ~CAliasTag() override;

private:
    LiveCount<LiveKind::CAliasTag> m_live;
    std::atomic<std::uint16_t> m_datapointType{0};
    std::atomic<std::uint32_t> m_browsable{1};
    KitList<SOCmnString, std::uint32_t> m_valueTexts;
};
