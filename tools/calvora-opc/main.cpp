// calvora-opc: a command-line OPC client of the Calvora Proxy (and of any server on the kit's
// session socket). Exit codes: 0 success, 1 the server answered with a failure, 2 usage error,
// 3 no server could be reached or activated, 4 the server sent its shutdown request. Every
// message it writes to standard error starts with "calvora-opc: ".
#include <CLI/CLI.hpp>

#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "kit/ipc/Activation.h"
#include "kit/ipc/IpcClient.h"
#include "kit/ipc/IpcCodec.h"
#include "platform/Registry.h"

using nlohmann::json;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;
constexpr int kExitShutdown = 4;

constexpr auto kActivationTimeout = std::chrono::seconds(10);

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

// "0xC0040007 OPC_E_UNKNOWNITEMID", or the number alone for a code without a name.
std::string resultText(HRESULT hr) {
    std::string text = hex(static_cast<std::uint32_t>(hr), 8);
    if (const char* name = kitipc::hresultName(hr); *name)
        text += std::string(" ") + name;
    return text;
}

HRESULT resultOf(const json& j) {
    auto it = j.find("hr");
    return it != j.end() && it->is_number_integer() ? it->get<HRESULT>() : E_FAIL;
}

// ISO 8601 in local time with its offset from UTC, so that a script can compare times taken in
// different zones: 2026-03-01T14:05:09.250+01:00. A FILETIME of 0 (no time) prints as "-".
std::string isoTime(const json& fileTimeField) {
    if (!fileTimeField.is_number_unsigned() || fileTimeField.get<std::uint64_t>() == 0)
        return "-";
    constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
    const std::uint64_t ft = fileTimeField.get<std::uint64_t>();
    if (ft < kUnixEpochAsFileTime)
        return "-";
    const std::uint64_t ms = (ft - kUnixEpochAsFileTime) / 10000;
    const time_t seconds = static_cast<time_t>(ms / 1000);
    tm local{};
    if (!::localtime_r(&seconds, &local))
        return "-";
    const long offsetMin = local.tm_gmtoff / 60;
    const long absOffset = offsetMin < 0 ? -offsetMin : offsetMin;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03u%c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<unsigned>(ms % 1000), offsetMin < 0 ? '-' : '+', absOffset / 60,
                  absOffset % 60);
    return buf;
}

// An OLE date (days since 1899-12-30, local time) in the same form as isoTime; "-" for a date
// outside the years 100 to 9999 or one that local time cannot hold.
std::string isoTimeOfDate(double days) {
    constexpr double kUnixEpochAsDate = 25569.0;
    if (!(days >= -657434.0 && days < 2958466.0))
        return "-";
    // The date's fields are local time: break them down as if they were UTC, then ask local time
    // for the offset that holds at that moment.
    const long long msTotal = static_cast<long long>((days - kUnixEpochAsDate) * 86400000.0 + 0.5);
    const long long secs = msTotal >= 0 ? msTotal / 1000 : (msTotal - 999) / 1000;
    const unsigned ms = static_cast<unsigned>(msTotal - secs * 1000);
    const time_t asUtc = static_cast<time_t>(secs);
    tm fields{};
    if (!::gmtime_r(&asUtc, &fields))
        return "-";
    tm probe = fields;
    probe.tm_isdst = -1;
    const time_t real = ::mktime(&probe);
    tm local{};
    if (real == static_cast<time_t>(-1) || !::localtime_r(&real, &local))
        return "-";
    const long offsetMin = local.tm_gmtoff / 60;
    const long absOffset = offsetMin < 0 ? -offsetMin : offsetMin;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03u%c%02ld:%02ld", fields.tm_year + 1900,
                  fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec, ms,
                  offsetMin < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
    return buf;
}

// A value as one field of a tab-separated line: texts as they are, with tabs and line breaks
// escaped so that one value stays one field; dates in ISO 8601 like the time stamps.
std::string valueText(const json& v) {
    if (!v.is_object() || !v.contains("value") || v["value"].is_null())
        return "";
    const json& x = v["value"];
    if (x.is_number() && v.value("type", std::string()) == "VT_DATE")
        return isoTimeOfDate(x.get<double>());
    if (x.is_string()) {
        std::string out;
        for (char c : x.get<std::string>()) {
            if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else if (c == '\\')
                out += "\\\\";
            else
                out += c;
        }
        return out;
    }
    if (x.is_boolean())
        return x.get<bool>() ? "true" : "false";
    return x.dump();
}

