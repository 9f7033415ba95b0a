// The verbs that print item values: read (once, from the server's cache) and watch (each change
// through a subscription).
#include "Verb.h"

#include <algorithm>
#include <cctype>
#include <climits>

namespace opctool {

namespace {

// An item value that carries a result other than S_OK: the server could not read the item.
bool itemFailed(const json& v) {
    return v.contains("hr") && resultOf(v) != S_OK;
}

// item id, value, quality, timestamp; an item the server could not read shows its result. Every
// field is read before the line is given, so that one the tool cannot read leaves no half line;
// the JSON output takes the same checks.
std::string valueLine(const json& v) {
    const std::string item = requiredTextField(v, "itemId");
    if (itemFailed(v))
        return item + "\t" + resultText(resultOf(v));
    // The server gives every entry a value, the empty one while there is none: an entry without
    // one would print as an empty text does.
    if (!v.contains("value"))
        throw BadReply("\"value\" is missing");
    const std::string value = valueText(v["value"]);
    const std::string quality = hex(static_cast<std::uint32_t>(requiredNumberField(v, "quality", 0xFFFF)), 2);
    return item + "\t" + value + "\t" + quality + "\t" + timeField(v, "timeStamp");
}

void printValue(const Session& s, const json& v) {
    const std::string line = valueLine(v);
    if (s.jsonOut())
        printJson(v);
    else
        std::cout << line << "\n";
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
    // A failure of the whole read (a bad type, say) carries no values.
    if (FAILED(resultOf(*r)))
        return Session::check(*r);
    std::string failed;
    const json& values = arrayField(*r, "values", json::value_t::object);
    requireCount(values, "values", items.size(), "items");
    for (std::size_t i = 0; i < items.size(); ++i) {
        const json& v = values[i];
        // The values answer the items in the order asked, each naming its item: one that names
        // another would put a value beside the wrong id.
        if (requiredTextField(v, "itemId") != items[i])
            throw BadReply("\"itemId\" of the value for \"" + items[i] + "\" names another item");
        printValue(s, v);
        if (itemFailed(v))
            failed += (failed.empty() ? "" : ", ") + textField(v, "itemId");
    }
    // Some items failed (S_FALSE): their lines say how; the run ends with 1 after every value
    // was printed, naming them.
    if (resultOf(*r) != S_OK) {
        std::cout.flush();
        std::cerr << "calvora-opc: "
                  << (failed.empty() ? resultText(resultOf(*r)) : "could not read " + failed) << "\n";
        return kExitFailed;
    }
    return kExitOk;
}

int runWatch(Session& s, const std::vector<std::string>& items, const std::string& type, unsigned rate,
             unsigned count, unsigned timeoutSec) {
    auto g = s.call({{"op", "addGroup"}, {"name", "watch"}, {"active", true}, {"updateRate", rate}});
    if (!g)
        return kExitUnreachable;
    if (resultOf(*g) == OPC_S_UNSUPPORTEDRATE) {
        // Success: the server serves no faster than its minimum, and took that instead.
        std::cerr << "calvora-opc: the server revised the update rate from " << rate << " ms to "
                  << requiredNumberField(*g, "revisedUpdateRate", UINT32_MAX) << " ms\n";
    } else if (int rc = Session::check(*g)) {
        return rc;
    }
    json add{{"op", "addItems"}, {"group", requiredNumberField(*g, "group")}, {"items", items}};
    if (!type.empty())
        add["type"] = protocolType(type);
    auto a = s.call(add);
    if (!a)
        return kExitUnreachable;
    // A failure of the whole call carries no item results.
    if (FAILED(resultOf(*a)))
        return Session::check(*a);
    // Items the server could not add (an unknown one, say) are named at once and the others
    // watched; the run then ends with 1, as read ends.
    const json& added = arrayField(*a, "items", json::value_t::object);
    requireCount(added, "items", items.size(), "items");
    std::string failed;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (const HRESULT hr = resultOf(added[i]); hr != S_OK) {
            std::cerr << "calvora-opc: " << items[i] << ": " << resultText(hr) << "\n";
            failed += (failed.empty() ? "" : ", ") + items[i];
        }
    }
    const auto notWatched = [&](int rc) {
        if (rc != kExitOk || failed.empty())
            return rc;
        std::cout.flush();
        std::cerr << "calvora-opc: could not watch " << failed << "\n";
        return kExitFailed;
    };
    if (resultOf(*a) != S_OK && failed.empty())
        return Session::check(*a); // S_FALSE with no item that failed: a result of its own
    if (std::count_if(added.begin(), added.end(), [](const json& i) { return resultOf(i) == S_OK; }) == 0)
        return notWatched(kExitOk); // nothing left to watch
    return notWatched(s.pump(count, timeoutSec, [&](const json& m, unsigned most) -> unsigned {
        if (textField(m, "event") != "dataChange")
            return 0;
        unsigned n = 0;
        for (const auto& c : arrayField(m, "items", json::value_t::object)) {
            if (most && n >= most)
                break;
            printValue(s, c);
            ++n;
        }
        return n;
    }));
}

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
        cmd.add_option("--rate", m_rate,
                       "Update rate in ms (default: 1000). The Calvora Proxy serves no faster than\n"
                       "every 100 ms: a lower rate is revised to 100, and standard error says so")
            ->type_name("MS");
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

} // namespace

std::unique_ptr<Verb> makeReadVerb() {
    return std::make_unique<ReadVerb>();
}
std::unique_ptr<Verb> makeWatchVerb() {
    return std::make_unique<WatchVerb>();
}

} // namespace opctool
