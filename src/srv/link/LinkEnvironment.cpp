#include "srv/link/LinkEnvironment.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "kit/SOCmnPointer.h"
#include "kit/SOCmnTrace.h"
#include "oi/ICalvoraDiagEvent.h"
#include "platform/ProcessExit.h"
#include "srv/core/CServerApp.h"
#include "srv/core/TimerQueue.h"
#include "srv/core/TraceSettings.h"
#include "srv/link/CComUnit.h"
#include "srv/link/CComUnitPair.h"
#include "srv/link/UnitManager.h"
#include "srv/opc/CNode.h"

namespace {

constexpr const char* kTraceId = "LinkEnvironment";

LinkEnvironment g_default;
std::atomic<LinkEnvironment*> g_current{nullptr};

// A step whose owner is not built yet: traced, so that its absence is visible.
void pending(const char* step, const SOCmnString& name) {
    kitTrace(SOCmnTrace::kLevelInfo, kTraceGroupMsc, kTraceId, "%s: %s: not handled yet", step, name.c_str());
}

// The sink a unit registers until the full event sink is installed: it keeps the connection's
// life going (broken connection, end of the two replays) and traces every other callback.
class BasicSink final : public ComUnitSink {
public:
    void setCommunicationUnit(CComUnit* unit) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_unit = SOCmnPointer<CComUnit>::addRefed(unit);
    }

    HRESULT raw_resourceState(const std::string&, oi::TOIResourceState, std::int32_t,
                              std::uint32_t) override {
        return ignored("raw_resourceState");
    }
    HRESULT raw_faultAlarmState(oi::TOIAlarmState) override { return ignored("raw_faultAlarmState"); }
    HRESULT raw_evacAlarmState(oi::TOIAlarmState) override { return ignored("raw_evacAlarmState"); }
    HRESULT raw_callState(std::uint32_t, oi::TOICallState) override { return ignored("raw_callState"); }
    HRESULT raw_connectionBroken() override {
        if (SOCmnPointer<CComUnit> unit = getUnit())
            unit->onConnectionBroken();
        return S_OK;
    }
    HRESULT raw_bgmRouting(const std::string&, oi::VariantBool, const std::string&) override {
        return ignored("raw_bgmRouting");
    }
    HRESULT raw_diagEvent(std::int32_t, oi::TOIDiagEventAction action,
                          const std::shared_ptr<oi::IOiDispatch>& eventObject) override {
        SOCmnPointer<CComUnit> unit = getUnit();
        if (!unit || !unit->isConnectedOrRunning())
            return S_OK;
        try {
            auto event = std::dynamic_pointer_cast<oi::ICalvoraDiagEvent>(eventObject);
            if (!event || action != oi::OIDEA_EXISTING_LAST)
                return ignored("raw_diagEvent");
            const std::int32_t group = event->getEventGroup();
            if (group == oi::OIEG_FAULTEVENTGROUP)
                unit->onLastExistingFaultEvent();
            else if (group == oi::OIEG_GENERALEVENTGROUP)
                unit->onLastExistingGeneralEvent();
        } catch (...) {
            unit->setSinkException();
        }
        return S_OK;
    }
    HRESULT raw_reservedV0230() override { return S_OK; }
    HRESULT raw_reservedV0300() override { return S_OK; }

private:
    SOCmnPointer<CComUnit> getUnit() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_unit;
    }
    HRESULT ignored(const char* callback) {
        SOCmnPointer<CComUnit> unit = getUnit();
        pending(callback, unit ? unit->getName() : SOCmnString());
        return S_OK;
    }

    std::mutex m_mutex;
    SOCmnPointer<CComUnit> m_unit; // m_mutex
};

} // namespace

LinkEnvironment& LinkEnvironment::get() {
    LinkEnvironment* env = g_current.load(std::memory_order_acquire);
    return env ? *env : g_default;
}

void LinkEnvironment::set(LinkEnvironment* env) {
    g_current.store(env, std::memory_order_release);
}

std::vector<SOCmnString> LinkEnvironment::getBgmChannelNames(CNode* node) {
    std::vector<SOCmnString> names;
    if (node)
        node->getBgmChannelNames(&names);
    return names;
}

SOCmnString LinkEnvironment::getResourceNames(CNode* node, const SOCmnString& unitName) {
    SOCmnString names;
    if (node)
        node->getResourceNames(names, unitName);
    return names;
}

void LinkEnvironment::onComUnitConnected(CNode* node, const SOCmnString& unitName) {
    (void)node;
    pending("onComUnitConnected", unitName);
}

void LinkEnvironment::onComUnitDisconnected(CNode* node, const SOCmnString& unitName) {
    (void)node;
    pending("onComUnitDisconnected", unitName);
}

void LinkEnvironment::postUpdateNCTag(CNode* node) {
    (void)node;
    pending("postUpdateNCTag", "device node");
}

SOCmnString LinkEnvironment::getMainComUnitName(CNode* node) {
    SOCmnString name;
    if (node)
        node->getMainComUnitName(name);
    return name;
}

CComUnit* LinkEnvironment::getActiveComUnit(CNode* node) {
    return node ? node->getActiveComUnit() : nullptr;
}

void LinkEnvironment::reevaluate(CNode* node) {
    if (CComUnitPair* pair = node ? node->getComUnitPair() : nullptr)
        pair->reevaluate();
}

void LinkEnvironment::onUnitStateChanged(CComUnitPair* pair, int isMain) {
    if (pair)
        pair->onUnitStateChanged(isMain);
}

void LinkEnvironment::removeSubCallsForFaultySYC(const SOCmnString& unitName) {
    pending("removeSubCallsForFaultySYC", unitName);
}

UnitManager* LinkEnvironment::getUnitManager() {
    CServerApp* app = CServerApp::getInstance();
    return app ? app->getUnitManager() : nullptr;
}

void LinkEnvironment::postGlobalErrorState(std::uint32_t state) {
    if (CServerApp* app = CServerApp::getInstance())
        app->postGlobalErrorState(state);
}

TimerQueue* LinkEnvironment::getTimerQueue() {
    return TimerQueue::getInstance();
}

std::shared_ptr<ComUnitSink> LinkEnvironment::createSink() {
    return std::make_shared<BasicSink>();
}

void LinkEnvironment::sleepMs(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void LinkEnvironment::exitProcess(int code) {
    platform::exitProcessNow(code);
}
