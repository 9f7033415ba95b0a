/*
 * Runs the OPC manager for one test in a temporary directory of its own, with a trace handler that
 * keeps every line and collectors that gather what in-process clients receive. SetUp creates the
 * directory, trace, kit globals and manager, and points the manager at that directory's
 * config.xml. startServer then writes the config and runs the start-up steps in order. Clients
 * made through the fixture are owned by it and released first in TearDown, before the manager and
 * kit globals are torn down and the directory is removed.
 */
#pragma once
// A fixture that runs the OPC manager on the kit the way the process entry does, with config.xml
// written by the test into a directory of its own, a trace that keeps its lines, and collectors
// for what the kit's in-process clients receive.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "kit/KitClient.h"
#include "kit/SOAsSEntry.h"
#include "kit/SOCmnTrace.h"
#include "srv/opc/OpcManager.h"

namespace opctest {

// This is the default bound for Collector::waitFor and the tests' polling loops; a passing wait
// returns as soon as its condition holds.
constexpr std::uint32_t kGenerousMs = 10000; // only reached when something is broken

// Collects what arrives on a client's delivery thread.
template <class T>
class Collector {
public:
    void add(const std::vector<T>& items) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_items.insert(m_items.end(), items.begin(), items.end());
        }
        // The notify happens after the lock is released so a woken waiter does not block on it at
        // once; waiters re-check the size under the lock, so no wake-up is lost.
        m_cv.notify_all();
    }
    void add(const T& item) { add(std::vector<T>{item}); }
    // The count covers every item collected since creation, not since this call. With 3 items
    // present, waitFor(2) returns true at once; otherwise it returns false after ms.
    bool waitFor(std::size_t n, std::uint32_t ms = kGenerousMs) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_items.size() >= n; });
    }
    // It returns a copy, so callers can index it while the delivery thread keeps adding.
    std::vector<T> items() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_items;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<T> m_items;
};

