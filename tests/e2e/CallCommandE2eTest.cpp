// Call commands written by a client, end to end: the example system with SYC1 as a real
// calvora-ncsim and a client subscribed to every AE event. A call item's faulty flag belongs to one
// call: when the simulator answers a stop only after the call has ended on its own, whatever that
// late answer says, the next call on the same item runs through the plain states. The command tag
// accepts initComunication whatever its address.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/EventsSystem.h"

using nlohmann::json;
using namespace e2e;

namespace {

// A bound for what comes at once: generous, so that a loaded machine or a sanitizer build does not
// fail a test that waits for nothing longer when it passes.
constexpr auto kPrompt = std::chrono::milliseconds(10000);

const char* const kStart = R"(<command name="Start" adresse="Call_0">)"
                           R"(<parameter Name="Routing">Zone1</parameter>)"
                           R"(<parameter Name="Messages">Evacuation</parameter></command>)";
const char* const kStop = R"(<command name="Stop" adresse="Call_0"/>)";

class CallCommandE2e : public ::testing::Test {
protected:
    void SetUp() override {
        // SYC1 alone runs BuildingA, where Zone1 is; a long End Faulty period, so that a faulty end
        // would hold the item and show.
        for (auto it = sys.scenarios.begin(); it != sys.scenarios.end();)
            it = it->first == "SYC1" ? std::next(it) : sys.scenarios.erase(it);
        sys.server.setConfig("<addressspace", "callendfaultytoinactiveperiod", "60");
        ASSERT_TRUE(sys.start());
        ASSERT_TRUE(eventually([&] { return sys.server.traceHolds("setConnectionState: SYC1: 2 -> 3"); }))
            << sys.proxy->output();
    }
    void TearDown() override { sys.stopServer(); }

    bool write(const std::string& text) {
        auto [code, out] = sys.server.client({"write", "CMD", text});
        EXPECT_EQ(code, 0) << text << "\n" << out;
        return code == 0;
    }
    // The id of the call the controller started from log index `from` on (nullopt: none within
    // the wait).
    std::optional<std::uint32_t> startedCall(std::size_t from) {
        std::optional<std::uint32_t> id;
        eventually(
            [&] {
                const std::vector<json> log = sys.calls("SYC1");
                for (std::size_t i = from; i < log.size(); ++i)
                    if (log[i].value("call", "") == "startCreatedCall" && !log[i].contains("error")) {
                        id = log[i]["args"].value("callId", 0u);
                        return true;
                    }
                return false;
            },
            kPrompt);
        return id;
    }
    bool received(const std::string& method, std::size_t from) {
        return eventually(
            [&] {
                const std::vector<json> log = sys.calls("SYC1");
                for (std::size_t i = from; i < log.size(); ++i)
                    if (log[i].value("call", "") == method)
                        return true;
                return false;
            },
            kPrompt);
    }
    bool waitMessage(std::size_t from, const std::string& message) {
        return sys
            .waitEvent(
                from, [&](const json& e) { return EventsSystem::is(e, "Call_0", message); }, kPrompt)
            .has_value();
    }
    // The Call Events of Call_0 from event index `from` on.
    std::vector<std::string> messages(std::size_t from) {
        std::vector<std::string> out;
        for (const json& e : sys.eventsSince(from))
            if (e.value("source", "") == "Call_0" && e.value("message", "") != "OnSetActive")
                out.push_back(e.value("message", ""));
        return out;
    }
    bool finish(std::uint32_t callId) {
        return sys.control("SYC1", {{"verb", "finishCall"}, {"callId", callId}}).value("ok", false);
    }

    EventsSystem sys;
};

TEST_F(CallCommandE2e, ALateFailedStopOfAnEndedCallLeavesTheNextCallPlain) {
    // The late answer: "call no longer exists" (the call is gone when the stop goes on), then a
    // scripted failure.
    const struct {
        const char* what;
        const char* error;
    } answers[] = {{"call unknown", nullptr}, {"failed", "OIERROR_FUNCTION_NOT_SUPPORTED_BY_SERVER"}};
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.what);
        std::size_t log = sys.calls("SYC1").size();
        std::size_t events = sys.eventMark();
        ASSERT_TRUE(write(kStart));
        const std::optional<std::uint32_t> first = startedCall(log);
        ASSERT_TRUE(first) << sys.proxy->output();
        ASSERT_TRUE(waitMessage(events, "Messages")) << sys.events->output();

