/*
 * Gives the server's tags their datapoint type, item properties, browsable flag and value texts. A
 * type name is mapped to its number through a fixed table. initProperties then picks one of five
 * identifier lists by that number and gets the matching property specs from a process-wide cache.
 * The cache builds each list's specs once, with the named identifiers' current names, and drops
 * them all when NamedId's generation changes, so tags of one kind share one spec set.
 */
#include "srv/opc/CAliasTag.h"

#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kit/SODaSProperty.h"
#include "srv/app/NamedId.h"
#include "srv/opc/CCommandObject.h"
#include "srv/opc/OpcTrace.h"

namespace {

struct TypeName {
    const char* name;
    std::uint16_t type;
};

// The numbers equal CAliasTag's kType constants; the names are the ones setDatapointType accepts,
// searched in this order.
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

// The property sets of the datapoint kinds, named after the named identifiers: made once and
// shared by every tag of the kind until an identifier is renamed. Its lock is taken before a named
// identifier's and the text pools' locks, never under them.
class PropertySets {
public:
    using Set = std::vector<SODaSPropertySpec>;

    // The slot for kind is built from ids only when it is empty, so one kind must always come with
    // the same ids, and kind must be below 5.
    std::shared_ptr<const Set> get(std::size_t kind, std::span<const std::uint32_t> ids) {
        std::lock_guard<std::mutex> g(m_lock);
        // Read before the names: a rename during the build leaves m_generation behind and the next
        // call rebuilds, whereas reading it afterwards could store old names as current.
        const std::uint64_t generation = NamedId::generation(); // before the names are read
        // All five slots are dropped together because every set carries names; callers still
        // holding an old set keep it alive through their shared_ptr.
        if (generation != m_generation) {
            for (auto& s : m_sets)
                s.reset();
            m_generation = generation;
        }
        std::shared_ptr<const Set>& set = m_sets[kind];
        if (!set) {
            auto made = std::make_shared<Set>();
            made->reserve(ids.size());
            for (std::uint32_t id : ids) {
                const SOCmnString name = namedId(id).getName();
                SODaSPropertySpec spec;
                spec.id = id;
                spec.texts = SODaSPropertyTexts(name.str(), name.str());
                // Only the command identifier gets its own access rights and data type; the other
                // specs keep their defaults.
                if (id == nid::Cmd) {
                    // Commands are written to the property, never read from it.
                    spec.accessRights = CAliasTag::kAccessWrite;
                    spec.datatype = VT_BSTR;
                }
                made->push_back(std::move(spec));
            }
            set = std::move(made);
        }
        // Returning a shared_ptr lets the caller add the properties outside the lock even if a
        // later call resets this slot.
        return set;
    }

    static PropertySets& instance() {
        // Never destroyed: tags in static objects may be made after it would have gone.
        static auto* sets = new PropertySets();
        return *sets;
    }

private:
    std::mutex m_lock;
    // All ones, so unless NamedId reports that very value, the first call takes the reset path.
    std::uint64_t m_generation = ~std::uint64_t{0};
    // One slot per kind index 0..4 as initProperties assigns them.
    std::shared_ptr<const Set> m_sets[5];
};

} // namespace

// Every tag starts with the alias kind and queued I/O; a subclass constructor that runs
// afterwards, such as CCMDTag's, overwrites the kind.
CAliasTag::CAliasTag() {
    setUserData(kKindAliasTag);
    setIOMode(kIOModeQueue);
}

CAliasTag::~CAliasTag() = default;

// Linear search, first match wins: "Zone group" gives 5003, and a name absent from the table gives
// 0.
std::uint16_t CAliasTag::datapointTypeOf(const SOCmnString& typeName) {
    for (const TypeName& t : kTypeNames)
        if (typeName == t.name)
            return t.type;
    return 0;
}

void CAliasTag::setDatapointType(const SOCmnString& typeName) {
    m_datapointType.store(datapointTypeOf(typeName), std::memory_order_relaxed);
}

// Example: a "Power amplifier" tag (5012) matches no case, lies within 5011..5017 and gets the
// seven unit identifiers from slot 4.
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
    std::size_t kind = 0; // index of the kind's set in PropertySets
    const std::uint16_t type = getDatapointType();
    switch (type) {
    case kTypeCall:
        ids = kCall;
        kind = 0;
        break;
    case kTypeZone:
    case kTypeZoneGroup:
    case kTypeControlOutput:
        ids = kResource;
        kind = 1;
        break;
    case kTypeFault:
    case kTypeEmergency:
    case kTypeBgmChannel:
        ids = kRouted;
        kind = 2;
        break;
    case kTypeNcError:
    case kTypeSystem:
        ids = kCmdOnly;
        kind = 3;
        break;
    default:
        if (type >= kTypeFirstUnit && type <= kTypeLastUnit) {
            ids = kUnit;
            kind = 4;
        }
        break;
    }
    // Result (5008), Error (5018) and the unknown type 0 leave ids empty, so they get no
    // properties and never touch the cache.
    if (ids.empty())
        return;
    const std::shared_ptr<const PropertySets::Set> set = PropertySets::instance().get(kind, ids);
    addProperties(*set);
}

// The server argument is ignored; only the flag counts, and it starts at 1.
bool CAliasTag::isBrowsable(SOCmnObject*) {
    return m_browsable.load(std::memory_order_relaxed) != 0;
}

// Any non-zero flag makes the tag browsable; 0 hides it.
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
    // The kind-bit test runs first, and the dynamic_cast then rejects an element that carries the
    // bit but is not a CAliasTag; null gives null.
    if (!element || (element->getUserData() & kKindServerTagBit) == 0)
        return nullptr;
    return dynamic_cast<CAliasTag*>(element);
}
