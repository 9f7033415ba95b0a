/*
 * Builds a whole kit server inside each test process. KitFixture::SetUp points the registry at a
 * fresh directory, creates the kit globals and initializes the entry. It then gives the DA and AE
 * entries creators whose servers block start-up on a shared Gates object, and starts the entry.
 * TearDown undoes this in reverse, stopping the request thread first. Reads and writes on a
 * QueuedTag go to its RequestThread's queue and event, and that thread's loop passes open requests
 * back to the tag's handleRequest. The g_live counters and Collector let tests check, from
 * outside, what the kit created, released and delivered.
 */
#pragma once
// A small server on the kit for the kit's tests: creators, server objects with start-up gates,
// a tag that queues its requests for a request thread of its own (as the application's I/O
// thread does), a subscription that counts its activations, an event handler that counts the
// last client's release, and a fixture that starts the kit with them and tears it down.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kit/KitClient.h"
#include "kit/SOAeSCategory.h"
#include "kit/SOAeSEvent.h"
#include "kit/SOAsSEntry.h"
#include "kit/SOCmnThread.h"
#include "kit/SODaSNode.h"
#include "kit/SODaSTag.h"
#include "platform/Event.h"

namespace kittest {

// Default timeout of Collector::waitFor, so a passing test never waits this long.
constexpr std::uint32_t kGenerousMs = 10000; // only reached when something is broken

// The application's request thread in miniature: waits for its request event, walks the queue
// under the queue's lock, hands every request to its item, completes reads, purges what is done.
class RequestThread {
public:
    RequestThread() {
        // The event is created before the thread starts, so the loop never compares against the
        // initial -1; the returned index is what waitForEvents reports and getEvent takes.
        m_event = m_thread.createEvent(platform::Event::Reset::Automatic);
        m_thread.start([this] { loop(); });
    }
    ~RequestThread() { stop(); }
    void stop() {
        // The thread is stopped before removeAll, so no walk is running when the queued requests
        // are dropped; TearDown calls this and the destructor calls it again.
        m_thread.stop();
        m_queue.removeAll();
    }
    SODaSRequestQueue* queue() { return &m_queue; }
    platform::Event* event() { return m_thread.getEvent(static_cast<std::uint32_t>(m_event)); }
    // Holds the request thread off its queue (the batch lock) until resume().
    void pause() { m_queue.lock(); }
    void resume() { m_queue.unlock(); }

private:
    void loop() {
        for (;;) {
            // Only the stop index ends the loop; indexes other than the request event are ignored.
            const int i = m_thread.waitForEvents(platform::kInfinite);
            if (i == static_cast<int>(SOCmnThread::kStopEventIndex))
                return;
            if (i != m_event)
                continue;
            // The guard holds the queue lock across the walk and the purge, so pause() blocks a
            // whole batch and adds from other threads wait until the purge is done.
            SODaSRequestQueue::Guard g(m_queue);
            for (auto& e : m_queue) {
                // A reference of its own keeps the request alive while its item handles it.
                SOCmnPointer<SODaSRequest> r = e.value;
                // Completed requests still queued are skipped, so only open ones reach the
                // handler; an open write stays queued and is offered again on the next event.
                if (r->isCompleted())
                    continue;
                SOCmnPointer<SODaSItemTag> item = r->getItem();
                if (item)
                    item->handleRequest(r.get());
                // Reads are completed here whatever the handler did; writes are left for the
                // handler to complete.
                if (r->getOperation() == SODaSRequest::kOperationRead)
                    r->complete(S_OK);
            }
            // Only completed requests are purged, so a write left open is walked again next time.
            m_queue.removeIf([](const SOCmnPointer<SODaSRequest>& r) { return r->isCompleted(); });
        }
    }

