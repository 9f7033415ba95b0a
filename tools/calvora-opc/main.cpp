// calvora-opc: a command-line OPC client of the Calvora Proxy (and of any server on the kit's
// session socket). Exit codes: 0 success, 1 the server answered with a failure, 2 usage error,
// 3 no server could be reached or activated, 4 the server sent its shutdown request.
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "kit/ipc/Activation.h"
#include "kit/ipc/IpcClient.h"
#include "kit/ipc/IpcCodec.h"
#include "platform/FileTime.h"

using nlohmann::json;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;
constexpr int kExitShutdown = 4;

struct Options {
    std::string socket;
    std::string progId;
    bool json = false;
};

std::string hex(std::uint32_t v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", width, v);
    return buf;
}

std::string isoTime(std::uint64_t fileTime) {
    if (fileTime == 0)
        return "-";
    return platform::formatIso8601Local(platform::FileTime{fileTime});
}

// A value as one line of text: texts as they are, line breaks escaped so one value stays one line.
std::string valueText(const json& v) {
    if (!v.is_object() || !v.contains("value") || v["value"].is_null())
        return "";
    const json& x = v["value"];
    if (x.is_string()) {
        std::string out;
        for (char c : x.get<std::string>()) {
            if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else
                out += c;
        }
        return out;
    }
    if (x.is_boolean())
        return x.get<bool>() ? "true" : "false";
    return x.dump();
}

class Session {
public:
    explicit Session(const Options& o) : m_opts(o) {}

    // Connects (activating the server by ProgID where needed). On failure prints why and gives
    // the exit code to end with.
    int connect(const std::string& defaultProgId) {
        std::string socket = m_opts.socket;
        if (socket.empty()) {
            std::string progId = m_opts.progId.empty() ? defaultProgId : m_opts.progId;
            auto where = kitipc::findServer(progId);
            if (!where) {
                std::cerr << "calvora-opc: ProgID \"" << progId << "\" is not registered\n";
                return kExitUnreachable;
            }
            std::string why;
            if (!kitipc::activate(
                    *where, [&] { return m_client.connect(where->socketPath); }, why)) {
                std::cerr << "calvora-opc: cannot reach " << progId << ": " << why << "\n";
                return kExitUnreachable;
            }
        } else if (!m_client.connect(socket)) {
            std::cerr << "calvora-opc: cannot connect: " << m_client.lastError() << "\n";
            return kExitUnreachable;
        }
        m_client.setUnsolicitedHandler([this](const json& m) { onUnsolicited(m); });
        return kExitOk;
    }

    // Sends a request; nullopt (with a message) when the connection ended.
    std::optional<json> call(json req) {
        auto r = m_client.request(std::move(req));
        if (!r)
            std::cerr << "calvora-opc: the connection to the server ended\n";
        return r;
    }

    int open(const char* kind, std::uint32_t& handle) {
        auto r = call(json{{"op", "open"}, {"server", kind}});
        if (!r)
            return kExitUnreachable;
        if ((*r)["hr"] != 0) {
            reportFailure(*r);
            return kExitFailed;
        }
        handle = (*r)["server"].get<std::uint32_t>();
        m_server = handle;
        return kExitOk;
    }

    void reportFailure(const json& reply) {
        HRESULT hr = reply.value("hr", E_FAIL);
        std::cerr << "calvora-opc: " << hex(static_cast<std::uint32_t>(hr), 8) << " "
                  << kitipc::hresultName(hr);
        if (reply.contains("error"))
            std::cerr << ": " << reply["error"].get<std::string>();
        std::cerr << "\n";
    }

    // Waits for unsolicited lines until `count` of them (0: no limit) or the timeout (0: none);
    // exit code kExitShutdown when the server asked its clients to leave.
    template <class Print>
    int pump(unsigned count, unsigned timeoutSec, Print print) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
        std::unique_lock lock(m_lock);
        unsigned printed = 0;
        for (;;) {
            while (!m_inbox.empty()) {
                json m = std::move(m_inbox.front());
                m_inbox.erase(m_inbox.begin());
                if (m.value("event", "") == "shutdown") {
                    lock.unlock();
                    std::cerr << "calvora-opc: server shutdown: " << m.value("reason", "") << "\n";
                    return kExitShutdown;
                }
                lock.unlock();
                printed += print(m);
                std::cout.flush();
                lock.lock();
                if (count && printed >= count)
                    return kExitOk;
            }
            if (m_closed)
                return kExitUnreachable;
            if (timeoutSec) {
                if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout && m_inbox.empty())
                    return kExitOk;
            } else {
                m_cv.wait(lock);
            }
        }
    }

    std::uint32_t server() const { return m_server; }
    bool jsonOut() const { return m_opts.json; }
    void markClosed() {
        std::lock_guard lock(m_lock);
        m_closed = true;
        m_cv.notify_all();
    }