std::string textField(const json& j, const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t numberField(const json& j, const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

void printJson(const json& line) {
    std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

// One connection to the server with the server object this run works on. Unsolicited lines
// (data changes, events, the shutdown request) are collected on the client's reader thread and
// taken by pump() on the main thread.
class Session {
public:
    explicit Session(const Options& o) : m_opts(o) {}

    // Connects (activating the server by ProgID where needed) and opens a server object of the
    // kind. On failure prints why and gives the exit code to end with.
    int open(const std::string& defaultProgId, const char* kind) {
        if (!m_opts.socket.empty()) {
            if (!m_client.connect(m_opts.socket)) {
                std::cerr << "calvora-opc: cannot connect: " << m_client.lastError() << "\n";
                return kExitUnreachable;
            }
            const int rc = openObject(kind);
            return rc == kExitOk ? watchConnection() : rc;
        }
        const std::string progId = m_opts.progId.empty() ? defaultProgId : m_opts.progId;
        auto where = kitipc::findServer(progId);
        if (!where) {
            std::cerr
                << "calvora-opc: ProgID \"" << progId << "\" is not registered in "
                << platform::Registry::defaultPath() << "\n"
                << "calvora-opc: to register it, run 'calvora-proxy -regserver' once as this user (with "
                   "the same CALVORA_REGISTRY); or reach a running server with --socket PATH\n";
            return kExitUnreachable;
        }
        const auto deadline = std::chrono::steady_clock::now() + kActivationTimeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            std::string why;
            if (left.count() <= 0 ||
                !kitipc::activate(
                    *where, [&] { return m_client.connect(where->socketPath); }, why, left)) {
                std::cerr << "calvora-opc: cannot reach " << progId << ": "
                          << (why.empty() ? "no time left to activate it" : why) << "\n";
                return kExitUnreachable;
            }
            const int rc = openObject(kind);
            if (rc != kRetry)
                return rc == kExitOk ? watchConnection() : rc;
            // The server found there is ending (its last client has just left): as COM would,
            // wait for it to go and start a new one.
            m_client.close();
            if (!kitipc::waitUntilNobodyListens(where->socketPath, deadline)) {
                std::cerr << "calvora-opc: cannot reach " << progId << ": the server at " << where->socketPath
                          << " takes no clients and does not end\n";
                return kExitUnreachable;
            }
        }
    }

    // Sends a request; nullopt (with a message) when the connection ended.
    std::optional<json> call(json req) {
        req["server"] = m_server;
        auto r = m_client.request(std::move(req));
        if (!r)
            std::cerr << "calvora-opc: the connection to the server ended\n";
        return r;
    }

    // The exit code of a reply: 0 for S_OK, else 1 with the result on standard error.
    static int check(const json& reply) {
        const HRESULT hr = resultOf(reply);
        if (hr == S_OK)
            return kExitOk;
        std::cerr << "calvora-opc: " << resultText(hr);
        if (auto e = reply.find("error"); e != reply.end() && e->is_string())
            std::cerr << ": " << e->get<std::string>();
        std::cerr << "\n";
        return kExitFailed;
    }

    // Waits for unsolicited lines until `count` items (changes or events, not lines of the server)
    // were printed (0: no limit) or the timeout (0: none). `print(line, most)` prints at most
    // `most` items of what a line holds (0: all) and returns how many it printed. Exit code
    // kExitShutdown when the server asked its clients to leave, kExitUnreachable when the
    // connection ended.
    template <class Print>
    // `done` (optional) ends the pump with success once it holds after a line.
    int pump(unsigned count, unsigned timeoutSec, Print print, std::function<bool()> done = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
        std::unique_lock lock(m_lock);
        unsigned printed = 0;
        for (;;) {
            while (!m_inbox.empty()) {
                json m = std::move(m_inbox.front());
                m_inbox.pop_front();
                lock.unlock();
                if (textField(m, "event") == "shutdown") {
                    std::cout.flush();
                    std::cerr << "calvora-opc: the server is shutting down: " << textField(m, "reason")
                              << "\n";
                    return kExitShutdown;
                }
                printed += print(m, count ? count - printed : 0u);
                std::cout.flush();
                lock.lock();
                if ((count && printed >= count) || (done && done()))
                    return kExitOk;
            }
            if (m_closed) {
                std::cerr << "calvora-opc: the connection to the server ended\n";
                return kExitUnreachable;
            }
            if (timeoutSec) {
                if (m_cv.wait_until(lock, deadline) == std::cv_status::timeout && m_inbox.empty() &&
                    !m_closed)
                    return kExitOk;
            } else {
                m_cv.wait(lock);
            }
        }
    }

    bool jsonOut() const { return m_opts.json; }

private:
    static constexpr int kRetry = -1;

    // kExitOk, an exit code, or kRetry when the server takes no more clients.
    int openObject(const char* kind) {
        auto r = m_client.request(json{{"op", "open"}, {"server", kind}});
        if (!r && !m_client.serverError().empty()) {
            // Turned away (the server is at its session limit): trying again at once would not help.
            std::cerr << "calvora-opc: " << m_client.serverError() << "\n";
            return kExitUnreachable;
        }
        if (!r) {
            // A server that is ending may close the connection before it answers.
            if (!m_opts.socket.empty())
                std::cerr << "calvora-opc: the connection to the server ended\n";
            return m_opts.socket.empty() ? kRetry : kExitUnreachable;
        }
        if (resultOf(*r) == CO_E_SERVER_EXEC_FAILURE) {
            if (!m_opts.socket.empty())
                std::cerr << "calvora-opc: the server takes no clients: "
                          << resultText(CO_E_SERVER_EXEC_FAILURE) << "\n";
            return m_opts.socket.empty() ? kRetry : kExitUnreachable;
        }
        if (int rc = check(*r))
            return rc;
        m_server = (*r)["server"].get<std::uint32_t>();
        return kExitOk;
    }

    // From here on, lines and the end of the connection reach pump().
    int watchConnection() {
        m_client.setUnsolicitedHandler([this](const json& m) {
            std::lock_guard lock(m_lock);
            m_inbox.push_back(m);
            m_cv.notify_all();
        });
        m_client.setDisconnectHandler([this] { markClosed(); });
        // An end that came before the handler was set is seen here.
        if (!m_client.connected())
            markClosed();
        return kExitOk;
    }

    void markClosed() {
        std::lock_guard lock(m_lock);
        m_closed = true;
        m_cv.notify_all();
    }

    Options m_opts;
    std::uint32_t m_server = 0;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<json> m_inbox;
    bool m_closed = false;
    // Last member: its reader thread ends (in its destructor) before the members it calls into go.
    kitipc::IpcClient m_client;
};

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
    const json& st = (*r)["status"];
    if (s.jsonOut()) {
        printJson(st);
        return kExitOk;
    }
    std::cout << "Vendor: " << textField(st, "vendor") << "\n"
              << "Version: " << numberField(st, "majorVersion") << "." << numberField(st, "minorVersion")
              << "." << numberField(st, "buildNumber") << "\n"
              << "State: " << stateName(numberField(st, "serverState")) << "\n"
              << "Start time: " << isoTime(st.value("startTime", json())) << "\n"
              << "Current time: " << isoTime(st.value("currentTime", json())) << "\n";
    // The server's own details: for the Calvora Proxy, one line per network controller.
    if (auto d = st.find("details"); d != st.end() && d->is_array()) {
        for (const auto& line : *d)
            std::cout << textField(line, "name") << ": " << textField(line, "state") << "\n";
    }
    return kExitOk;
}

int runBrowse(Session& s, const std::string& branch, bool flat, const std::string& filter) {
    std::vector<json> found;
    const std::vector<const char*> types =
        flat ? std::vector<const char*>{"flat"} : std::vector<const char*>{"leaves", "branches"};
    for (const char* type : types) {
        auto r = s.call({{"op", "browse"}, {"branch", branch}, {"type", type}, {"filter", filter}});
        if (!r)
            return kExitUnreachable;
        if (int rc = Session::check(*r))
            return rc;
        for (const auto& e : (*r)["elements"])
            found.push_back(e);
    }
    for (const auto& e : found) {
        if (s.jsonOut())
            printJson(e);
        else
            std::cout << textField(e, "itemId") << "\n";
    }
    return kExitOk;
}

// item id, value, quality, timestamp; an item the server could not read shows its result.
void printValueLine(const json& v) {
    std::cout << textField(v, "itemId") << "\t";
    if (v.contains("hr") && resultOf(v) != S_OK)
        std::cout << resultText(resultOf(v)) << "\n";
    else
        std::cout << valueText(v.value("value", json())) << "\t"
                  << hex(static_cast<std::uint32_t>(numberField(v, "quality")), 2) << "\t"
                  << isoTime(v.value("timeStamp", json())) << "\n";
}

// The protocol's name of a type given on the command line ("bstr" -> "VT_BSTR").
std::string protocolType(const std::string& type) {
    std::string t = "VT_";
    for (char c : type)
        t += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
}

int runRead(Session& s, const std::vector<std::string>& items, const std::string& type) {
    json req{{"op", "read"}, {"items", items}, {"source", "cache"}};
    if (!type.empty())
        req["type"] = protocolType(type);
    auto r = s.call(req);
    if (!r)
        return kExitUnreachable;
    for (const auto& v : (*r)["values"]) {
        if (s.jsonOut())
            printJson(v);
        else
            printValueLine(v);
    }
    // S_FALSE (some items failed) ends with 1 after every value was printed.
    return Session::check(*r);
}

int runWrite(Session& s, const std::string& item, const json& value) {
    auto r = s.call({{"op", "write"}, {"items", json::array({{{"itemId", item}, {"value", value}}})}});
    if (!r)
        return kExitUnreachable;
    HRESULT hr = resultOf(*r);
    const json& results = (*r)["results"];
    if (SUCCEEDED(hr) && results.is_array() && !results.empty() && results[0].is_number_integer())
        hr = results[0].get<HRESULT>();
    if (s.jsonOut())
        printJson(json{{"itemId", item}, {"hr", hr}, {"name", kitipc::hresultName(hr)}});
    else
        std::cout << resultText(hr) << "\n";
    if (auto e = r->find("error"); e != r->end() && e->is_string())
        std::cerr << "calvora-opc: " << e->get<std::string>() << "\n";
    return hr == S_OK ? kExitOk : kExitFailed;
}

int runProps(Session& s, const std::string& item) {
    auto r = s.call({{"op", "properties"}, {"itemId", item}, {"values", true}});
    if (!r)
        return kExitUnreachable;
    if (const HRESULT hr = resultOf(*r); FAILED(hr)) {
        std::cerr << "calvora-opc: " << item << ": " << resultText(hr);
        if (auto e = r->find("error"); e != r->end() && e->is_string())
            std::cerr << ": " << e->get<std::string>();
        std::cerr << "\n";
        return kExitFailed;
    }
    // A property that is not readable by design (OPC_E_BADRIGHTS: a command item's command lists
    // on a call item, say) shows that instead of a value and fails nothing; any other property
    // without a value shows its result, is named on standard error and ends the run with 1, after
    // every property was printed.
    int rc = kExitOk;
    for (const auto& p : (*r)["properties"]) {
        const HRESULT phr = resultOf(p);
        if (s.jsonOut()) {
            printJson(p);
        } else {
            std::cout << numberField(p, "id") << "\t" << textField(p, "description") << "\t";
            if (phr == OPC_E_BADRIGHTS)
                std::cout << "(not readable) " << resultText(phr);
            else if (phr != S_OK)
                std::cout << resultText(phr);
            else
                std::cout << valueText(p.value("value", json()));
            std::cout << "\n";
        }
        if (phr != S_OK && phr != OPC_E_BADRIGHTS) {
            std::cout.flush();
            std::cerr << "calvora-opc: " << item << ": property " << numberField(p, "id") << " \""
                      << textField(p, "description") << "\" cannot be read: " << resultText(phr) << "\n";
            rc = kExitFailed;
        }
    }
    return rc;
}

int runWatch(Session& s, const std::vector<std::string>& items, const std::string& type, unsigned rate,
             unsigned count, unsigned timeoutSec) {
    auto g = s.call({{"op", "addGroup"}, {"name", "watch"}, {"active", true}, {"updateRate", rate}});
    if (!g)
        return kExitUnreachable;
    if (int rc = Session::check(*g))
        return rc;
    json add{{"op", "addItems"}, {"group", (*g)["group"]}, {"items", items}};
    if (!type.empty())
        add["type"] = protocolType(type);
    auto a = s.call(add);
    if (!a)
        return kExitUnreachable;
    const json& added = (*a)["items"];
    for (std::size_t i = 0; i < items.size() && i < added.size(); ++i) {
        if (resultOf(added[i]) != S_OK)
            std::cerr << "calvora-opc: " << items[i] << ": " << resultText(resultOf(added[i])) << "\n";
    }
    if (int rc = Session::check(*a))
        return rc;
    return s.pump(count, timeoutSec, [&](const json& m, unsigned most) -> unsigned {
        if (textField(m, "event") != "dataChange")
            return 0;
        unsigned n = 0;
        for (const auto& c : m["items"]) {
            if (most && n >= most)
                break;
            if (s.jsonOut())
                printJson(c);
            else
                printValueLine(c);
            ++n;
        }
        return n;
    });
}

// The names of the areas (or sources) of an area, one per line.
int runAreas(Session& s, const std::string& area, bool areas, const std::string& filter) {
    auto r = s.call(
        {{"op", "browseAreas"}, {"path", area}, {"type", areas ? "areas" : "sources"}, {"filter", filter}});
    if (!r)
        return kExitUnreachable;
    if (int rc = Session::check(*r))
        return rc;
    for (const auto& n : (*r)["names"]) {
        if (s.jsonOut())
            printJson(n);
        else if (n.is_string())
            std::cout << n.get<std::string>() << "\n";
    }
    return kExitOk;
}

// The names of the server's event categories and of their attributes; a number without a name
// (the server added a category later, say) is shown as the number.
class AeNames {
public:
    int load(Session& s) {
        auto c = s.call({{"op", "categories"}, {"eventTypes", 7}});
        if (!c)
            return kExitUnreachable;
        if (int rc = Session::check(*c))
            return rc;
        for (const auto& cat : (*c)["categories"]) {
            const std::uint64_t id = numberField(cat, "id");
            m_categories[id] = textField(cat, "description");
            auto a = s.call({{"op", "attributes"}, {"category", id}});
            if (!a)
                return kExitUnreachable;
            if (int rc = Session::check(*a))
                return rc;
            for (const auto& attr : (*a)["attributes"])
                m_attributes[{id, numberField(attr, "id")}] = textField(attr, "description");
        }
        return kExitOk;
    }
    std::string category(std::uint64_t id) const { return named(m_categories, id, id); }
    std::string attribute(std::uint64_t category, std::uint64_t id) const {
        return named(m_attributes, std::make_pair(category, id), id);
    }

private:
    template <class Map, class Key>
    static std::string named(const Map& map, const Key& key, std::uint64_t id) {
        auto it = map.find(key);
        return it != map.end() && !it->second.empty() ? it->second : std::to_string(id);
    }

    std::map<std::uint64_t, std::string> m_categories;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> m_attributes;
};

struct EventFilter {
    std::vector<std::uint32_t> categories;
    std::uint32_t low = 1, high = 1000;
    std::string source, area;
};

// With `refresh`: the current state of every source that passes the filter (an inactive
// subscription's refresh), then the end.
int runEvents(Session& s, const EventFilter& ef, unsigned count, unsigned timeoutSec, bool refresh) {
    json f{{"categories", ef.categories},
           {"lowSeverity", ef.low},
           {"highSeverity", ef.high},
           {"areas", json::array()},
           {"sources", json::array()}};
    if (!ef.source.empty())
        f["sources"].push_back(ef.source);
    if (!ef.area.empty())
        f["areas"].push_back(ef.area);
    // People read names; the numbers stay in --json. The names are asked for before the
    // subscription, so that no event waits for them.
    AeNames names;
    if (!s.jsonOut()) {
        if (int rc = names.load(s))
            return rc;
    }
    auto r = s.call({{"op", "subscribe"}, {"active", !refresh}, {"filter", f}});
    if (!r)
        return kExitUnreachable;
    if (int rc = Session::check(*r))
        return rc;
    bool lastSeen = false;
    if (refresh) {
        auto rr = s.call({{"op", "refresh"}, {"subscription", (*r)["subscription"]}});
        if (!rr)
            return kExitUnreachable;
        if (int rc = Session::check(*rr))
            return rc;
    }
    return s.pump(
        count, timeoutSec,
        [&](const json& m, unsigned most) -> unsigned {
            if (textField(m, "event") != "aeEvents")
                return 0;
            lastSeen = lastSeen || m.value("lastRefresh", false);
            unsigned n = 0;
            for (const auto& e : m["events"]) {
                if (most && n >= most)
                    break;
                if (s.jsonOut()) {
                    printJson(e);
                } else {
                    const std::uint64_t category = numberField(e, "category");
                    std::cout << isoTime(e.value("time", json())) << "\t" << names.category(category) << "\t"
                              << textField(e, "source") << "\t" << numberField(e, "severity") << "\t"
                              << textField(e, "message");
                    for (const auto& a : e["attributes"])
                        std::cout << "\t" << names.attribute(category, numberField(a, "id")) << "="
                                  << valueText(a.value("value", json()));
                    std::cout << "\n";
                }
                ++n;
            }
            return n;
        },
        [&] { return lastSeen; });
}
// The value of `write` as the protocol carries it; nullopt (with a message) for a number that
// does not fit its type.
std::optional<json> writeValue(const std::string& text, const std::string& type) {
    if (type == "bstr")
        return json{{"type", "VT_BSTR"}, {"value", text}};
    try {
        std::size_t used = 0;
        const long long n = std::stoll(text, &used, 0);
        if (used != text.size())
            throw std::invalid_argument("trailing characters");
        if (type == "i4") {
            if (n < INT32_MIN || n > INT32_MAX)
                throw std::out_of_range("i4");
            return json{{"type", "VT_I4"}, {"value", n}};
        }
        if (n < 0 || n > static_cast<long long>(UINT32_MAX))
            throw std::out_of_range("ui4");
        return json{{"type", "VT_UI4"}, {"value", static_cast<std::uint64_t>(n)}};
    } catch (const std::exception&) {
        std::cerr << "calvora-opc: \"" << text << "\" is no " << type << " number\n";
        return std::nullopt;
    }
}

// ---- the verbs ---------------------------------------------------------------------------------
//
// A verb is one class: its name, what it does, the columns it prints, its own arguments and
// options, a check of their values and its run. A new verb is a class and a line in makeVerbs().

class Verb {
public:
    virtual ~Verb() = default;
    // The word on the command line.
    virtual const char* name() const = 0;
    // One line for the list of verbs.
    virtual const char* summary() const = 0;
    // What one text output line holds (without --json); lines of at most 100 characters.
    virtual const char* output() const = 0;
    // The kind of server object the verb works on: "DA" or "AE".
    virtual const char* serverKind() const { return "DA"; }
    virtual void addOptions(CLI::App& cmd) = 0;
    // After parsing, before connecting: kExitOk, or kExitUsage with the message printed.
    virtual int checkOptions() { return kExitOk; }
    virtual int run(Session& s) = 0;
};

class StatusVerb : public Verb {
public:
    const char* name() const override { return "status"; }
    const char* summary() const override {
        return "The server's vendor, version, state, times and its controllers' connections";
    }
    const char* output() const override {
        return "Five lines: \"Vendor: TEXT\", \"Version: MAJOR.MINOR.BUILD\", \"State: STATE\" (running, "
               "failed,\n"
               "noconfig, suspended or test), \"Start time: TIME\", \"Current time: TIME\"; then one line\n"
               "per network controller, \"Controller NAME: STATE\": not started (the server contacts the\n"
               "controllers once a client activates an event subscription, e.g. with events),\n"
               "disconnected, connected (not yet running) or running.";
    }
    void addOptions(CLI::App&) override {}
    int run(Session& s) override { return runStatus(s); }
};

class BrowseVerb : public Verb {
public:
    const char* name() const override { return "browse"; }
    const char* summary() const override { return "The item ids of a branch of the address space"; }
    const char* output() const override {
        return "One item id per line: the branch's leaves, then its branches; with --flat every leaf\n"
               "below the branch.";
    }
    void addOptions(CLI::App& cmd) override {
        cmd.add_option("BRANCH", m_branch, "Branch to browse (default: the root)")->type_name("");
        cmd.add_flag("--flat", m_flat, "Every leaf below the branch instead of its own leaves and branches");
        cmd.add_option("--filter", m_filter,
                       "Wildcard pattern for the names: * ? # [list] (default: every name)")
            ->type_name("PATTERN");
    }
    int run(Session& s) override { return runBrowse(s, m_branch, m_flat, m_filter); }

private:
    std::string m_branch, m_filter;
    bool m_flat = false;
};

class ReadVerb : public Verb {
public:
    const char* name() const override { return "read"; }
    const char* summary() const override { return "The current values of items (from the server's cache)"; }
    const char* output() const override { return kValueColumns; }
    void addOptions(CLI::App& cmd) override {
        cmd.add_option("ITEM", m_items, "Item ids")->required()->type_name("");
        addTypeOption(cmd, m_type);
    }
    int run(Session& s) override { return runRead(s, m_items, m_type); }

    // Shared with `watch`: the type the values are asked for in.
    static void addTypeOption(CLI::App& cmd, std::string& type) {
        cmd.add_option(
               "--type", type,
               "Type to get the values in: bstr, i2, i4, ui4, r4, bool or date; a value that does not\n"
               "convert shows 0xC0040004 OPC_E_BADTYPE (default: each item's own type)")
            ->type_name("TYPE")
            ->check(CLI::IsMember({"bstr", "i2", "i4", "ui4", "r4", "bool", "date"}));
    }

    // Shared with `watch`, which prints its changes the same way.
    static constexpr const char* kValueColumns =
        "One line per item, fields separated by tabs: ITEM VALUE QUALITY TIME. VALUE is empty while the\n"
        "item has none (quality 0x00); tabs, line breaks and backslashes in texts are written as \\t, \\n,\n"
        "\\r and \\\\. QUALITY is hexadecimal (0xC0 good, 0x00 bad). An item the server could not read\n"
        "shows its result instead: ITEM RESULT (0xC0040007 OPC_E_UNKNOWNITEMID).";

private:
    std::vector<std::string> m_items;
    std::string m_type;
};

class WriteVerb : public Verb {
public:
    const char* name() const override { return "write"; }
    const char* summary() const override { return "Writes one value to an item (command XML to CMD)"; }
    const char* output() const override {
        return "One line: the result of the write, 0x00000000 S_OK or the code and its name\n"
               "(0xC0040004 OPC_E_BADTYPE).";
    }
    void addOptions(CLI::App& cmd) override {
        cmd.add_option("ITEM", m_item, "Item id")->required()->type_name("");
        cmd.add_option("VALUE", m_text, "Value, or - to read it from standard input")
            ->required()
            ->type_name("");
        cmd.add_option("--type", m_type, "Type of the value: bstr (text), i4 or ui4 (default: bstr)")
            ->type_name("TYPE")
            ->check(CLI::IsMember({"bstr", "i4", "ui4"}));
    }
    int checkOptions() override {
        if (m_text == "-") {
            m_text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
            if (!kitipc::isValidUtf8(m_text)) {
                std::cerr << "calvora-opc: the value on standard input is not UTF-8 text; convert it first "
                             "(for example with iconv)\n";
                return kExitUsage;
            }
        }
        auto v = writeValue(m_text, m_type);
        if (!v)
            return kExitUsage;
        m_value = std::move(*v);
        return kExitOk;
    }
    int run(Session& s) override { return runWrite(s, m_item, m_value); }

private:
    std::string m_item, m_text, m_type = "bstr";
    json m_value;
};

class PropsVerb : public Verb {
public:
    const char* name() const override { return "props"; }
    const char* summary() const override { return "The properties of an item with their values"; }
    const char* output() const override {
        return "One line per property, fields separated by tabs: ID DESCRIPTION VALUE; dates as TIME. A\n"
               "property that is not readable by design shows \"(not readable) 0xC0040006 "
               "OPC_E_BADRIGHTS\";\n"
               "any other property without a value shows its result and ends the run with exit code 1.";
    }
    void addOptions(CLI::App& cmd) override {
        cmd.add_option("ITEM", m_item, "Item id")->required()->type_name("");
    }
    int run(Session& s) override { return runProps(s, m_item); }

private:
    std::string m_item;
};

class WatchVerb : public Verb {
public:
    const char* name() const override { return "watch"; }
    const char* summary() const override { return "Subscribes to items and prints their changes"; }
    const char* output() const override {
        return "As read: one line per changed item, ITEM VALUE QUALITY TIME; the first lines are the\n"
               "current values.";
    }
    void addOptions(CLI::App& cmd) override {
        cmd.add_option("ITEM", m_items, "Item ids")->required()->type_name("");
        ReadVerb::addTypeOption(cmd, m_type);
        cmd.add_option("--rate", m_rate, "Update rate in ms (default: 1000)")->type_name("MS");
        cmd.add_option("--count", m_count, "End after N changed items (default: 0, no limit)")
            ->type_name("N");
        cmd.add_option("--timeout", m_timeout, "End after S seconds (default: 0, no limit)")->type_name("S");
    }
    int run(Session& s) override { return runWatch(s, m_items, m_type, m_rate, m_count, m_timeout); }

private:
    std::vector<std::string> m_items;
    std::string m_type;
    unsigned m_rate = 1000, m_count = 0, m_timeout = 0;
};

class EventsVerb : public Verb {
public:
    const char* name() const override { return "events"; }
    const char* summary() const override { return "Subscribes to alarms and events and prints them"; }
    const char* output() const override {
        return "One line per event, fields separated by tabs: TIME CATEGORY SOURCE SEVERITY MESSAGE,\n"
               "then NAME=VALUE for each attribute; CATEGORY and NAME are the server's names (--json keeps\n"
               "their ids). The first events are the current states of the sources that have one (each\n"
               "call item's, for one).";
    }
    const char* serverKind() const override { return "AE"; }
    void addOptions(CLI::App& cmd) override {
        cmd.add_option("--category", m_filter.categories, "Category id, repeatable (default: every category)")
            ->type_name("ID");
        cmd.add_option("--severity", m_severity, "Severity range, 1-1000 at most (default: 1-1000)")
            ->type_name("LO-HI");
        cmd.add_option("--source", m_filter.source, "Source name pattern (default: every source)")
            ->type_name("PATTERN");
        cmd.add_option("--area", m_filter.area, "Area name pattern (default: every area)")
            ->type_name("PATTERN");
        cmd.add_option("--count", m_count, "End after N events (default: 0, no limit)")->type_name("N");
        cmd.add_option("--timeout", m_timeout, "End after S seconds (default: 0, no limit)")->type_name("S");
        cmd.add_flag("--refresh", m_refresh,
                     "Print the current state of every source that passes the filter, then end");
    }
    int checkOptions() override {
        if (m_severity.empty())
            return kExitOk;
        unsigned lo = 0, hi = 0;
        char dash = 0, extra = 0;
        if (std::sscanf(m_severity.c_str(), "%u%c%u%c", &lo, &dash, &hi, &extra) != 3 || dash != '-' ||
            lo < 1 || lo > hi || hi > 1000) {
            std::cerr << "calvora-opc: --severity takes LO-HI with 1 <= LO <= HI <= 1000\n";
            return kExitUsage;
        }
        m_filter.low = lo;
        m_filter.high = hi;
        return kExitOk;
    }
    int run(Session& s) override { return runEvents(s, m_filter, m_count, m_timeout, m_refresh); }

private:
    EventFilter m_filter;
    std::string m_severity;
    unsigned m_count = 0, m_timeout = 0;
    bool m_refresh = false;
};

// `areas` and `sources`: the AE area space (the device nodes and their tags).
class AreaBrowseVerb : public Verb {
public:
    explicit AreaBrowseVerb(bool areas) : m_areas(areas) {}
    const char* name() const override { return m_areas ? "areas" : "sources"; }
    const char* summary() const override {
        return m_areas ? "The alarm and event areas (device nodes) below an area"
                       : "The alarm and event sources (tags) of an area";
    }
    const char* output() const override {
        return m_areas ? "One area name per line." : "One source name per line.";
    }
    const char* serverKind() const override { return "AE"; }
    void addOptions(CLI::App& cmd) override {
        cmd.add_option("AREA", m_area, "Area to browse (default: the root)")->type_name("");
        cmd.add_option("--filter", m_filter,
                       "Wildcard pattern for the names: * ? # [list] (default: every name)")
            ->type_name("PATTERN");
    }
    int run(Session& s) override { return runAreas(s, m_area, m_areas, m_filter); }

private:
    const bool m_areas;
    std::string m_area, m_filter;
};

std::vector<std::unique_ptr<Verb>> makeVerbs() {
    std::vector<std::unique_ptr<Verb>> v;
    v.push_back(std::make_unique<StatusVerb>());
    v.push_back(std::make_unique<BrowseVerb>());
    v.push_back(std::make_unique<ReadVerb>());
    v.push_back(std::make_unique<WriteVerb>());
    v.push_back(std::make_unique<PropsVerb>());
    v.push_back(std::make_unique<WatchVerb>());
    v.push_back(std::make_unique<EventsVerb>());
    v.push_back(std::make_unique<AreaBrowseVerb>(true));
    v.push_back(std::make_unique<AreaBrowseVerb>(false));
    return v;
}

// ---- the command line ----------------------------------------------------------------------------

constexpr const char* kDaProgId = "Keltra.CalvoraProxy30.DA";
constexpr const char* kAeProgId = "Keltra.CalvoraProxy30.AE";

// The options every verb takes; they may stand before or after the verb. `progId` is the
// default ProgID of the verb (or of the verbs in general, for the top-level help).
void addCommonOptions(CLI::App& cmd, Options& o, const std::string& progId) {
    cmd.add_option("--socket", o.socket,
                   "Path of the server's session socket (default: found through --progid)")
        ->type_name("PATH");
    cmd.add_option("--progid", o.progId, "ProgID of the server to reach or start (default: " + progId + ")")
        ->type_name("PROGID");
    cmd.add_flag("--json", o.json, "One JSON object per line instead of text (fields: docs/protocol.md)");
}

constexpr const char* kExitCodes =
    "Exit codes: 0 success, 1 the server answered with a failure (any result other than S_OK, printed\n"
    "as its code and name), 2 usage error, 3 no server could be reached or started, 4 the server sent\n"
    "its shutdown request. watch and events run until --count (items or events, not lines of the\n"
    "server) or --timeout is reached (0: no limit), or until stopped (Ctrl-C).";

constexpr const char* kTimeFormat =
    "TIME is ISO 8601 in local time with its offset from UTC (2026-03-01T14:05:09.250+01:00), or -\n"
    "when there is none.";

// Indents every line of text by `by` blanks.
std::string indented(const std::string& text, const char* by) {
    std::string out = by;
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += by;
    }
    return out;
}

