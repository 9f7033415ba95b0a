#include "srv/opc/CAliasTag.h"

#include <span>

#include "kit/SODaSProperty.h"
#include "srv/app/NamedId.h"
#include "srv/opc/CCommandObject.h"
#include "srv/opc/OpcTrace.h"

namespace {

struct TypeName {
    const char* name;
    std::uint16_t type;
};

constexpr TypeName kTypeNames[] = {
    {"Call", 5001},
    {"Zone", 5002},
    {"Zone group", 5003},
    {"Control output", 5004},
    {"Fault", 5005},
    {"Emergency", 5006},
    {"BGM channel", 5007},
    {"Result", 5008},
    {"NC Error", 5009},
    {"Calvora", 5010},
    {"Network controller", 5011},
    {"Power amplifier", 5012},
    {"Cobranet expander", 5013},
    {"Call station", 5014},
    {"Audio expander", 5015},
    {"Fiber interface", 5016},
    {"Multichannel interface", 5017},
    {"Error", 5018},
};

} // namespace

CAliasTag::CAliasTag() {
    setUserData(kKindAliasTag);
    setIOMode(kIOModeQueue);
}

CAliasTag::~CAliasTag() = default;

std::uint16_t CAliasTag::datapointTypeOf(const SOCmnString& typeName) {
    for (const TypeName& t : kTypeNames)
        if (typeName == t.name)
            return t.type;
    return 0;
}

void CAliasTag::setDatapointType(const SOCmnString& typeName) {
    m_datapointType.store(datapointTypeOf(typeName), std::memory_order_relaxed);
}

void CAliasTag::initProperties() {
    static constexpr std::uint32_t kCall[] = {
        nid::Cmd,      nid::Routing,    nid::Priority,   nid::Partial,  nid::StartChime,
        nid::EndChime, nid::LiveSpeech, nid::AudioInput, nid::Messages, nid::Repeat};
    static constexpr std::uint32_t kResource[] = {nid::Cmd, nid::CallId, nid::CallItemId, nid::BgmChannel};
    static constexpr std::uint32_t kRouted[] = {nid::Cmd, nid::Routing};
    static constexpr std::uint32_t kCmdOnly[] = {nid::Cmd};
    static constexpr std::uint32_t kUnit[] = {
        nid::Cmd,          nid::EventId,        nid::EventState,      nid::AckTimestamp,
        nid::AddTimestamp, nid::ResetTimestamp, nid::ResolveTimestamp};
    std::span<const std::uint32_t> ids;
    const std::uint16_t type = getDatapointType();
    switch (type) {
    case kTypeCall:
        ids = kCall;
        break;
    case kTypeZone:
    case kTypeZoneGroup:
    case kTypeControlOutput:
        ids = kResource;
        break;
    case kTypeFault:
    case kTypeEmergency:
    case kTypeBgmChannel:
        ids = kRouted;
        break;
    case kTypeNcError:
    case kTypeSystem:
        ids = kCmdOnly;
        break;
    default:
        if (type >= kTypeFirstUnit && type <= kTypeLastUnit)
            ids = kUnit;
        break;
    }
    for (std::uint32_t id : ids) {
        const SOCmnString name = namedId(id).getName();
        SOCmnPointer<SODaSProperty> property = addProperty(id, name);
        if (!property)
            continue;
        property->setDescription(name);
        if (id == nid::Cmd) {
            // Commands are written to the property, never read from it.
            property->setAccessRights(kAccessWrite);
            property->setNativeDatatype(VT_BSTR);
        }
    }
}

bool CAliasTag::isBrowsable(SOCmnObject*) {
    return m_browsable.load(std::memory_order_relaxed) != 0;
}

void CAliasTag::setVisible(std::uint32_t flag) {
    m_browsable.store(flag, std::memory_order_relaxed);
}

int CAliasTag::findValueText(std::uint32_t key, SOCmnString& text) const {
    if (m_valueTexts.find(key, text))
        return 1;
    text.empty();
    return 0;
}

void CAliasTag::addValueText(std::uint32_t key, const SOCmnString& text) {
    m_valueTexts.add(key, text);
}

// DoCommand is in CommandDispatch.cpp.

CAliasTag* CAliasTag::asServerTag(SOCmnElement* element) {
    if (!element || (element->getUserData() & kKindServerTagBit) == 0)
        return nullptr;
    return dynamic_cast<CAliasTag*>(element);
}