    SOCmnThread m_thread;
    int m_event = -1;
    SODaSRequestQueue m_queue;
};

// What a queued tag's handler does with a write.
enum class WriteMode { NoCacheUpdate, CacheUpdate, CacheUpdateWithQuality, Refuse, LeaveOpenOnce };

// A tag in queue mode (I/O mode 2) whose requests go to a RequestThread.
class QueuedTag : public SODaSTag {
public:
    QueuedTag(RequestThread& rt, WriteMode mode) : m_rt(rt), m_mode(mode) {
        // Queue mode with the flag bit routes reads and writes through the queue and event
        // returned below, both owned by the one RequestThread.
        setIOMode(kIOModeQueue | kIOModeFlag);
        setNativeDatatype(VT_I4);
    }
    SODaSRequestQueue* getReadQueue() override { return m_rt.queue(); }
    SODaSRequestQueue* getWriteQueue() override { return m_rt.queue(); }
    platform::Event* getReadEvent() override { return m_rt.event(); }
    platform::Event* getWriteEvent() override { return m_rt.event(); }

    // Runs on the request thread. It records the call and the thread and sets offered before
    // deciding anything. Reads are only counted, while writes are stored and then completed as the
    // tag's WriteMode says.
    void handleRequest(SODaSRequest* r) override {
        ++handled;
        handlerThread = std::this_thread::get_id();
        offered.set();
        if (r->getOperation() == SODaSRequest::kOperationRead) {
            ++reads;
            return; // the request thread completes reads; the kit answers from the cache
        }
        {
            std::lock_guard<std::mutex> g(m_lock);
            written.push_back(r->getWriteValue());
        }
        switch (m_mode) {
        case WriteMode::NoCacheUpdate:
            r->complete(S_OK);
            break;
        case WriteMode::CacheUpdate:
            // The two cache-updating modes differ in what they pass to complete: false with GOOD
            // here, and true with UNCERTAIN below.
            r->complete(S_OK, false, OPC_QUALITY_GOOD, true);
            break;
        case WriteMode::CacheUpdateWithQuality:
            r->complete(S_OK, true, OPC_QUALITY_UNCERTAIN, true);
            break;
        case WriteMode::Refuse:
            r->complete(OPC_E_BADTYPE);
            break;
        case WriteMode::LeaveOpenOnce:
            // m_offers counts every write offer on this tag, so only the very first offer is left
            // open; from the second offer on, each write completes with S_OK.
            if (++m_offers > 1)
                r->complete(S_OK);
            break;
        }
    }
    // Every property request on this tag fails with OPC_E_BADRIGHTS.
    void handlePropertyRequest(SODaSProperty*, SODaSRequest* r) override { r->complete(OPC_E_BADRIGHTS); }
    // Only property 5001 exists; getProperties lists it and initProperty gives it a constant
    // VT_UI4 value of 77, returning false for any other id.
    bool isPropertySupported(std::uint32_t id) override { return id == 5001; }
    void getProperties(std::vector<SODaSPropertyData>& list) override {
        list.push_back({5001, "5001", VT_UI4, "", getItemID() + "#5001"});
    }
    bool initProperty(SODaSProperty* p) override {
        if (p->getPropertyId() != 5001)
            return false;
        p->setNativeDatatype(VT_UI4);
        p->setConstantValue(platform::Variant::fromUI4(77));
        return true;
    }

