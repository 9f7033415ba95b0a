#pragma once
// The example system of examples/ (config.xml, with its controllers played by the in-process
// controller model from examples/ncsim/*.json) started the way the process entry starts it, minus
// the client socket: the kit, the OPC manager, the application, the timer queue, and an in-process
// DA client and AE client of the kit. The AE client's active subscription starts the units, as a
// real client's does. The latency benchmarks write commands through the DA client, act on the
// controller models, and time what reaches the models (through a stamping Open Interface) and
// what reaches the AE client.
//
// Beside it stands a bare controller: a model of its own with one logged-on in-process Open
// Interface and a sink that only stamps its callbacks. Its round trips are the baselines: what the
// controller model and its delivery cost without the server in between.
//
// Thread contract: the benchmark thread makes, drives and ends the system. Stamps are written by
// the units' threads, the models' delivery threads and the AE client's delivery thread, under
// each recorder's own mutex.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kit/KitClient.h"
#include "kit/SOAsSEntry.h"
#include "oi/OpenInterfaceFactory.h"
#include "oi/sim/SimNetwork.h"
#include "oi/sim/SimOpenInterface.h"
#include "runtime/CallThreadPool.h"
#include "runtime/TimerQueue.h"
#include "srv/app/CServerApp.h"
#include "srv/app/TraceSettings.h"
#include "srv/link/CComUnit.h"
#include "srv/opc/OpcManager.h"

#ifndef CALVORA_EXAMPLES_DIR
#error "CALVORA_EXAMPLES_DIR must name the examples folder"
#endif

namespace latency {

using Clock = std::chrono::steady_clock;

// The command of the samples: a call on Zone1 of BuildingA with a message, on the first call item.
inline const char* const kStartCommand = "<command name=\"Start\" adresse=\"Call_0\">"
                                         "<parameter Name=\"Routing\">Zone1</parameter>"
                                         "<parameter Name=\"Priority\">100</parameter>"
                                         "<parameter Name=\"Messages\">Evacuation</parameter></command>";

// A Call Event of that call item with that state text.
inline bool isCallEvent(const KitAeEvent& e, const char* stateText) {
    return e.source == "Call_0" && e.message == stateText;
}

inline double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Linear interpolation between the closest ranks; samples is sorted in place.
inline double percentile(std::vector<double>& samples, double p) {
    if (samples.empty())
        return 0.0;
    std::sort(samples.begin(), samples.end());
    const double pos = p / 100.0 * static_cast<double>(samples.size() - 1);
    const auto lo = static_cast<std::size_t>(pos);
    const std::size_t hi = std::min(lo + 1, samples.size() - 1);
    return samples[lo] + (samples[hi] - samples[lo]) * (pos - static_cast<double>(lo));
}

// Waits for a condition that other threads make true; throws when it does not come, so that a
// broken path ends the benchmark with a message instead of hanging it.
class Waiter {
public:
    template <class Pred>
    void waitFor(std::unique_lock<std::mutex>& lk, Pred pred, const char* what,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (!m_cv.wait_for(lk, timeout, pred))
            throw std::runtime_error(std::string("timed out waiting for ") + what);
    }
    void notify() { m_cv.notify_all(); }

private:
    std::condition_variable m_cv;
};

// What reached the controller models through the server's Open Interface instances.
struct ModelStamps {
    std::mutex lock;
    Waiter changed;
    std::uint64_t starts = 0; // startCreatedCall calls that the model took
    Clock::time_point lastStart;
    std::uint32_t lastCallId = 0;
};

// The in-process Open Interface, stamping each startCreatedCall once the model has taken it.
class StampingOi final : public oi::ICalvoraOpenInterface4 {
public:
    StampingOi(oi::sim::SimNetwork& network, ModelStamps& stamps) : m_inner(network), m_stamps(stamps) {}

