#pragma once
// The Open Interface conformance suite runs once per way of reaching a controller model. A binding
// supplies an OiTarget maker; OiConformanceTest.cpp instantiates the in-process one, a binding's
// own test file adds itself with
//   INSTANTIATE_TEST_SUITE_P(Tcp, OiConformance, ::testing::Values(OiBinding{"Tcp", &makeTcpTarget}),
//                            oiBindingName);
// The suite scripts and inspects the model directly, so the target must serve the very model it
// is given (e.g. a simulator server in the test process on a free loopback port).
#include "oi/ICalvoraOpenInterface.h"
#include "oi/sim/ControllerModel.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace oitest {

// One controller model made reachable.
class OiTarget {
public:
    virtual ~OiTarget() = default;
    // A fresh Open Interface instance (not yet connected).
    virtual std::unique_ptr<oi::ICalvoraOpenInterface4> create() = 0;
    // Where connect() reaches the model.
    virtual std::string address() = 0;
    virtual std::uint16_t port() = 0;
};

struct OiBinding {
    const char* name;
    std::unique_ptr<OiTarget> (*make)(std::shared_ptr<oi::sim::ControllerModel> model);
};

inline void PrintTo(const OiBinding& b, std::ostream* os) {
    *os << b.name;
}

inline std::string oiBindingName(const ::testing::TestParamInfo<OiBinding>& info) {
    return info.param.name;
}

// Writes every callback down as one line of text, reading a diagnostic event's properties on the
// callback thread as the server's sink does:
//   "resourceState Z1,Z2 1 100 7"   (resources, state, priority, call id)
//   "callState 7 0"                 (call id, state)
//   "faultAlarmState 0", "evacAlarmState 1", "connectionBroken"
//   "bgmRouting BGM1 -1 Z1,Z2"       (channel, added flag, routing)
//   "diagEvent 6 group=2 type=AMPFAILURE id=3 state=0 unit=AMP1"
class RecordingSink : public oi::ICalvoraOpenInterfaceEvents_V0300 {
public:
    HRESULT raw_resourceState(const std::string& resources, oi::TOIResourceState state, std::int32_t priority,
                              std::uint32_t callId) override;
    HRESULT raw_faultAlarmState(oi::TOIAlarmState state) override;
    HRESULT raw_evacAlarmState(oi::TOIAlarmState state) override;
    HRESULT raw_callState(std::uint32_t callId, oi::TOICallState state) override;
    HRESULT raw_connectionBroken() override;
    HRESULT raw_bgmRouting(const std::string& channel, oi::VariantBool added,
                           const std::string& routing) override;
    HRESULT raw_diagEvent(std::int32_t source, oi::TOIDiagEventAction action,
                          const std::shared_ptr<oi::IOiDispatch>& eventObject) override;
    HRESULT raw_reservedV0230() override { return S_OK; }
    HRESULT raw_reservedV0300() override { return S_OK; }

    // Waits (up to 5 s) until at least n lines were written; returns all lines so far.
    std::vector<std::string> waitFor(std::size_t n);
    // Waits until a line equal to `line` was written.
    bool waitForLine(const std::string& line);
    std::vector<std::string> lines() const;
    // Lines starting with the prefix.
    std::vector<std::string> linesStartingWith(const std::string& prefix) const;
    void clear();
    // True when some callback ran on the given thread.
    bool ranOn(std::thread::id id) const;

private:
    void add(std::string line);
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_lines;
    std::vector<std::thread::id> m_threads;
};

class OiConformance : public ::testing::TestWithParam<OiBinding> {
protected:
    void SetUp() override;
    void TearDown() override;
    // A new instance with the sink registered, logged on.
    std::unique_ptr<oi::ICalvoraOpenInterface4> connected(std::shared_ptr<RecordingSink> sink);
    // Runs the call and returns the description it failed with ("" when it returned).
    static std::string errorOf(const std::function<void()>& call);

    std::shared_ptr<oi::sim::ControllerModel> m_model;
    std::unique_ptr<OiTarget> m_target;
};

} // namespace oitest
