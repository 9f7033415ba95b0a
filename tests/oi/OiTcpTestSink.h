#pragma once
// An event sink for the TCP binding's tests: records every callback by name with its arguments and
// lets the test wait for a condition on the record (no sleeps).
#include "oi/DiagEvent.h"
#include "oi/ICalvoraOpenInterfaceEvents.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace oitcptest {

class RecordingSink final : public oi::ICalvoraOpenInterfaceEvents_V0300 {
public:
    struct Entry {
        std::string name;
        nlohmann::json args;
    };

    // Runs inside each callback, after it was recorded (on the binding's reader thread).
    std::function<void(const std::string& name)> hook;

    HRESULT raw_resourceState(const std::string& resources, oi::TOIResourceState state, std::int32_t priority,
                              std::uint32_t callId) override {
        return add("resourceState",
                   {{"resources", resources}, {"state", state}, {"priority", priority}, {"callId", callId}});
    }
    HRESULT raw_faultAlarmState(oi::TOIAlarmState state) override {
        return add("faultAlarmState", {{"state", state}});
    }
    HRESULT raw_evacAlarmState(oi::TOIAlarmState state) override {
        return add("evacAlarmState", {{"state", state}});
    }
    HRESULT raw_callState(std::uint32_t callId, oi::TOICallState state) override {
        return add("callState", {{"callId", callId}, {"state", state}});
    }
    HRESULT raw_connectionBroken() override { return add("connectionBroken", nlohmann::json::object()); }
    HRESULT raw_bgmRouting(const std::string& channel, oi::VariantBool added,
                           const std::string& routing) override {
        return add("bgmRouting", {{"channel", channel}, {"added", added}, {"routing", routing}});
    }
    HRESULT raw_diagEvent(std::int32_t source, oi::TOIDiagEventAction action,
                          const std::shared_ptr<oi::IOiDispatch>& eventObject) override {
        const oi::DiagEventData* data = oi::diagEventDataOf(eventObject.get());
        return add("diagEvent", {{"source", source},
                                 {"action", action},
                                 {"event", data != nullptr ? nlohmann::json(*data) : nlohmann::json()}});
    }
    HRESULT raw_reservedV0230() override { return S_OK; }
    HRESULT raw_reservedV0300() override { return S_OK; }

    std::vector<Entry> entries() const {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    int count(const std::string& name) const {
        std::lock_guard lock(m_mutex);
        int n = 0;
        for (const auto& e : m_entries) {
            n += e.name == name ? 1 : 0;
        }
        return n;
    }
    // Waits until the record holds at least `n` callbacks of that name.
    bool waitCount(const std::string& name, int n,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] {
            int c = 0;
            for (const auto& e : m_entries) {
                c += e.name == name ? 1 : 0;
            }
            return c >= n;
        });
    }

private:
    HRESULT add(const char* name, nlohmann::json args) {
        {
            std::lock_guard lock(m_mutex);
            m_entries.push_back({name, std::move(args)});
        }
        m_cv.notify_all();
        if (hook) {
            hook(name);
        }
        return S_OK;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Entry> m_entries;
};

} // namespace oitcptest
