#pragma once
// Plain value types of the kit's client calls (the in-process client API and the server
// objects behind it): everything a call takes or gives is one of these, texts as UTF-8, so that
// a transport can carry each call as one message.
//
// Thread contract: value types.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/FileTime.h"
#include "platform/HResult.h"
#include "platform/Variant.h"

// OPC server states.
constexpr std::uint32_t OPC_STATUS_RUNNING = 1;
constexpr std::uint32_t OPC_STATUS_FAILED = 2;
constexpr std::uint32_t OPC_STATUS_NOCONFIG = 3;
constexpr std::uint32_t OPC_STATUS_SUSPENDED = 4;

// OPC AE event types.
constexpr std::uint32_t OPC_SIMPLE_EVENT = 1;
constexpr std::uint32_t OPC_TRACKING_EVENT = 2;
constexpr std::uint32_t OPC_CONDITION_EVENT = 4;
constexpr std::uint32_t OPC_ALL_EVENTS = 7;

// One line of the server's own about its state beyond the OPC status words (a connection of the
// server to what it serves, say): a name and its state as text.
struct KitStatusDetail {
    std::string name;
    std::string state;
};

struct KitServerStatus {
    std::string vendor;
    std::uint16_t majorVersion = 0;
    std::uint16_t minorVersion = 0;
    std::uint16_t buildNumber = 0;
    std::uint32_t serverState = OPC_STATUS_RUNNING;
    platform::FileTime startTime;
    platform::FileTime currentTime;
    platform::FileTime lastUpdateTime;    // last data change or event sent to this client
    std::uint32_t groupCount = 0;         // DA: the client's groups; AE: its subscriptions
    std::vector<KitStatusDetail> details; // from the server's status-details hook, in its order
};

enum class KitBrowseType { Branches, Leaves, Flat };

struct KitBrowseElement {
    std::string name;   // the element's own name (for a flat browse: its item id)
    std::string itemId; // its full item id
    bool isBranch = false;
    bool hasChildren = false;
};

struct KitItemProperty {
    std::uint32_t id = 0;
    std::string description;
    VARTYPE dataType = VT_EMPTY;
    platform::Variant value; // when values were asked for
    std::string itemId;      // the property's item id, empty when it has none
    HRESULT result = S_OK;   // of the value
};

enum class KitDataSource { Cache, Device };

// The type in which an item's values are served: its canonical type (VT_EMPTY), or the one a
// client asked for; a value that does not convert gives OPC_E_BADTYPE for that item.
struct KitItemRead {
    std::string itemId;
    VARTYPE requestedType = VT_EMPTY;
};

struct KitItemValue {
    std::string itemId;
    platform::Variant value;
    std::uint16_t quality = 0;
    platform::FileTime timeStamp;
    HRESULT result = S_OK;
};

struct KitItemWrite {
    std::string itemId;
    platform::Variant value;
    std::optional<std::uint16_t> quality; // written with the value, when given
};

// An item as a client adds it to a group (or asks whether it could: ValidateItems).
struct KitItemDef {
    KitItemDef() = default;
    // Explicit, so that a list of texts stays a list of item ids.
    explicit KitItemDef(std::string id, VARTYPE type = VT_EMPTY, std::uint32_t client = 0,
                        bool isActive = true)
        : itemId(std::move(id)), requestedType(type), clientHandle(client), active(isActive) {}

    std::string itemId;
    VARTYPE requestedType = VT_EMPTY; // VT_EMPTY: the item's canonical type
    std::uint32_t clientHandle = 0;
    bool active = true;
};

struct KitGroupItemResult {
    HRESULT result = S_OK;
    std::uint32_t itemHandle = 0; // the server's handle of the item in the group
    VARTYPE canonicalDataType = VT_EMPTY;
    std::uint8_t accessRights = 0;
};

// An immutable text that every record carrying it shares: a group item's id goes out with each of
// its changes, as one text held by the item rather than a copy per change.
class KitSharedString {
public:
    KitSharedString() = default;
    KitSharedString(std::string text) : m_text(std::make_shared<const std::string>(std::move(text))) {}
    KitSharedString(const char* text) : KitSharedString(std::string(text)) {}

