// calvora-opc: a command-line OPC client of the Calvora Proxy (and of any server on the kit's
// session socket). Exit codes: 0 success, 1 the server answered with a failure, 2 usage error,
// 3 no server could be reached or activated, 4 the server sent its shutdown request.
#include <CLI/CLI.hpp>

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <iterator>
#include <mutex>

#include "kit/ipc/Activation.h"
#include "kit/ipc/IpcClient.h"
#include "kit/ipc/IpcCodec.h"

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

// A value as one field of a tab-separated line: texts as they are, with tabs and line breaks
// escaped so that one value stays one field.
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
            std::cerr << "calvora-opc: ProgID \"" << progId << "\" is not registered\n";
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

    // Waits for unsolicited lines until `count` items were printed (0: no limit) or the timeout
    // (0: none). `print` prints what a line holds and returns how many items that was. Exit code
    // kExitShutdown when the server asked its clients to leave, kExitUnreachable when the
    // connection ended.
    template <class Print>
    int pump(unsigned count, unsigned timeoutSec, Print print) {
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
                printed += print(m);
                std::cout.flush();
                lock.lock();
                if (count && printed >= count)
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

int runRead(Session& s, const std::vector<std::string>& items) {
    auto r = s.call({{"op", "read"}, {"items", items}, {"source", "cache"}});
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
    // A property whose value the server does not give shows its result instead; the answer is
    // then S_FALSE and the exit code 1, after every property was printed.
    for (const auto& p : (*r)["properties"]) {
        if (s.jsonOut()) {
            printJson(p);
            continue;
        }
        std::cout << numberField(p, "id") << "\t" << textField(p, "description") << "\t";
        if (resultOf(p) != S_OK)
            std::cout << resultText(resultOf(p));
        else
            std::cout << valueText(p.value("value", json()));
        std::cout << "\n";
    }
    return Session::check(*r);
}

int runWatch(Session& s, const std::vector<std::string>& items, unsigned rate, unsigned count,
             unsigned timeoutSec) {
    auto g = s.call({{"op", "addGroup"}, {"name", "watch"}, {"active", true}, {"updateRate", rate}});
    if (!g)
        return kExitUnreachable;
    if (int rc = Session::check(*g))
        return rc;
    auto a = s.call({{"op", "addItems"}, {"group", (*g)["group"]}, {"items", items}});
    if (!a)
        return kExitUnreachable;
    const json& added = (*a)["items"];
    for (std::size_t i = 0; i < items.size() && i < added.size(); ++i) {
        if (resultOf(added[i]) != S_OK)
            std::cerr << "calvora-opc: " << items[i] << ": " << resultText(resultOf(added[i])) << "\n";
    }
    if (int rc = Session::check(*a))
        return rc;
    return s.pump(count, timeoutSec, [&](const json& m) -> unsigned {
        if (textField(m, "event") != "dataChange")
            return 0;
        unsigned n = 0;
        for (const auto& c : m["items"]) {
            if (s.jsonOut())
                printJson(c);
            else
                printValueLine(c);
            ++n;
        }
        return n;
    });
}

struct EventFilter {
    std::vector<std::uint32_t> categories;
    std::uint32_t low = 1, high = 1000;
    std::string source, area;
};

int runEvents(Session& s, const EventFilter& ef, unsigned count, unsigned timeoutSec) {
    json f{{"categories", ef.categories},
           {"lowSeverity", ef.low},
           {"highSeverity", ef.high},
           {"areas", json::array()},
           {"sources", json::array()}};
    if (!ef.source.empty())
        f["sources"].push_back(ef.source);
    if (!ef.area.empty())
        f["areas"].push_back(ef.area);
    auto r = s.call({{"op", "subscribe"}, {"active", true}, {"filter", f}});
    if (!r)
        return kExitUnreachable;
    if (int rc = Session::check(*r))
        return rc;
    return s.pump(count, timeoutSec, [&](const json& m) -> unsigned {
        if (textField(m, "event") != "aeEvents")
            return 0;
        unsigned n = 0;
        for (const auto& e : m["events"]) {
            if (s.jsonOut()) {
                printJson(e);
            } else {
                std::cout << isoTime(e.value("time", json())) << "\t" << numberField(e, "category") << "\t"
                          << textField(e, "source") << "\t" << numberField(e, "severity") << "\t"
                          << textField(e, "message");
                for (const auto& a : e["attributes"])
                    std::cout << "\t" << numberField(a, "id") << "=" << valueText(a.value("value", json()));
                std::cout << "\n";
            }
            ++n;
        }
        return n;
    });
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

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"calvora-opc: command-line OPC client of the Calvora Proxy"};
    // The connection options and --json may also follow the verb.
    app.fallthrough();
    Options o;
    app.add_option("--socket", o.socket, "Path of the server's session socket");
    app.add_option("--progid", o.progId,
                   "ProgID of the server to reach or activate (default Keltra.CalvoraProxy30.DA, "
                   "or Keltra.CalvoraProxy30.AE for 'events')");
    app.add_flag("--json", o.json, "One JSON object per line instead of text");
    app.require_subcommand(1);
    app.footer(
        "Exit codes: 0 success, 1 the server answered with a failure (any result other than S_OK),\n"
        "2 usage error, 3 no server could be reached or activated, 4 the server sent its shutdown request.");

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

    std::string writeItem, writeText, writeType = "bstr";
    auto* write = app.add_subcommand("write", "Writes one value; prints the result code");
    write->add_option("item", writeItem, "Item id")->required();
    write->add_option("value", writeText, "Value, or - to read it from standard input")->required();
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

    EventFilter ef;
    std::string severity;
    unsigned evCount = 0, evTimeout = 0;
    auto* events = app.add_subcommand("events", "Subscribes and prints one line per event");
    events->add_option("--category", ef.categories, "Category id (repeatable)");
    events->add_option("--severity", severity, "Severity range LO-HI");
    events->add_option("--source", ef.source, "Source pattern");
    events->add_option("--area", ef.area, "Area pattern");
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
    if (!severity.empty()) {
        unsigned lo = 0, hi = 0;
        char dash = 0, extra = 0;
        if (std::sscanf(severity.c_str(), "%u%c%u%c", &lo, &dash, &hi, &extra) != 3 || dash != '-' ||
            lo > hi || hi > 1000) {
            std::cerr << "calvora-opc: --severity takes LO-HI with 0 <= LO <= HI <= 1000\n";
            return kExitUsage;
        }
        ef.low = lo;
        ef.high = hi;
    }
    json value;
    if (write->parsed()) {
        if (writeText == "-")
            writeText.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        auto v = writeValue(writeText, writeType);
        if (!v)
            return kExitUsage;
        value = std::move(*v);
    }

    const bool isEvents = events->parsed();
    Session s(o);
    if (int rc = s.open(isEvents ? "Keltra.CalvoraProxy30.AE" : "Keltra.CalvoraProxy30.DA",
                        isEvents ? "AE" : "DA"))
        return rc;

    if (status->parsed())
        return runStatus(s);
    if (browse->parsed())
        return runBrowse(s, branch, flat, filter);
    if (read->parsed())
        return runRead(s, items);
    if (write->parsed())
        return runWrite(s, writeItem, value);
    if (props->parsed())
        return runProps(s, propItem);
    if (watch->parsed())
        return runWatch(s, watchItems, rate, count, timeoutSec);
    return runEvents(s, ef, evCount, evTimeout);
}