    // Returns a copy under the lock, because handleRequest appends on the request thread.
    std::vector<platform::Variant> writtenValues() {
        std::lock_guard<std::mutex> g(m_lock);
        return written;
    }
    std::atomic<int> handled{0};
    std::atomic<int> reads{0};
    platform::Event offered{platform::Event::Reset::Automatic};
    // Last thread that ran handleRequest, so a test can check it was the request thread.
    std::atomic<std::thread::id> handlerThread{};

private:
    RequestThread& m_rt;
    const WriteMode m_mode;
    std::atomic<int> m_offers{0};
    std::mutex m_lock;
    std::vector<platform::Variant> written;
};

// A start-up gate: a manual event that is open unless a test closes it.
struct Gate {
    // Starts signalled, so wait() returns at once unless a test resets it first.
    platform::Event event{platform::Event::Reset::Manual, true};
    platform::Event entered{platform::Event::Reset::Automatic};
    std::atomic<int> waits{0};
    HRESULT wait() {
        ++waits;
        // entered is set before blocking, so a test can learn that start-up has reached the gate.
        entered.set();
        return event.wait(platform::kInfinite) ? S_OK : S_FALSE;
    }
};

// Live server objects and subscriptions of the test classes.
inline std::atomic<int> g_liveServers{0};
// Every test server and subscription raises these in its constructor and lowers them in its
// destructor, so a test can check that everything was released.
inline std::atomic<int> g_liveSubscriptions{0};

struct Gates {
    Gate nameSpace;
    Gate io;
    // Result TestServerDA reports from its name-space wait once that gate opens; the AE server
    // does not read it.
    std::atomic<HRESULT> forcedResult{S_OK};
};

class TestServerDA : public SODaSServer {
public:
    TestServerDA(bool publicGroups, std::uint8_t instance, Gates& gates)
        : SODaSServer(publicGroups, instance), m_gates(gates) {
        ++g_liveServers;
    }
    ~TestServerDA() override { --g_liveServers; }
    HRESULT waitForNameSpaceStartup() override {
        HRESULT hr = m_gates.nameSpace.wait();
        // An opened gate yields forcedResult, and a failed wait's S_FALSE is passed through as is.
        return hr == S_OK ? m_gates.forcedResult.load() : hr;
    }
    HRESULT waitForIOStartup() override { return m_gates.io.wait(); }

private:
    Gates& m_gates;
};

class TestSubscription : public SOAeSSubscriptionDefault {
public:
    explicit TestSubscription(std::uint8_t instance, std::function<void(bool)> hook)
        : SOAeSSubscriptionDefault(instance), m_hook(std::move(hook)) {
        ++g_liveSubscriptions;
    }
    ~TestSubscription() override { --g_liveSubscriptions; }
    void onSetActive(bool active) override {
        if (m_hook)
            m_hook(active);
    }

private:
    std::function<void(bool)> m_hook;
};

class TestServerAE : public SOAeSServer {
public:
    TestServerAE(std::uint8_t instance, Gates& gates) : SOAeSServer(instance), m_gates(gates) {
        ++g_liveServers;
    }
    ~TestServerAE() override { --g_liveServers; }
    HRESULT waitForAreaSpaceStartup() override { return m_gates.nameSpace.wait(); }
    HRESULT waitForIOStartup() override { return m_gates.io.wait(); }

private:
    Gates& m_gates;
};

class TestCreatorDA : public SODaSCreator {
public:
    explicit TestCreatorDA(Gates& gates) : m_gates(gates) {}
    SODaSServer* createServer(bool publicGroups, std::uint8_t instance) override {
        return new TestServerDA(publicGroups, instance, m_gates);
    }

private:
    Gates& m_gates;
};

class TestCreatorAE : public SOAeSCreator {
public:
    TestCreatorAE(Gates& gates, std::function<void(bool)> hook) : m_gates(gates), m_hook(std::move(hook)) {}
    SOAeSServer* createServer(std::uint8_t instance) override { return new TestServerAE(instance, m_gates); }
    SOAeSSubscription* createSubscription(SOAeSServer* server) override {
        // Each subscription gets the fixture's hook, so its activations reach
        // KitFixture::onSetActive.
        return new TestSubscription(server->getServerInstance(), m_hook);
    }

private:
    Gates& m_gates;
    std::function<void(bool)> m_hook;
};

class TestEventHandler : public SOSrvEventHandler {
public:
    void onLastClientGone() override {
        // The event is manual, so a test that starts waiting after the call still sees it; calls
        // counts repeats.
        ++calls;
        gone.set();
    }
    std::atomic<int> calls{0};
    platform::Event gone{platform::Event::Reset::Manual};
};

// Collects data changes and AE events that arrive on the delivery threads.
template <class T>
class Collector {
public:
    void add(const std::vector<T>& items) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_items.insert(m_items.end(), items.begin(), items.end());
            ++m_calls;
        }
        // Notifies after releasing the lock; the waiters recheck the count under it.
        m_cv.notify_all();
    }
    // Waits until at least n items arrived; false on timeout.
    bool waitFor(std::size_t n, std::uint32_t ms = kGenerousMs) {
        std::unique_lock<std::mutex> g(m_lock);
        // The predicate also covers items that arrived before the wait began, and spurious
        // wakeups.
        return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_items.size() >= n; });
    }
    std::vector<T> items() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_items;
    }
    int calls() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_calls;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_lock);
        m_items.clear();
        m_calls = 0;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<T> m_items;
    int m_calls = 0;
};