// Keeps every trace line written.
class TraceLines : public SOCmnTraceHandler {
public:
    // This can be called from any thread that writes the trace, hence the lock.
    void onTrace(std::uint32_t, std::uint32_t, std::string_view line) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_lines.emplace_back(line);
    }
    bool contains(std::string_view text) {
        std::lock_guard<std::mutex> g(m_lock);
        for (const std::string& l : m_lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Every line that holds text.
    std::vector<std::string> linesWith(std::string_view text) {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<std::string> found;
        for (const std::string& l : m_lines)
            if (l.find(text) != std::string::npos)
                found.push_back(l);
        return found;
    }

protected:
    // Because the destructor is protected, outside code cannot delete a TraceLines directly; the
    // fixtures hold it through SOCmnPointer.
    ~TraceLines() override = default;

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// A small but complete state table: Call row, resource rows, system, Error and the "Result" cell.
inline std::string stateCells(const std::string& resultCv = "0") {
    // resultCv is spliced into the cv attribute of the "Result" cell.
    return R"(<identifier>
  <datapointtype name="Call">
    <cv cv="10" stateid="Inactive"/><cv cv="11" stateid="Start"/><cv cv="12" stateid="Start Faulty"/>
    <cv cv="13" stateid="Messages"/><cv cv="14" stateid="Messages Faulty"/><cv cv="15" stateid="Live Speech"/>
    <cv cv="16" stateid="Live Speech Faulty"/><cv cv="17" stateid="End"/><cv cv="18" stateid="End Faulty"/>
  </datapointtype>
  <datapointtype name="Zone"><cv cv="0" stateid="Free"/><cv cv="1" stateid="In use"/></datapointtype>
  <datapointtype name="Result"><cv cv=")" +
           resultCv + R"(" stateid="Result"/></datapointtype>
  <datapointtype name="Calvora"><cv cv="77" stateid="OK"/></datapointtype>
  <datapointtype name="Error"><cv cv="0" stateid="OK"/><cv cv="1" stateid="Open Interface Failure"/></datapointtype>
</identifier>
)";
}

inline std::string configWith(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration30>\n" + body + "</configuration30>\n";
}

class OpcFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id plus a per-process counter keeps directories apart across tests and
        // parallel test processes.
        m_dir = std::filesystem::temp_directory_path() /
                ("opctest-" + std::to_string(::getpid()) + "-" + std::to_string(++s_counter));
        std::filesystem::create_directories(m_dir);
        ::setenv("CALVORA_REGISTRY", (m_dir / "registry").c_str(), 1);
        SOCmnTrace* trace = SOCmnTrace::createInstance();
        trace->setFileEnable(false);
        // Every level gets the same mask here, and TearDown sets each back to 0.
        for (std::uint32_t level = 0; level < SOCmnTrace::kLevelCount; ++level)
            trace->setLevelMask(level, 0xFF00000F);
        traceLines = SOCmnPointer<TraceLines>(new TraceLines());
        // The handler is installed before the manager exists, so start-up lines are kept too.
        trace->setTraceHandler(traceLines.get());

        createKitGlobals();
        opc = OpcManager::createInstance();
        opc->m_serverKind = 1;
        opc->m_configFileName = (m_dir / "config.xml").string();
        pauses.clear();
        // Each pause the manager asks for during shutdown is recorded for the tests to inspect.
        opc->m_shutdownPauseHook = [this](std::uint32_t ms) { pauses.push_back(ms); };
    }

    void TearDown() override {
        // Clients are released before the manager and the kit globals they were created on.
        clients.clear();
        aeClients.clear();
        opc->shutdown();
        opc->releaseServerRoots();
        opc->terminateEntry();
        OpcManager::destroyInstance();
        destroyKitGlobals();
        SOCmnTrace* trace = SOCmnTrace::getInstance();
        trace->setTraceHandler(nullptr);
        for (std::uint32_t level = 0; level < SOCmnTrace::kLevelCount; ++level)
            trace->setLevelMask(level, 0);
        ::unsetenv("CALVORA_REGISTRY");
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    void writeConfig(const std::string& text) { std::ofstream(m_dir / "config.xml") << text; }

    // The process entry's start-up: init, createNamespace, start, then both events.
    void startServer(const std::string& config) {
        writeConfig(config);
        // A failing ASSERT returns only from this helper, skipping the later steps, and the
        // calling test goes on.
        ASSERT_EQ(opc->init(), 1);
        ASSERT_EQ(opc->createNamespace(), 1);
        ASSERT_EQ(opc->start(), 1);
        opc->signalStartupEvents();
    }

    KitDaClient& daClient() {
        std::unique_ptr<KitDaClient> c;
        EXPECT_EQ(KitDaClient::create(c), S_OK);
        clients.push_back(std::move(c));
        // The reference stays valid until TearDown, because the vector moves only the owning
        // pointer when it grows.
        return *clients.back();
    }
    KitAeClient& aeClient() {
        std::unique_ptr<KitAeClient> c;
        EXPECT_EQ(KitAeClient::create(c), S_OK);
        aeClients.push_back(std::move(c));
        return *aeClients.back();
    }
    // Subscribes to every event; returns the collector.
    std::shared_ptr<Collector<KitAeEvent>> subscribe(KitAeClient& c, bool active = true) {
        // The callback's copy of the shared_ptr keeps the collector alive even if the caller drops
        // its own; the subscription handle is not kept.
        auto events = std::make_shared<Collector<KitAeEvent>>();
        std::uint32_t handle = 0;
        EXPECT_EQ(c.createSubscription(
                      active, [events](std::uint32_t, const std::vector<KitAeEvent>& e) { events->add(e); },
                      handle),
                  S_OK);
        return events;
    }

    std::vector<std::string> rootNames(KitDaClient& c) {
        std::vector<KitBrowseElement> out;
        EXPECT_EQ(c.browse("", KitBrowseType::Leaves, "", out), S_OK);
        std::vector<std::string> names;
        for (const auto& e : out)
            names.push_back(e.name);
        return names;
    }

    KitItemValue read(KitDaClient& c, const std::string& itemId,
                      KitDataSource source = KitDataSource::Device) {
        std::vector<KitItemValue> out;
        c.read({itemId}, source, out);
        // A read that yields nothing gives a default KitItemValue.
        return out.empty() ? KitItemValue{} : out[0];
    }

    OpcManager* opc = nullptr;
    SOCmnPointer<TraceLines> traceLines;
    std::vector<std::uint32_t> pauses;
    std::vector<std::unique_ptr<KitDaClient>> clients;
    std::vector<std::unique_ptr<KitAeClient>> aeClients;

private:
    std::filesystem::path m_dir;
    // This counter is shared by every fixture in the process.
    static inline int s_counter = 0;
};

} // namespace opctest