std::string verbList(const std::vector<std::unique_ptr<Verb>>& verbs) {
    std::string out;
    for (const auto& v : verbs)
        out += (out.empty() ? "" : ", ") + std::string(v->name());
    return out;
}

// Edit distance with adjacent transpositions ("stauts" is one step from "status").
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The verb closest to a mistyped word, when one is close enough to be meant.
const Verb* closestVerb(const std::string& word, const std::vector<std::unique_ptr<Verb>>& verbs) {
    std::string lower;
    for (char c : word)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Verb* best = nullptr;
    std::size_t bestDistance = 3; // at most two edits
    for (const auto& v : verbs) {
        const std::string name = v->name();
        const std::size_t d = editDistance(lower, name);
        if (d < bestDistance && d < name.size() / 2 + 1) {
            best = v.get();
            bestDistance = d;
        }
    }
    return best;
}

// The first word that is not an option (nor an option's value) before any verb: the verb the
// user meant. Empty when there is none, or when help was asked for first.
std::string verbWord(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help" || a == "--version" || a == "--")
            return {};
        if (a == "--socket" || a == "--progid") {
            ++i;
            continue;
        }
        if (!a.empty() && a[0] == '-')
            continue;
        return a;
    }
    return {};
}

void usageHint(const std::string& verb) {
    std::cerr << "calvora-opc: 'calvora-opc " << (verb.empty() ? "" : verb + " ") << "--help' describes the "
              << (verb.empty() ? "commands" : "arguments and options") << "\n";
}

} // namespace

