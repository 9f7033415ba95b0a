#pragma once
// Test doubles of the link: an environment that records every step the units and the unit model
// take into the node, the pair, the call manager and the application, drives time through a fake
// clock and a timer queue that the test runs by hand, and a wait for things that another thread
// makes happen.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/TimerQueue.h"
#include "srv/link/CComUnit.h"
#include "srv/link/LinkEnvironment.h"
#include "srv/link/UnitManager.h"

namespace linktest {

// A node pointer the recording environment recognises; never dereferenced.
inline CNode* fakeNode(int n = 0) {
    static char nodes[4];
    return reinterpret_cast<CNode*>(&nodes[n]);
}

// Polls until cond holds; only a broken build waits the whole time.
inline bool waitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class RecordingEnvironment : public LinkEnvironment {
public:
    // What the fake node answers.
    std::vector<SOCmnString> channels;
    SOCmnString resources;
    SOCmnString mainName;
    CComUnit* active = nullptr;
    UnitManager* manager = nullptr;
    TimerQueue* timers = nullptr;
    // Called with the unit pair's notification (the unit's state can be read there).
    std::function<void(CComUnitPair*, int)> stateChanged;

    std::vector<std::string> steps() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_steps;
    }
    void clearSteps() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_steps.clear();
    }
    bool has(const std::string& step) const {
        for (const std::string& s : steps())
            if (s == step)
                return true;
        return false;
    }
    std::vector<std::uint32_t> globalErrors() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_globalErrors;
    }
    std::vector<int> exits() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_exits;
    }
    int sleeps() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_sleeps;
    }

    std::vector<SOCmnString> getBgmChannelNames(CNode*) override { return channels; }
    SOCmnString getResourceNames(CNode*, const SOCmnString&) override { return resources; }
    void onComUnitConnected(CNode*, const SOCmnString& name) override { add("connected:" + name.str()); }
    void onComUnitDisconnected(CNode*, const SOCmnString& name) override {
        add("disconnected:" + name.str());
    }
    void postUpdateNCTag(CNode*) override { add("ncTag"); }
    SOCmnString getMainComUnitName(CNode*) override { return mainName; }
    CComUnit* getActiveComUnit(CNode*) override { return active; }
    void reevaluate(CNode*) override { add("reevaluate"); }
    void onUnitStateChanged(CComUnitPair* pair, int isMain) override {
        add(isMain ? "stateChanged:main" : "stateChanged:backup");
        if (stateChanged)
            stateChanged(pair, isMain);
    }
    void removeSubCallsForFaultySYC(const SOCmnString& name) override { add("faultySYC:" + name.str()); }
    UnitManager* getUnitManager() override { return manager; }
    void postGlobalErrorState(std::uint32_t state) override {
        std::lock_guard<std::mutex> g(m_mutex);
        m_globalErrors.push_back(state);
    }
    TimerQueue* getTimerQueue() override { return timers; }
    // Runs (outside the lock) on the unit thread at each pause between repeated calls.
    std::function<void()> onSleep;
    void sleepMs(std::uint32_t) override {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            ++m_sleeps;
        }
        if (onSleep)
            onSleep();
    }
    void exitProcess(int code) override {
        std::lock_guard<std::mutex> g(m_mutex);
        m_exits.push_back(code);
    }

    void add(const std::string& step) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_steps.push_back(step);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_steps;
    std::vector<std::uint32_t> m_globalErrors;
    std::vector<int> m_exits;
    int m_sleeps = 0;
};

} // namespace linktest