    std::string getVersion() override { return m_inner.getVersion(); }
    HRESULT registerClientInterface(std::shared_ptr<oi::ICalvoraOpenInterfaceEvents_V0300> sink) override {
        return m_inner.registerClientInterface(std::move(sink));
    }
    HRESULT deregisterClientInterface() override { return m_inner.deregisterClientInterface(); }
    HRESULT connect(const std::string& a, std::uint16_t p, const std::string& u,
                    const std::string& pw) override {
        return m_inner.connect(a, p, u, pw);
    }
    HRESULT disconnect() override { return m_inner.disconnect(); }
    std::string getNetworkControllerVersion() override { return m_inner.getNetworkControllerVersion(); }
    HRESULT ackAllFaults() override { return m_inner.ackAllFaults(); }
    HRESULT resetAllFaults() override { return m_inner.resetAllFaults(); }
    HRESULT setSubscription(oi::VariantBool on, oi::TOIEventGroup g) override {
        return m_inner.setSubscription(on, g);
    }
    HRESULT setSubscriptionEvacAlarm(oi::VariantBool on) override {
        return m_inner.setSubscriptionEvacAlarm(on);
    }
    HRESULT setSubscriptionFaultAlarm(oi::VariantBool on) override {
        return m_inner.setSubscriptionFaultAlarm(on);
    }
    HRESULT setSubscriptionResources(oi::VariantBool on, const std::string& n) override {
        return m_inner.setSubscriptionResources(on, n);
    }
    std::uint32_t createCall(const std::string& r, std::int32_t pr, oi::VariantBool pa, const std::string& sc,
                             const std::string& ec, oi::VariantBool ls, const std::string& ai,
                             const std::string& m, std::int32_t rp) override {
        return m_inner.createCall(r, pr, pa, sc, ec, ls, ai, m, rp);
    }
    HRESULT startCreatedCall(std::uint32_t id) override {
        const HRESULT hr = m_inner.startCreatedCall(id);
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard<std::mutex> g(m_stamps.lock);
            ++m_stamps.starts;
            m_stamps.lastStart = now;
            m_stamps.lastCallId = id;
        }
        m_stamps.changed.notify();
        return hr;
    }
    HRESULT stopCall(std::uint32_t id) override { return m_inner.stopCall(id); }
    HRESULT abortCall(std::uint32_t id) override { return m_inner.abortCall(id); }
    HRESULT addToCall(std::uint32_t id, const std::string& r) override { return m_inner.addToCall(id, r); }
    HRESULT removeFromCall(std::uint32_t id, const std::string& r) override {
        return m_inner.removeFromCall(id, r);
    }
    HRESULT ackEvacAlarm() override { return m_inner.ackEvacAlarm(); }
    HRESULT resetEvacAlarm() override { return m_inner.resetEvacAlarm(); }
    HRESULT ackFault(std::int32_t id) override { return m_inner.ackFault(id); }
    HRESULT resetFault(std::int32_t id) override { return m_inner.resetFault(id); }
    HRESULT setSubscriptionBgmRouting(oi::VariantBool on, const std::string& c) override {
        return m_inner.setSubscriptionBgmRouting(on, c);
    }
    HRESULT setBgmRouting(const std::string& c, const std::string& r) override {
        return m_inner.setBgmRouting(c, r);
    }
    HRESULT addBgmRouting(const std::string& c, const std::string& r) override {
        return m_inner.addBgmRouting(c, r);
    }
    HRESULT removeBgmRouting(const std::string& c, const std::string& r) override {
        return m_inner.removeBgmRouting(c, r);
    }
    HRESULT setBgmVolume(const std::string& r, std::int32_t v) override { return m_inner.setBgmVolume(r, v); }
    HRESULT incrementBgmVolume(const std::string& r) override { return m_inner.incrementBgmVolume(r); }
    HRESULT decrementBgmVolume(const std::string& r) override { return m_inner.decrementBgmVolume(r); }
    HRESULT resolveFault(std::int32_t id) override { return m_inner.resolveFault(id); }
    HRESULT setTime(std::int32_t y, std::int32_t mo, std::int32_t d, std::int32_t h, std::int32_t mi,
                    std::int32_t s) override {
        return m_inner.setTime(y, mo, d, h, mi, s);
    }

private:
    oi::sim::SimOpenInterface m_inner;
    ModelStamps& m_stamps;
};

class StampingFactory final : public oi::IOpenInterfaceFactory {
public:
    StampingFactory(oi::sim::SimNetwork& network, ModelStamps& stamps)
        : m_network(network), m_stamps(stamps) {}
    HRESULT createInstance(std::unique_ptr<oi::ICalvoraOpenInterface4>& out) override {
        out = std::make_unique<StampingOi>(m_network, m_stamps);
        return S_OK;
    }

private:
    oi::sim::SimNetwork& m_network;
    ModelStamps& m_stamps;
};