int main(int argc, char** argv) {
    // Texts travel as UTF-8: bytes of another encoding would reach the server as other text (a
    // Latin-1 "S\xfcd" as "S\uFFFDd"), so they are refused here rather than replaced.
    for (int i = 1; i < argc; ++i) {
        if (!kitipc::isValidUtf8(argv[i])) {
            std::cerr << "calvora-opc: argument " << i
                      << " is not UTF-8 text; convert it first (for example with iconv)\n";
            return kExitUsage;
        }
    }
    const auto verbs = makeVerbs();
    CLI::App app{"calvora-opc: command-line OPC client of the Calvora Proxy", "calvora-opc"};
    auto formatter = std::make_shared<CLI::Formatter>();
    formatter->label("SUBCOMMAND", "COMMAND");
    formatter->column_width(24);
    app.formatter(formatter);
    // The common options may also follow the verb.
    app.fallthrough();
    Options o;
    addCommonOptions(app, o, std::string(kDaProgId) + ", " + kAeProgId + " for events");
    app.require_subcommand(1);
    app.set_version_flag("--version", "calvora-opc " CALVORA_VERSION);

    std::string columns =
        "Output of each command, one line per result (with --json: one JSON object per line):\n";
    for (const auto& v : verbs)
        columns += "  " + std::string(v->name()) + "\n" + indented(v->output(), "    ") + "\n";
    app.footer(columns + indented(kTimeFormat, "  ") + "\n\n" +
               "'calvora-opc COMMAND --help' lists the arguments and options of a command.\n\n" + kExitCodes);

    std::vector<CLI::App*> commands;
    for (const auto& v : verbs) {
        CLI::App* cmd = app.add_subcommand(v->name(), v->summary());
        v->addOptions(*cmd);
        cmd->group("Commands");
        addCommonOptions(*cmd, o, std::string_view(v->serverKind()) == "AE" ? kAeProgId : kDaProgId);
        const bool timed = std::string_view(v->output()).find("TIME") != std::string_view::npos;
        cmd->footer(std::string("Output (with --json: one JSON object per line):\n") +
                    indented(v->output(), "  ") + "\n" +
                    (timed ? indented(kTimeFormat, "  ") + "\n" : std::string()) + "\n" + kExitCodes);
        commands.push_back(cmd);
    }

    // A word that names no verb is told as such, with the verbs there are, before the parser
    // would report only that one is missing.
    const std::string word = verbWord(argc, argv);
    if (!word.empty()) {
        bool known = false;
        for (const auto& v : verbs)
            known = known || word == v->name();
        if (!known) {
            std::cerr << "calvora-opc: unknown command '" << word << "'";
            if (const Verb* near = closestVerb(word, verbs))
                std::cerr << "; did you mean '" << near->name() << "'?";
            std::cerr << "\ncalvora-opc: the commands are " << verbList(verbs) << "\n";
            usageHint("");
            return kExitUsage;
        }
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        if (word.empty() && dynamic_cast<const CLI::RequiredError*>(&e) && app.get_subcommands().empty()) {
            std::cerr << "calvora-opc: no command given; the commands are " << verbList(verbs) << "\n";
        } else {
            std::cerr << "calvora-opc: " << (word.empty() ? "" : word + ": ") << e.what() << "\n";
        }
        usageHint(word);
        return kExitUsage;
    }
    if (!o.socket.empty() && !o.progId.empty()) {
        std::cerr << "calvora-opc: give --socket or --progid, not both\n";
        return kExitUsage;
    }
    Verb* verb = nullptr;
    for (std::size_t i = 0; i < verbs.size(); ++i) {
        if (commands[i]->parsed())
            verb = verbs[i].get();
    }
    if (!verb)
        return kExitUsage; // the parser requires one
    if (int rc = verb->checkOptions())
        return rc;

    const bool ae = std::string_view(verb->serverKind()) == "AE";
    Session s(o);
    if (int rc = s.open(ae ? kAeProgId : kDaProgId, verb->serverKind()))
        return rc;
    return verb->run(s);
}
