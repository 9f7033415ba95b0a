#pragma once
// A call link for the call tests: devices whose share of a routing is their own zones, units that
// keep every posted stop, abort and start until the test completes or cancels it, and a record of
// every publication an item hands to the application thread. Posted operations are real
// asynchronous work items with the item's completion callbacks, so completing one runs exactly
// what a unit thread runs.
//
// Thread contract: every operation may be called from any thread; m_mutex guards the records and
// is never held while an operation completes (which takes the call item's lock).
#include <algorithm>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "runtime/Identifiers.h"
#include "runtime/TimerQueue.h"
#include "runtime/WorkItemAsync.h"
#include "runtime/WorkItemSync.h"
#include "srv/app/TraceTestSupport.h"
#include "srv/link/CallItem.h"
#include "srv/link/CallLink.h"
#include "srv/link/CallManager.h"
#include "srv/opc/CCommandObject.h"
#include "srv/opc/CTag.h"
#include "support/TestServerApp.h"
#include <gtest/gtest.h>

namespace calltest {

// One posted operation: kind "start", "stop" or "abort".
struct PostedOp {
    std::string kind;
    std::string unit;
    std::int32_t callId = -1;
    std::string key;     // stop and abort
    std::string routing; // start: the device's share
    // What the operation answers when the test completes it.
    ComUnitResult answer() { return ComUnitResult(code); }
    ComUnitRes<unsigned long> answerStart() { return ComUnitRes<unsigned long>(code, 0); }
    std::int32_t code = 0;
    WorkItemBase* item = nullptr; // one reference until completed or cancelled
};

class FakeCallLink : public CallLink {
public:
    struct Device {
        std::string name;
        std::string unit;
        bool running = true;
        std::set<std::string> zones;
    };

    // Operations still pending are dropped without their completions (the items may be gone).
    ~FakeCallLink() override {
        for (auto& op : m_ops)
            if (op->item)
                op->item->release();
    }

    void addDevice(const std::string& name, const std::string& unit, std::set<std::string> zones,
                   bool running = true) {
        std::lock_guard g(m_mutex);
        m_devices.push_back(Device{name, unit, running, std::move(zones)});
        m_units.push_back(unit);
    }
    void setRunning(const std::string& device, bool running) {
        std::lock_guard g(m_mutex);
        for (Device& d : m_devices)
            if (d.name == device)
                d.running = running;
    }
    void addUnit(const std::string& unit) {
        std::lock_guard g(m_mutex);
        m_units.push_back(unit);
    }
    void removeUnit(const std::string& unit) {
        std::lock_guard g(m_mutex);
        m_units.erase(std::remove(m_units.begin(), m_units.end(), unit), m_units.end());
    }

    // ---- CallLink
    std::vector<SOCmnString> getDeviceNames() override {
        std::lock_guard g(m_mutex);
        std::vector<SOCmnString> names;
        for (const Device& d : m_devices)
            names.emplace_back(d.name);
        return names;
    }
    SOCmnString filterRouting(const SOCmnString& device, const SOCmnString& routing) override {
        std::lock_guard g(m_mutex);
        const Device* d = findDevice(device.str());
        std::string share;
        std::stringstream in(routing.str());
        for (std::string name; std::getline(in, name, ',');)
            if (d && d->zones.count(name))
                share += (share.empty() ? "" : ",") + name;
        return SOCmnString(share);
    }
    SOCmnPointer<StartCallFuture> startCall(const SOCmnString& device, CTag*,
                                            const SOCmnPointer<CCommandObject>& command,
                                            CallItem* item) override {
        std::lock_guard g(m_mutex);
        const Device* d = findDevice(device.str());
        if (!d || !d->running)
            return SOCmnPointer<StartCallFuture>();
        auto op = std::make_shared<PostedOp>();
        op->kind = "start";
        op->unit = d->unit;
        op->routing = command ? command->getRouting().str() : std::string();
        const auto id = static_cast<std::uint32_t>(nextWorkItemId());
        auto* call = new SyncWorkItem0<ComUnitRes<unsigned long>>(op.get(), &PostedOp::answerStart, id);
        auto* async = new AsyncWorkItemCtx<ComUnitRes<unsigned long>, SOCmnString>(
            call, item, &CallItem::onStartCallFinished, SOCmnString(d->unit));
        op->item = async;
        m_ops.push_back(op);
        return SOCmnPointer<StartCallFuture>::addRefed(async->getFuture());
    }
    std::vector<SOCmnString> getUnitNames() override {
        std::lock_guard g(m_mutex);
        return std::vector<SOCmnString>(m_units.begin(), m_units.end());
    }
    bool hasUnit(const SOCmnString& unit) override {
        std::lock_guard g(m_mutex);
        return std::find(m_units.begin(), m_units.end(), unit.str()) != m_units.end();
    }
    SOCmnPointer<CallOpFuture> stopCall(const SOCmnString& unit, std::int32_t callId, const SOCmnString& key,
                                        CallItem* item) override {
        return post("stop", unit, callId, key, item, &CallItem::onStopCallFinished);
    }
    SOCmnPointer<CallOpFuture> abortCall(const SOCmnString& unit, std::int32_t callId, const SOCmnString& key,
                                         CallItem* item) override {
        return post("abort", unit, callId, key, item, &CallItem::onAbortCallFinished);
    }
    void addToCall(const SOCmnString& unit, CTag*, const SOCmnString& routing, std::int32_t callId) override {
        record("addTo " + unit.str() + " " + std::to_string(callId) + " " + routing.str());
    }
    void removeFromCall(const SOCmnString& unit, CTag*, const SOCmnString& routing,
                        std::int32_t callId) override {
        record("removeFrom " + unit.str() + " " + std::to_string(callId) + " " + routing.str());
    }
    bool removeSubCallInfo(const SOCmnString& unit, std::int32_t callId) override {
        record("removeInfo " + unit.str() + " " + std::to_string(callId));
        return hasUnit(unit);
    }
    void postCurrentValue(CallItem*, const SOCmnString& name, std::int32_t state) override {
        std::lock_guard g(m_mutex);
        if (throwOnPublish)
            throw std::runtime_error("publication refused");
        m_published[name.str()].push_back(state);
    }