    const std::string& str() const { return m_text ? *m_text : emptyText(); }
    operator const std::string&() const { return str(); }
    bool empty() const { return str().empty(); }

    friend bool operator==(const KitSharedString& a, const KitSharedString& b) { return a.str() == b.str(); }
    friend bool operator==(const KitSharedString& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const KitSharedString& a, const char* b) { return a.str() == b; }

private:
    static const std::string& emptyText() {
        static const std::string empty;
        return empty;
    }
    std::shared_ptr<const std::string> m_text;
};

struct KitDataChange {
    std::uint32_t itemHandle = 0;
    std::uint32_t clientHandle = 0;
    KitSharedString itemId;
    platform::Variant value;
    std::uint16_t quality = 0;
    platform::FileTime timeStamp;
    HRESULT result = S_OK; // OPC_E_BADTYPE: the value does not convert to the requested type
};

struct KitGroupState {
    std::string name;
    bool active = false;
    std::uint32_t updateRate = 0;
    std::uint32_t clientHandle = 0;
    std::uint32_t keepAlive = 0; // ms; 0: none
    std::uint32_t itemCount = 0;
};

// The end of an asynchronous transaction of a group: a read (items with values), a write (items
// with their results only), a refresh (all active items, as a data change) or a cancel (no
// items).
enum class KitAsyncKind { Read, Write, Refresh, Cancel };
struct KitAsyncCompletion {
    KitAsyncKind kind = KitAsyncKind::Read;
    std::uint32_t transactionId = 0;
    std::uint32_t cancelId = 0;
    HRESULT result = S_OK; // S_FALSE when an item failed
    std::vector<KitDataChange> items;
};
// Called on the client's delivery thread, never with a kit lock held.
using KitAsyncCallback = std::function<void(std::uint32_t groupHandle, const KitAsyncCompletion&)>;

// A group's data changes: called on the client's own delivery thread, never with a kit lock held,
// at most once per update period, with every active item whose value or quality changed since
// the last call (the latest value of each). A group with a keep-alive time is called with no
// items when nothing else was sent for that long.
using KitDataChangeCallback =
    std::function<void(std::uint32_t groupHandle, const std::vector<KitDataChange>&)>;
// The server's shutdown request, with its reason; called on the client's delivery thread.
using KitShutdownCallback = std::function<void(const std::string& reason)>;

struct KitAeCategory {
    std::uint32_t id = 0;
    std::string description;
    std::uint32_t eventType = OPC_SIMPLE_EVENT;
};

struct KitAeAttribute {
    std::uint32_t id = 0;
    std::string description;
    VARTYPE dataType = VT_EMPTY;
};

struct KitAeFilter {
    std::vector<std::uint32_t> categories; // empty: every category
    std::uint32_t lowSeverity = 1;
    std::uint32_t highSeverity = 1000;
    std::vector<std::string> areas;            // patterns; empty: every area
    std::vector<std::string> sources;          // patterns; empty: every source
    std::uint32_t eventTypes = OPC_ALL_EVENTS; // mask of OPC_*_EVENT
};

struct KitAeEvent {
    std::string source;
    platform::FileTime time;
    std::string message;
    std::uint32_t eventType = OPC_SIMPLE_EVENT;
    std::uint32_t category = 0;
    std::uint32_t severity = 0;
    std::vector<std::pair<std::uint32_t, platform::Variant>> attributes; // in the order they were set
};

// Buffer time (ms; 0: every event at once) and maximum size (events per callback; 0: no limit)
// of a subscription.
struct KitAeSubscriptionState {
    bool active = false;
    std::uint32_t bufferTime = 0;
    std::uint32_t maxSize = 0;
};

// A subscription's events, in firing order; called on the client's delivery thread.
using KitAeEventCallback =
    std::function<void(std::uint32_t subscriptionHandle, const std::vector<KitAeEvent>&)>;
// The events of a refresh of a subscription (the current state of every condition), apart from its
// live events; called on the client's delivery thread. `last` marks the refresh's final call (after
// a cancel: one with no events).
using KitAeRefreshCallback =
    std::function<void(std::uint32_t subscriptionHandle, const std::vector<KitAeEvent>&, bool last)>;