// Starts the kit with the test classes; the registry store goes to a file of the test's own.
class KitFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and a per-process counter give each test a new directory, so tests in other
        // processes or earlier tests never share a registry file.
        m_dir = std::filesystem::temp_directory_path() /
                ("kittest-" + std::to_string(::getpid()) + "-" + std::to_string(++s_counter));
        std::filesystem::create_directories(m_dir);
        ::setenv("CALVORA_REGISTRY", (m_dir / "registry").c_str(), 1);
        // The registry variable is set before the kit globals are created.
        createKitGlobals();
        as = SOAsSEntry::getInstance();
        da = as->getDAEntry();
        ae = as->getAEEntry();
        handler = SOCmnPointer<TestEventHandler>(new TestEventHandler());
        SOCmnPointer<TestCreatorDA> cda(new TestCreatorDA(gates));
        SOCmnPointer<TestCreatorAE> cae(
            new TestCreatorAE(gates, [this](bool active) { onSetActive(active); }));
        // initialize comes before the creators and texts are set, and start comes last, after the
        // event handler is installed.
        ASSERT_TRUE(as->initialize(SOAsSEntry::kAppTypeOutProc, "{DA-TEST}", "{AE-TEST}", nullptr, 0));
        da->setCreator(cda.get());
        ae->setCreator(cae.get());
        for (SOSrvEntry* e : {static_cast<SOSrvEntry*>(da.get()), static_cast<SOSrvEntry*>(ae.get())}) {
            e->setRegistrationTexts("Test.Kit.1", "Test.Kit", "Kit test server", "");
            e->setVendorInfo("Kit Test Vendor");
            e->setVersionInfo(4, 0x0201, 0);
        }
        da->setScanRate(100);
        as->setEventHandler(handler.get());
        ASSERT_TRUE(as->start());
    }
    void TearDown() override {
        // The request thread stops first, so no request is handled while the entries go; the entry
        // references are dropped before the kit globals are destroyed.
        rt.stop();
        as.reset();
        da.reset();
        ae.reset();
        destroyKitGlobals();
        handler.reset();
        ::unsetenv("CALVORA_REGISTRY");
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    // Reached from each test subscription's onSetActive through the creator's hook; tests override
    // it to observe activations.
    virtual void onSetActive(bool /*active*/) {}

    SOCmnPointer<SODaSNameSpaceRoot> root() { return da->getNameSpaceRoot(); }
    template <class T>
    SOCmnPointer<T> add(SOCmnElement* parent, T* raw, const char* name, bool branch = false) {
        // The object is named before it is added, since a child cannot be renamed under a parent;
        // a failed add counts as a test failure, but the pointer is still returned.
        SOCmnPointer<T> p(raw);
        p->setName(name);
        EXPECT_TRUE(branch ? parent->addBranch(p.get()) : parent->addLeaf(p.get()));
        return p;
    }
    std::unique_ptr<KitDaClient> daClient() {
        std::unique_ptr<KitDaClient> c;
        EXPECT_EQ(KitDaClient::create(c), S_OK);
        return c;
    }
    std::unique_ptr<KitAeClient> aeClient() {
        std::unique_ptr<KitAeClient> c;
        EXPECT_EQ(KitAeClient::create(c), S_OK);
        return c;
    }

    Gates gates;
    RequestThread rt;
    SOCmnPointer<SOAsSEntry> as;
    SOCmnPointer<SODaSEntry> da;
    SOCmnPointer<SOAeSEntry> ae;
    SOCmnPointer<TestEventHandler> handler;
    std::filesystem::path m_dir;
    // Shared by every fixture in the process, so each test's directory name differs.
    static inline std::atomic<int> s_counter{0};
};

} // namespace kittest