    // ---- what the test looks at and does
    // The states published for an item, in order; taking them clears the record.
    std::vector<std::int32_t> takePublished(const std::string& item) {
        std::lock_guard g(m_mutex);
        std::vector<std::int32_t> out;
        out.swap(m_published[item]);
        return out;
    }
    std::vector<std::string> takeRecords() {
        std::lock_guard g(m_mutex);
        std::vector<std::string> out;
        out.swap(m_records);
        return out;
    }
    // The routing of every start posted, in order ("unit:share").
    std::vector<std::string> startedRoutings() {
        std::lock_guard g(m_mutex);
        std::vector<std::string> out;
        for (auto& op : m_ops)
            if (op->kind == "start")
                out.push_back(op->unit + ":" + op->routing);
        return out;
    }
    // Posted operations not yet completed or cancelled, as "kind unit" (stop/abort: "kind key").
    std::vector<std::string> pending() {
        std::lock_guard g(m_mutex);
        std::vector<std::string> out;
        for (auto& op : m_ops)
            if (op->item)
                out.push_back(op->kind + " " + (op->kind == "start" ? op->unit : op->key));
        return out;
    }
    std::size_t pendingCount() { return pending().size(); }
    // Completes the first pending operation of that kind and unit (start) or key (stop, abort)
    // with the result code, as the unit thread would; false when there is none.
    bool complete(const std::string& kind, const std::string& target, std::int32_t code) {
        WorkItemBase* item = take(kind, target, code);
        if (!item)
            return false;
        item->execute();
        item->release();
        return true;
    }
    // The oldest pending operation of a unit, taken out for the caller, who sets op->code, runs
    // (execute) or cancels the item and then releases it; op null when there is none.
    struct Taken {
        std::shared_ptr<PostedOp> op;
        WorkItemBase* item = nullptr;
    };
    Taken takeNext(const std::string& unit) {
        std::lock_guard g(m_mutex);
        for (auto& op : m_ops)
            if (op->item && op->unit == unit)
                return Taken{op, std::exchange(op->item, nullptr)};
        return Taken{};
    }
    // Cancels it, as a unit whose queue is cleared does.
    bool cancel(const std::string& kind, const std::string& target) {
        WorkItemBase* item = take(kind, target, 0);
        if (!item)
            return false;
        item->cancel();
        item->release();
        return true;
    }