// Every AE event the client received, with the time its callback saw it.
struct ReceivedEvent {
    KitAeEvent event;
    Clock::time_point at;
};

class EventLog {
public:
    void add(const std::vector<KitAeEvent>& events) {
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard<std::mutex> g(m_lock);
            for (const KitAeEvent& e : events)
                m_events.push_back({e, now});
        }
        m_waiter.notify();
    }
    // The position where events received from now on begin.
    std::size_t mark() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events.size();
    }
    // Waits for the first event at or after position `from` that matches; returns its time.
    Clock::time_point waitFor(std::size_t from, const std::function<bool(const KitAeEvent&)>& match,
                              const char* what) {
        std::unique_lock<std::mutex> lk(m_lock);
        Clock::time_point at;
        m_waiter.waitFor(
            lk,
            [&] {
                for (std::size_t i = from; i < m_events.size(); ++i)
                    if (match(m_events[i].event)) {
                        at = m_events[i].at;
                        return true;
                    }
                return false;
            },
            what);
        return at;
    }
    std::vector<ReceivedEvent> since(std::size_t from) {
        std::lock_guard<std::mutex> g(m_lock);
        return {m_events.begin() + static_cast<std::ptrdiff_t>(std::min(from, m_events.size())),
                m_events.end()};
    }

private:
    std::mutex m_lock;
    Waiter m_waiter;
    std::vector<ReceivedEvent> m_events;
};

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The value of attribute `name` in the first element of the text that carries it.
inline std::string attributeOf(const std::string& text, const std::string& element, const std::string& name) {
    const std::size_t at = text.find("<" + element + " ");
    const std::string key = " " + name + "=\"";
    const std::size_t k = at == std::string::npos ? at : text.find(key, at);
    if (k == std::string::npos)
        throw std::runtime_error("config.xml: no " + name + " on " + element);
    const std::size_t begin = k + key.size();
    return text.substr(begin, text.find('"', begin) - begin);
}

// The bare controller of the baselines: a model with the scenario, one logged-on in-process Open
// Interface with every callback subscription, and a sink that stamps the callbacks.
class BareController {
public:
    explicit BareController(oi::sim::Scenario scenario, const std::string& user, const std::string& password)
        : m_model(std::make_shared<oi::sim::ControllerModel>(std::move(scenario))),
          m_sink(std::make_shared<Sink>()), m_oi(m_model) {
        m_oi.registerClientInterface(m_sink);
        m_oi.connect("127.0.0.1", 1, user, password);
        for (oi::TOIEventGroup g :
             {oi::OIEG_CALLEVENTGROUP, oi::OIEG_GENERALEVENTGROUP, oi::OIEG_FAULTEVENTGROUP})
            m_oi.setSubscription(oi::kVariantTrue, g);
        m_model->waitDelivered(10000);
    }
    ~BareController() {
        try {
            m_oi.disconnect();
            m_oi.deregisterClientInterface();
        } catch (...) {
        }
    }
    BareController(const BareController&) = delete;
    BareController& operator=(const BareController&) = delete;

    oi::sim::ControllerModel& model() { return *m_model; }
    oi::ICalvoraOpenInterface4& oi() { return m_oi; }

    // Number of callbacks of a kind so far; a wait for the callback after the first `above` ones,
    // which returns the time it arrived.
    std::uint64_t callStates() { return count(m_sink->callStates); }
    std::uint64_t diagEvents() { return count(m_sink->diagEvents); }
    Clock::time_point waitCallStates(std::uint64_t above) { return waitAbove(m_sink->callStates, above); }
    Clock::time_point waitDiagEvents(std::uint64_t above) { return waitAbove(m_sink->diagEvents, above); }

private:
    class Sink final : public oi::ICalvoraOpenInterfaceEvents_V0300 {
    public:
        HRESULT raw_resourceState(const std::string&, oi::TOIResourceState, std::int32_t,
                                  std::uint32_t) override {
            return S_OK;
        }
        HRESULT raw_faultAlarmState(oi::TOIAlarmState) override { return S_OK; }
        HRESULT raw_evacAlarmState(oi::TOIAlarmState) override { return S_OK; }
        HRESULT raw_callState(std::uint32_t, oi::TOICallState) override { return stamp(callStates); }
        HRESULT raw_connectionBroken() override { return S_OK; }
        HRESULT raw_bgmRouting(const std::string&, oi::VariantBool, const std::string&) override {
            return S_OK;
        }
        HRESULT raw_diagEvent(std::int32_t, oi::TOIDiagEventAction,
                              const std::shared_ptr<oi::IOiDispatch>&) override {
            return stamp(diagEvents);
        }
        HRESULT raw_reservedV0230() override { return S_OK; }
        HRESULT raw_reservedV0300() override { return S_OK; }