        // The simulator holds the stop until the call has been finished.
        ASSERT_TRUE(sys.control("SYC1", {{"verb", "hang"}, {"call", "stopCall"}}).value("ok", false));
        if (answer.error) {
            json fail = {{"verb", "fail"}, {"call", "stopCall"}, {"error", answer.error}};
            ASSERT_TRUE(sys.control("SYC1", fail).value("ok", false));
        }
        log = sys.calls("SYC1").size();
        ASSERT_TRUE(write(kStop));
        ASSERT_TRUE(received("stopCall", log));
        ASSERT_TRUE(finish(*first));
        ASSERT_TRUE(waitMessage(events, "Inactive")) << sys.events->output();
        EXPECT_EQ(messages(events), (std::vector<std::string>{"Start", "Messages", "End", "Inactive"}));
        ASSERT_TRUE(sys.control("SYC1", {{"verb", "release"}}).value("ok", false));

        // The next start waits behind the stop's answer, then runs as a healthy call.
        events = sys.eventMark();
        log = sys.calls("SYC1").size();
        ASSERT_TRUE(write(kStart));
        const std::optional<std::uint32_t> second = startedCall(log);
        ASSERT_TRUE(second) << sys.proxy->output();
        ASSERT_TRUE(waitMessage(events, "Messages") || waitMessage(events, "Messages Faulty"))
            << sys.events->output();
        ASSERT_TRUE(finish(*second));
        ASSERT_TRUE(waitMessage(events, "End") || waitMessage(events, "End Faulty")) << sys.events->output();
        EXPECT_EQ(messages(events), (std::vector<std::string>{"Start", "Messages", "End", "Inactive"}));
        ASSERT_TRUE(eventually([&] { return sys.read("Call_0").value("value", json()) == 0; }, kPrompt))
            << "Call_0 Inactive";
    }
}

TEST_F(CallCommandE2e, InitComunicationIsAcceptedWhateverItsAddress) {
    // The command reaches nothing and is answered with success, with or without an address; a
    // command that names no tag is still refused.
    for (const char* text :
         {R"(<command name="initComunication"/>)", R"(<command name="initComunication" adresse="Nowhere"/>)",
          R"(<command name="initComunication" adresse="Call_0"/>)"}) {
        auto [code, out] = sys.server.client({"write", "CMD", text});
        EXPECT_EQ(code, 0) << text << "\n" << out;
    }
    auto [code, out] = sys.server.client({"write", "CMD", R"(<command name="Stop" adresse="Nowhere"/>)"});
    EXPECT_NE(code, 0) << out;
}

TEST_F(CallCommandE2e, TheCallStationsInputContactKeepsItsTextsAfterTheConnectionReplay) {
    // SYC1 replays CST1's input contact, then the unit's connection: the contact stays the unit's
    // state, and every event of it names the contact.
    const auto contact = [](const json& e) {
        return EventsSystem::is(e, "BuildingA.CST1", "SystemInputContact");
    };
    const auto texts = [](const json& e) {
        std::string out;
        for (std::uint32_t id : {10018u, 10019u, 10020u})
            out += EventsSystem::attribute(e, id).value("value", "") + "/";
        return out;
    };
    auto first = sys.waitEvent(0, contact, kPrompt);
    ASSERT_TRUE(first) << sys.events->output();
    EXPECT_EQ(texts(*first), "CST1/01000001/IN1/");
    // The unit tags are walked again within half a second: no later event loses the texts.
    EXPECT_FALSE(sys.waitEvent(
        0, [&](const json& e) { return contact(e) && texts(e) != "CST1/01000001/IN1/"; },
        std::chrono::milliseconds(1500)))
        << sys.events->output();
}

} // namespace