    bool throwOnPublish = false; // m_mutex

private:
    template <class Cb>
    SOCmnPointer<CallOpFuture> post(const char* kind, const SOCmnString& unit, std::int32_t callId,
                                    const SOCmnString& key, CallItem* item, Cb cb) {
        std::lock_guard g(m_mutex);
        if (std::find(m_units.begin(), m_units.end(), unit.str()) == m_units.end())
            return SOCmnPointer<CallOpFuture>();
        auto op = std::make_shared<PostedOp>();
        op->kind = kind;
        op->unit = unit.str();
        op->callId = callId;
        op->key = key.str();
        const auto id = static_cast<std::uint32_t>(nextWorkItemId());
        auto* call = new SyncWorkItem0<ComUnitResult>(op.get(), &PostedOp::answer, id);
        auto* async = new AsyncWorkItemCtx<ComUnitResult, SOCmnString>(call, item, cb, key);
        op->item = async;
        m_ops.push_back(op);
        return SOCmnPointer<CallOpFuture>::addRefed(async->getFuture());
    }
    WorkItemBase* take(const std::string& kind, const std::string& target, std::int32_t code) {
        std::lock_guard g(m_mutex);
        for (auto& op : m_ops) {
            if (!op->item || op->kind != kind || (kind == "start" ? op->unit : op->key) != target)
                continue;
            op->code = code;
            WorkItemBase* item = op->item;
            op->item = nullptr;
            return item;
        }
        return nullptr;
    }
    void record(const std::string& line) {
        std::lock_guard g(m_mutex);
        m_records.push_back(line);
    }
    const Device* findDevice(const std::string& name) const {
        for (const Device& d : m_devices)
            if (d.name == name)
                return &d;
        return nullptr;
    }

    std::mutex m_mutex;
    std::vector<Device> m_devices;
    std::vector<std::string> m_units;
    std::list<std::shared_ptr<PostedOp>> m_ops;
    std::map<std::string, std::vector<std::int32_t>> m_published;
    std::vector<std::string> m_records;
};

// A start command for a routing.
inline SOCmnPointer<CCommandObject> startCommand(const std::string& routing) {
    return SOCmnPointer<CCommandObject>(new CCommandObject(SOCmnString(routing), 0, 0, "", "", 0, "", "", 0,
                                                           0, 0, 0, CCommandObject::kStart));
}

// A manager with items Call_0 and Call_1 over the fake link, a timer queue that only the test's
// clock moves (advance runs what is due), and the kit trace recorded at every level.
class CallFixture : public ::testing::Test {
protected:
    // periodSeconds: the application's End Faulty period (-1: none); endFaultyMode: switched on.
    void makeManager(std::int32_t periodSeconds = -1, bool endFaultyMode = false) {
        TestServerApp* app = TestServerApp::install();
        app->m_callEndFaultyToInactivePeriod = periodSeconds;
        manager = SOCmnPointer<CallManager>(new CallManager(&link, &timers));
        if (endFaultyMode)
            manager->notifyEndFaultyToInactive();
        manager->addItem("Call_0");
        manager->addItem("Call_1");
        item = manager->getCallItem("Call_0");
        tag = SOCmnPointer<CTag>(new CTag());
        tag->setName("Call_0");
    }
    void TearDown() override {
        manager.reset();
        if (CServerApp::getInstance())
            CServerApp::deleteInstance();
    }
    void advance(std::uint64_t ms) {
        clock.advance(ms);
        timers.runDue();
    }
    std::vector<std::int32_t> published(const std::string& name = "Call_0") {
        return link.takePublished(name);
    }
    // A controller report through the manager, as the event sink hands it over.
    int report(const std::string& unit, std::int32_t callId, std::int32_t toiState,
               const std::string& name = "Call_0") {
        return manager->update(SOCmnString(name), SOCmnString(unit), callId, toiState);
    }
    // Two devices: D1 on controller A with zone Z1, D2 on controller B with zone Z2.
    void twoDevices() {
        link.addDevice("D1", "A", {"Z1"});
        link.addDevice("D2", "B", {"Z2"});
    }
    // A call started on both devices and registered by both controllers (ids 11 and 12), the
    // starts answered with success: the item waits for the controllers' reports.
    void runningOnBoth() {
        ASSERT_EQ(manager->startCall(tag.get(), calltest::startCommand("Z1,Z2")), 1);
        ASSERT_EQ(manager->addSubCallToItem("Call_0", "A", 11), 1);
        ASSERT_EQ(manager->addSubCallToItem("Call_0", "B", 12), 1);
        ASSERT_TRUE(link.complete("start", "A", 0));
        ASSERT_TRUE(link.complete("start", "B", 0));
        ASSERT_EQ(item->getSubCallCounter(), 2);
    }
    bool traced(const std::string& text) { return capture.handler().contains(text); }

    ScopedTraceCapture capture;
    platform::FakeClock clock{5000};
    FakeCallLink link;
    TimerQueue timers{nullptr, clock};
    SOCmnPointer<CallManager> manager;
    CallItem* item = nullptr;
    SOCmnPointer<CTag> tag;
};

} // namespace calltest
