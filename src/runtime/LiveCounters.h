#pragma once
// Live-instance counters of the classes whose leaks matter most: each constructor counts up, each
// destructor counts down, and the process entry traces the counts at shutdown. A class counts its
// objects by holding a LiveCount member (or base) of its kind.
//
// Thread contract: any thread; atomic counters.
#include <atomic>
#include <cstdint>

enum class LiveKind : int {
    FutureBase,
    WorkItemBase,
    CCommandObject,
    SubCallItem,
    UnitState,
    ResourceState,
    CAliasTag,
    CXmlParseCMD,
    Count
};

std::atomic<std::int32_t>& liveCounter(LiveKind kind);
// The class name that the shutdown trace prints for a counter.
const char* liveCounterName(LiveKind kind);

template <LiveKind K>
class LiveCount {
public:
    LiveCount() { liveCounter(K).fetch_add(1); }
    LiveCount(const LiveCount&) { liveCounter(K).fetch_add(1); }
    LiveCount& operator=(const LiveCount&) = default;
    ~LiveCount() { liveCounter(K).fetch_sub(1); }
    static std::int32_t count() { return liveCounter(K).load(); }
};