        // The time of each callback of a kind, in their order.
        struct Counter {
            std::vector<Clock::time_point> times;
        };
        HRESULT stamp(Counter& c) {
            const Clock::time_point now = Clock::now();
            {
                std::lock_guard<std::mutex> g(lock);
                c.times.push_back(now);
            }
            changed.notify();
            return S_OK;
        }
        std::mutex lock;
        Waiter changed;
        Counter callStates;
        Counter diagEvents;
    };

    std::uint64_t count(Sink::Counter& c) {
        std::lock_guard<std::mutex> g(m_sink->lock);
        return c.times.size();
    }
    Clock::time_point waitAbove(Sink::Counter& c, std::uint64_t above) {
        std::unique_lock<std::mutex> lk(m_sink->lock);
        m_sink->changed.waitFor(
            lk, [&] { return c.times.size() > above; }, "a bare controller callback");
        return c.times[above];
    }

    std::shared_ptr<oi::sim::ControllerModel> m_model;
    std::shared_ptr<Sink> m_sink;
    oi::sim::SimOpenInterface m_oi;
};

class LatencySystem {
public:
    // Throws std::runtime_error (with what went wrong) when the system does not start; whatever
    // had started is taken down again first.
    LatencySystem() {
        try {
            start();
        } catch (...) {
            tearDown();
            throw;
        }
    }
    ~LatencySystem() { tearDown(); }
    LatencySystem(const LatencySystem&) = delete;
    LatencySystem& operator=(const LatencySystem&) = delete;

    // Writes a command text to a tag, as a client's write does; the write's result.
    HRESULT writeCommand(const std::string& item, const std::string& text) {
        std::vector<HRESULT> results;
        const HRESULT hr = m_da->write({{item, platform::Variant::fromBstr(text), {}}}, results);
        return FAILED(hr) || results.empty() ? (FAILED(hr) ? hr : E_FAIL) : results[0];
    }

    // Waits until the models have delivered their callbacks and the application thread's walk has
    // had time to publish them (two walks).
    void settle() {
        for (auto& m : m_models)
            m->waitDelivered(10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * CServerApp::kWaitTimeoutMs + 100));
    }

    oi::sim::ControllerModel& model(std::size_t i) { return *m_models.at(i); }
    ModelStamps& stamps() { return m_stamps; }
    EventLog& events() { return m_events; }
    // A bare controller with the same scenario as the system's first.
    std::unique_ptr<BareController> bareController() {
        return std::make_unique<BareController>(scenario("SYC1"), m_user, m_password);
    }

