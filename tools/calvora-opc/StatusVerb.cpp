// The verb status: the server's status and its controllers' connections.
#include "Verb.h"

#include <sstream>

namespace opctool {

namespace {

const char* stateName(std::uint64_t s) {
    switch (s) {
    case 1:
        return "running";
    case 2:
        return "failed";
    case 3:
        return "noconfig";
    case 4:
        return "suspended";
    case 5:
        return "test";
    default:
        return "unknown";
    }
}

int runStatus(Session& s) {
    auto r = s.call({{"op", "status"}});
    if (!r)
        return kExitUnreachable;
    if (int rc = Session::check(*r))
        return rc;
    const json& st = objectField(*r, "status");
    // Everything is read before anything is printed, so that a field the tool cannot read leaves
    // no half status; the JSON output takes the same checks.
    // The server's own details: for the Calvora Proxy, one line per network controller.
    std::ostringstream details;
    if (st.contains("details")) {
        for (const auto& line : arrayField(st, "details", json::value_t::object))
            details << requiredTextField(line, "name") << ": " << requiredTextField(line, "state") << "\n";
    }
    std::ostringstream out;
    out << "Vendor: " << requiredTextField(st, "vendor") << "\n"
        << "Version: " << requiredNumberField(st, "majorVersion") << "."
        << requiredNumberField(st, "minorVersion") << "." << requiredNumberField(st, "buildNumber") << "\n"
        << "State: " << stateName(requiredNumberField(st, "serverState")) << "\n"
        << "Start time: " << timeField(st, "startTime") << "\n"
        << "Current time: " << timeField(st, "currentTime") << "\n"
        << details.str();
    if (s.jsonOut())
        printJson(st);
    else
        std::cout << out.str();
    return kExitOk;
}

class StatusVerb : public Verb {
public:
    const char* name() const override { return "status"; }
    const char* summary() const override {
        return "The server's vendor, version, state, times and its controllers' connections";
    }
    const char* output() const override {
        // The controllers' states as the server sends them, which is how they are printed (the
        // help test holds them to the server's texts).
        return "Five lines: \"Vendor: TEXT\", \"Version: MAJOR.MINOR.BUILD\", \"State: STATE\" (running, "
               "failed,\n"
               "noconfig, suspended or test), \"Start time: TIME\", \"Current time: TIME\"; then one line\n"
               "per network controller, \"Controller NAME: STATE\", STATE one of these (events activates\n"
               "an event subscription):\n"
               "  not started: contacted once a client activates an event subscription\n"
               "  disconnected\n"
               "  connected, not yet running (replaying its existing events)\n"
               "  running";
    }
    void addOptions(CLI::App&) override {}
    int run(Session& s) override { return runStatus(s); }
};

} // namespace

std::unique_ptr<Verb> makeStatusVerb() {
    return std::make_unique<StatusVerb>();
}

} // namespace opctool