private:
    void onUnsolicited(const json& m) {
        std::lock_guard lock(m_lock);
        m_inbox.push_back(m);
        m_cv.notify_all();
    }

    Options m_opts;
    kitipc::IpcClient m_client;
    std::uint32_t m_server = 0;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<json> m_inbox;
    bool m_closed = false;
};

int finish(Session& s, const json& reply) {
    if (reply["hr"] != 0) {
        s.reportFailure(reply);
        return kExitFailed;
    }
    return kExitOk;
}

const char* stateName(std::uint32_t s) {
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

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"calvora-opc: command-line OPC client of the Calvora Proxy"};
    Options o;
    app.add_option("--socket", o.socket, "Path of the server's session socket");
    app.add_option("--progid", o.progId,
                   "ProgID of the server to reach or activate (default Keltra.CalvoraProxy30.DA, "
                   "or Keltra.CalvoraProxy30.AE for 'events')");
    app.add_flag("--json", o.json, "One JSON object per line instead of text");
    app.require_subcommand(1);

    auto* status = app.add_subcommand("status", "Vendor, version, state, start and current time");

    std::string branch, filter;
    bool flat = false;
    auto* browse = app.add_subcommand("browse", "One item id per line");
    browse->add_option("branch", branch, "Branch to browse (default: the root)");
    browse->add_flag("--flat", flat, "Every leaf below the branch");
    browse->add_option("--filter", filter, "Wildcard pattern for the names");

    std::vector<std::string> items;
    auto* read = app.add_subcommand("read", "item id, value, quality, timestamp per line");
    read->add_option("items", items, "Item ids")->required();

    std::string writeItem, writeValue, writeType = "bstr";
    auto* write = app.add_subcommand("write", "Writes one value; prints the result code");
    write->add_option("item", writeItem, "Item id")->required();
    write->add_option("value", writeValue, "Value, or - to read it from standard input")->required();
    write->add_option("--type", writeType, "bstr, i4 or ui4")->check(CLI::IsMember({"bstr", "i4", "ui4"}));

    std::string propItem;
    auto* props = app.add_subcommand("props", "id, name, value of each item property");
    props->add_option("item", propItem, "Item id")->required();

    std::vector<std::string> watchItems;
    unsigned rate = 1000, count = 0, timeoutSec = 0;
    auto* watch = app.add_subcommand("watch", "One line per data change");
    watch->add_option("items", watchItems, "Item ids")->required();
    watch->add_option("--rate", rate, "Update rate in ms");
    watch->add_option("--count", count, "End after this many changes");
    watch->add_option("--timeout", timeoutSec, "End after this many seconds");

    std::vector<std::uint32_t> categories;
    std::string severity, source, area;
    unsigned evCount = 0, evTimeout = 0;
    auto* events = app.add_subcommand("events", "Subscribes and prints one line per event");
    events->add_option("--category", categories, "Category id (repeatable)");
    events->add_option("--severity", severity, "Severity range LO-HI");
    events->add_option("--source", source, "Source pattern");
    events->add_option("--area", area, "Area pattern");
    events->add_option("--count", evCount, "End after this many events");
    events->add_option("--timeout", evTimeout, "End after this many seconds");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }
    if (!o.socket.empty() && !o.progId.empty()) {
        std::cerr << "calvora-opc: give --socket or --progid, not both\n";
        return kExitUsage;
    }

    std::uint32_t lo = 1, hi = 1000;
    if (!severity.empty()) {
        unsigned a = 0, b = 0;
        char dash = 0, extra = 0;
        if (std::sscanf(severity.c_str(), "%u%c%u%c", &a, &dash, &b, &extra) != 3 || dash != '-' || a > b ||
            b > 1000) {
            std::cerr << "calvora-opc: --severity takes LO-HI with 0 <= LO <= HI <= 1000\n";
            return kExitUsage;
        }
        lo = a;
        hi = b;
    }
    json writeJsonValue;
    if (write->parsed()) {
        if (writeValue == "-") {
            writeValue.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        }
        if (writeType == "bstr") {
            writeJsonValue = {{"type", "VT_BSTR"}, {"value", writeValue}};
        } else {
            try {
                std::size_t used = 0;
                long long n = std::stoll(writeValue, &used, 0);
                if (used != writeValue.size())
                    throw std::invalid_argument("junk");
                if (writeType == "i4") {
                    if (n < INT32_MIN || n > INT32_MAX)
                        throw std::out_of_range("i4");
                    writeJsonValue = {{"type", "VT_I4"}, {"value", n}};
                } else {
                    if (n < 0 || n > UINT32_MAX)
                        throw std::out_of_range("ui4");
                    writeJsonValue = {{"type", "VT_UI4"}, {"value", static_cast<std::uint64_t>(n)}};
                }
            } catch (const std::exception&) {
                std::cerr << "calvora-opc: \"" << writeValue << "\" is no " << writeType << " number\n";
                return kExitUsage;
            }
        }
    }

    Session s(o);
    const bool isEvents = events->parsed();
    if (int rc = s.connect(isEvents ? "Keltra.CalvoraProxy30.AE" : "Keltra.CalvoraProxy30.DA"))
        return rc;
    std::uint32_t h = 0;
    if (int rc = s.open(isEvents ? "AE" : "DA", h))
        return rc;

    auto out = [&](const json& line) {
        std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    };

    if (status->parsed()) {
        auto r = s.call({{"op", "status"}, {"server", h}});
        if (!r)
            return kExitUnreachable;
        if (int rc = finish(s, *r))
            return rc;
        const json& st = (*r)["status"];
        if (s.jsonOut()) {
            out(st);
        } else {
            std::cout << "Vendor: " << st["vendor"].get<std::string>() << "\n"
                      << "Version: " << st["majorVersion"] << "." << st["minorVersion"] << "."
                      << st["buildNumber"] << "\n"
                      << "State: " << stateName(st["serverState"]) << "\n"
                      << "Start time: " << isoTime(st["startTime"]) << "\n"
                      << "Current time: " << isoTime(st["currentTime"]) << "\n";
        }
        return kExitOk;
    }
    if (browse->parsed()) {
        std::vector<json> found;
        for (const char* type :
             flat ? std::vector<const char*>{"flat"} : std::vector<const char*>{"leaves", "branches"}) {
            auto r = s.call(
                {{"op", "browse"}, {"server", h}, {"branch", branch}, {"type", type}, {"filter", filter}});
            if (!r)
                return kExitUnreachable;
            if (int rc = finish(s, *r))
                return rc;
            for (const auto& e : (*r)["elements"])
                found.push_back(e);
        }
        for (const auto& e : found) {
            if (s.jsonOut())
                out(e);
            else
                std::cout << e["itemId"].get<std::string>() << "\n";
        }
        return kExitOk;
    }
    if (read->parsed()) {
        auto r = s.call({{"op", "read"}, {"server", h}, {"items", items}, {"source", "cache"}});
        if (!r)
            return kExitUnreachable;
        int rc = finish(s, *r);
        bool anyFailed = false;
        for (const auto& v : (*r)["values"]) {
            if (v["hr"] != 0)
                anyFailed = true;
            if (s.jsonOut()) {
                out(v);
            } else if (v["hr"] != 0) {
                std::cout << v["itemId"].get<std::string>() << "\t" << hex(v["hr"].get<std::int32_t>(), 8)
                          << " " << kitipc::hresultName(v["hr"].get<std::int32_t>()) << "\n";
            } else {
                std::cout << v["itemId"].get<std::string>() << "\t" << valueText(v["value"]) << "\t"
                          << hex(v["quality"].get<std::uint32_t>(), 2) << "\t" << isoTime(v["timeStamp"])
                          << "\n";
            }
        }
        return rc ? rc : (anyFailed ? kExitFailed : kExitOk);
    }
    if (write->parsed()) {
        auto r = s.call({{"op", "write"},
                         {"server", h},
                         {"items", json::array({{{"itemId", writeItem}, {"value", writeJsonValue}}})}});
        if (!r)
            return kExitUnreachable;
        HRESULT hr = (*r)["hr"].get<HRESULT>();
        if (SUCCEEDED(hr) && !(*r)["results"].empty())
            hr = (*r)["results"][0].get<HRESULT>();
        if (s.jsonOut())
            out(json{{"itemId", writeItem}, {"hr", hr}, {"name", kitipc::hresultName(hr)}});
        else
            std::cout << hex(static_cast<std::uint32_t>(hr), 8) << " " << kitipc::hresultName(hr) << "\n";
        if (r->contains("error"))
            std::cerr << "calvora-opc: " << (*r)["error"].get<std::string>() << "\n";
        return hr == S_OK ? kExitOk : kExitFailed;
    }
    if (props->parsed()) {
        auto r = s.call({{"op", "properties"}, {"server", h}, {"itemId", propItem}, {"values", true}});
        if (!r)
            return kExitUnreachable;
        // Properties whose value the server does not give still show with their result; S_FALSE
        // (some values missing) prints everything and ends with 1.
        for (const auto& p : (*r)["properties"]) {
            if (s.jsonOut()) {
                out(p);
                continue;
            }
            std::cout << p["id"].get<std::uint32_t>() << "\t" << p["description"].get<std::string>() << "\t";
            if (p["hr"] != 0)
                std::cout << hex(p["hr"].get<std::int32_t>(), 8) << " " << kitipc::hresultName(p["hr"].get<std::int32_t>());
            else
                std::cout << valueText(p["value"]);
            std::cout << "\n";
        }
        return finish(s, *r);
    }
    if (watch->parsed()) {
        auto g = s.call(
            {{"op", "addGroup"}, {"server", h}, {"name", "watch"}, {"active", true}, {"updateRate", rate}});
        if (!g)
            return kExitUnreachable;
        if (int rc = finish(s, *g))
            return rc;
        auto a = s.call({{"op", "addItems"}, {"server", h}, {"group", (*g)["group"]}, {"items", watchItems}});
        if (!a)
            return kExitUnreachable;
        if (int rc = finish(s, *a))
            return rc;
        for (std::size_t i = 0; i < (*a)["items"].size(); ++i) {
            const json& it = (*a)["items"][i];
            if (it["hr"] != 0) {
                std::cerr << "calvora-opc: " << watchItems[i] << ": " << hex(it["hr"].get<std::int32_t>(), 8)
                          << " " << kitipc::hresultName(it["hr"].get<std::int32_t>()) << "\n";
                return kExitFailed;
            }
        }
        return s.pump(count, timeoutSec, [&](const json& m) -> unsigned {
            if (m.value("event", "") != "dataChange")
                return 0;
            unsigned n = 0;
            for (const auto& c : m["items"]) {
                if (s.jsonOut())
                    out(c);
                else
                    std::cout << c["itemId"].get<std::string>() << "\t" << valueText(c["value"]) << "\t"
                              << hex(c["quality"].get<std::uint32_t>(), 2) << "\t" << isoTime(c["timeStamp"])
                              << "\n";
                ++n;
            }
            return n;
        });
    }
    if (isEvents) {
        json f{{"categories", categories},
               {"lowSeverity", lo},
               {"highSeverity", hi},
               {"areas", json::array()},
               {"sources", json::array()}};
        if (!source.empty())
            f["sources"].push_back(source);
        if (!area.empty())
            f["areas"].push_back(area);
        auto r = s.call({{"op", "subscribe"}, {"server", h}, {"active", true}, {"filter", f}});
        if (!r)
            return kExitUnreachable;
        if (int rc = finish(s, *r))
            return rc;
        return s.pump(evCount, evTimeout, [&](const json& m) -> unsigned {
            if (m.value("event", "") != "aeEvents")
                return 0;
            unsigned n = 0;
            for (const auto& e : m["events"]) {
                if (s.jsonOut()) {
                    out(e);
                } else {
                    std::cout << isoTime(e["time"]) << "\t" << e["category"].get<std::uint32_t>() << "\t"
                              << e["source"].get<std::string>() << "\t" << e["severity"].get<std::uint32_t>()
                              << "\t" << e["message"].get<std::string>();
                    for (const auto& a : e["attributes"])
                        std::cout << "\t" << a["id"].get<std::uint32_t>() << "=" << valueText(a["value"]);
                    std::cout << "\n";
                }
                ++n;
            }
            return n;
        });
    }
    return kExitUsage;
}