private:
    void start() {
        const std::filesystem::path examples(CALVORA_EXAMPLES_DIR);
        m_dir = std::filesystem::temp_directory_path() / ("calvora_latency_" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        m_previousDir = std::filesystem::current_path();
        // config.xml and the trace files resolve in the working directory, as beside the server.
        std::filesystem::current_path(m_dir);
        ::setenv("CALVORA_REGISTRY", (m_dir / "registry").c_str(), 1);

        const std::string config = readFile(examples / "config.xml");
        std::ofstream(m_dir / "config.xml", std::ios::binary) << config;
        m_user = attributeOf(config, "communicationunit", "username");
        m_password = attributeOf(config, "communicationunit", "password");
        for (const char* name : {"SYC1", "SYC1B", "SYC2"}) {
            const std::string address = attributeOf(cellOf(config, name), "communicationunit", "ipaddress");
            const auto port = static_cast<std::uint16_t>(
                std::stoi(attributeOf(cellOf(config, name), "communicationunit", "ipport")));
            m_models.push_back(m_network.add(address, port, scenario(name)));
        }
        m_scopedFactory = std::make_unique<oi::ScopedOpenInterfaceFactory>(m_factory);

        // The process entry's start-up, without the client socket and the hidden window.
        TraceSettings::createInstance();
        installTraceHandler();
        createKitGlobals();
        TimerQueue::createInstance(CallThreadPool::createInstance());
        m_opc = OpcManager::createInstance();
        m_opc->m_serverKind = 1;
        m_opc->m_configFileName = (m_dir / "config.xml").string();
        m_app = CServerApp::createInstance();
        m_app->setConfigurationFile(m_opc->m_configFileName);
        if (!m_opc->init() || !m_app->initCommandTables() || !m_opc->createNamespace() || !m_opc->start() ||
            !m_app->load())
            throw std::runtime_error("the example system did not start");
        m_started = true;
        m_opc->signalStartupEvents();
        TimerQueue::getInstance()->start();

        if (FAILED(KitDaClient::create(m_da)) || FAILED(KitAeClient::create(m_ae)))
            throw std::runtime_error("no in-process client");
        std::uint32_t handle = 0;
        if (FAILED(m_ae->createSubscription(
                true, [this](std::uint32_t, const std::vector<KitAeEvent>& e) { m_events.add(e); }, handle)))
            throw std::runtime_error("no AE subscription");
        // The active subscription starts the units; wait until each device's main unit runs and the
        // start-up's own calls and events have settled.
        waitRunning("SYC1");
        waitRunning("SYC2");
        settle();
    }

    // The process entry's shutdown, or its way out of a start that failed, for as far as the
    // start got.
    void tearDown() {
        m_da.reset();
        m_ae.reset();
        if (m_app) {
            if (m_started) {
                TimerQueue::getInstance()->stop();
                m_app->stop();
                m_opc->shutdown();
                m_opc->releaseServerRoots();
            } else {
                m_opc->abortStart();
            }
            m_opc->terminateEntry();
            m_app->cleanup();
            CServerApp::deleteInstance();
            CallThreadPool::deleteInstance();
            OpcManager::destroyInstance();
            TraceSettings::deleteInstance();
            destroyKitGlobals();
            m_app = nullptr;
            m_opc = nullptr;
        }
        m_scopedFactory.reset();
        m_models.clear();
        std::error_code ec;
        if (!m_previousDir.empty())
            std::filesystem::current_path(m_previousDir, ec);
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir, ec);
        ::unsetenv("CALVORA_REGISTRY");
    }

    // The communicationunit element of that name.
    static std::string cellOf(const std::string& config, const std::string& name) {
        const std::size_t at = config.find("<communicationunit name=\"" + name + "\"");
        if (at == std::string::npos)
            throw std::runtime_error("config.xml: no communication unit " + name);
        return config.substr(at, config.find('>', at) - at + 1);
    }
    oi::sim::Scenario scenario(const std::string& name) const {
        const std::filesystem::path file =
            std::filesystem::path(CALVORA_EXAMPLES_DIR) / "ncsim" / (name + ".json");
        oi::sim::Scenario s = oi::sim::scenarioFromJson(nlohmann::json::parse(readFile(file)));
        s.userName = m_user;
        s.password = m_password;
        return s;
    }
    void waitRunning(const char* name) {
        SOCmnPointer<CComUnit> unit = m_app->findComUnit(name);
        if (!unit)
            throw std::runtime_error(std::string("no unit ") + name);
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
        while (unit->getConnectionState() != CComUnit::kRunning) {
            if (Clock::now() > deadline)
                throw std::runtime_error(std::string("unit does not run: ") + name);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::filesystem::path m_dir;
    std::filesystem::path m_previousDir;
    std::string m_user;
    std::string m_password;
    oi::sim::SimNetwork m_network;
    ModelStamps m_stamps;
    StampingFactory m_factory{m_network, m_stamps};
    std::unique_ptr<oi::ScopedOpenInterfaceFactory> m_scopedFactory;
    std::vector<std::shared_ptr<oi::sim::ControllerModel>> m_models;
    OpcManager* m_opc = nullptr;
    CServerApp* m_app = nullptr;
    bool m_started = false; // loaded: the shutdown path, not the abort path
    EventLog m_events;
    std::unique_ptr<KitDaClient> m_da;
    std::unique_ptr<KitAeClient> m_ae;
};

} // namespace latency
