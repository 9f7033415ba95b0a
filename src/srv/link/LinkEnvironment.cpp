/*
 * Routes each environment operation to the server's real objects. Node operations forward to the
 * given CNode, and pair operations to the given CComUnitPair. Call-manager and application
 * operations go through CServerApp's singleton. When any object on the way is null, the operation
 * does nothing or returns an empty, null or zero result instead. get() hands out whichever
 * instance set() last stored, or else a file-static base instance that runs exactly these
 * forwarding bodies.
 */
#include "srv/link/LinkEnvironment.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "kit/SOCmnPointer.h"
#include "kit/SOCmnTrace.h"
#include "oi/ICalvoraDiagEvent.h"
#include "platform/ProcessExit.h"
#include "runtime/TimerQueue.h"
#include "srv/app/CServerApp.h"
#include "srv/app/TraceSettings.h"
#include "srv/link/CCalvoraOI.h"
#include "srv/link/CComUnit.h"
#include "srv/link/CComUnitPair.h"
#include "srv/link/CallManager.h"
#include "srv/link/UnitManager.h"
#include "srv/opc/CNode.h"

namespace {

// Answers get() while no other instance is installed. Because it is a plain base instance, every
// virtual defined in this file runs for it.
LinkEnvironment g_default;
// Null means "use g_default". The release store in set() pairs with the acquire load in get(), so
// a thread that sees the pointer also sees the installed object fully built.
std::atomic<LinkEnvironment*> g_current{nullptr};

} // namespace

// Returns a reference, so a caller that keeps it across a later set() still holds the previous
// instance.
LinkEnvironment& LinkEnvironment::get() {
    LinkEnvironment* env = g_current.load(std::memory_order_acquire);
    return env ? *env : g_default;
}

void LinkEnvironment::set(LinkEnvironment* env) {
    g_current.store(env, std::memory_order_release);
}

// Returned by value; a null node gives an empty vector rather than an error.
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
    if (node)
        node->onComUnitConnected(unitName);
}

void LinkEnvironment::onComUnitDisconnected(CNode* node, const SOCmnString& unitName) {
    if (node)
        node->onComUnitDisconnected(unitName);
}

void LinkEnvironment::postUpdateNCTag(CNode* node) {
    if (node)
        node->postUpdateNCTag();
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
    // Two cases end silently here: a null node, and a node whose pair is null.
    if (CComUnitPair* pair = node ? node->getComUnitPair() : nullptr)
        pair->reevaluate();
}

void LinkEnvironment::onUnitStateChanged(CComUnitPair* pair, int isMain) {
    if (pair)
        pair->onUnitStateChanged(isMain);
}

void LinkEnvironment::removeSubCallsForFaultySYC(const SOCmnString& unitName) {
    CServerApp* app = CServerApp::getInstance();
    if (CallManager* calls = app ? app->getCallManager() : nullptr)
        calls->removeSubCallsForFaultySYC(unitName);
}

// The call id is converted with static_cast to the signed 32-bit type that CallManager takes, so
// values above INT32_MAX arrive negative. The result is 0 when the application or its call manager
// is missing.
int LinkEnvironment::addSubCallToItem(const SOCmnString& callItemName, const SOCmnString& unitName,
                                      std::uint32_t callId) {
    CServerApp* app = CServerApp::getInstance();
    CallManager* calls = app ? app->getCallManager() : nullptr;
    return calls ? calls->addSubCallToItem(callItemName, unitName, static_cast<std::int32_t>(callId)) : 0;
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

std::uint32_t LinkEnvironment::getConnectionCheckPeriod() {
    CServerApp* app = CServerApp::getInstance();
    // Even without an application, a unit still gets a usable period, CComUnit's default constant.
    return app ? app->m_connectionCheckTime : CComUnit::kDefaultConnectionCheckMs;
}

std::shared_ptr<ComUnitSink> LinkEnvironment::createSink() {
    // Every call makes a separate CCalvoraOI, so no two connections share a sink.
    return std::make_shared<CCalvoraOI>();
}

void LinkEnvironment::sleepMs(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void LinkEnvironment::exitProcess(int code) {
    // Delegates to the platform helper; nothing after this call in the caller runs.
    platform::exitProcessNow(code);
}
