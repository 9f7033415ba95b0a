#include "srv/link/UnitManager.h"

#include "kit/SOCmnTrace.h"
#include "srv/core/TraceSettings.h"

namespace {
constexpr const char* kTraceId = "UnitManager";
}

UnitManager::UnitManager() : SOCmnObject(kObjectType) {}

UnitManager::~UnitManager() {
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, kTraceId, "UnitManager::~UnitManager");
}

int UnitManager::removeAllDevices() {
    kitTrace(SOCmnTrace::kLevelDebug, kTraceGroupMsc, kTraceId, "removeAllDevices");
    return 1;
}
