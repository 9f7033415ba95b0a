// The verbs that print item values: read (once, from the server's cache) and watch (each change
// through a subscription).
#include "Verb.h"

#include <cctype>

namespace opctool {

namespace {

// An item value that carries a result other than S_OK: the server could not read the item.
bool itemFailed(const json& v) {
    return v.contains("hr") && resultOf(v) != S_OK;
}

// item id, value, quality, timestamp; an item the server could not read shows its result.
void printValueLine(const json& v) {
    // Every field is taken before the line is begun, so that one the tool cannot read leaves no
    // half line.
    const std::string item = textField(v, "itemId");
    if (itemFailed(v)) {
        std::cout << item << "\t" << resultText(resultOf(v)) << "\n";
        return;
    }
    const std::string value = valueText(v.value("value", json()));
    const std::string quality = hex(static_cast<std::uint32_t>(numberField(v, "quality")), 2);
    std::cout << item << "\t" << value << "\t" << quality << "\t" << isoTime(v.value("timeStamp", json()))
              << "\n";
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
    for (const auto& v : arrayField(*r, "values", json::value_t::object)) {
        if (s.jsonOut())
            printJson(v);
        else
            printValueLine(v);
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
    if (int rc = Session::check(*g))
        return rc;
    json add{{"op", "addItems"}, {"group", requiredNumberField(*g, "group")}, {"items", items}};
    if (!type.empty())
        add["type"] = protocolType(type);
    auto a = s.call(add);
    if (!a)
        return kExitUnreachable;
    // A failure of the whole call carries no item results.
    const json& added = FAILED(resultOf(*a)) ? json::array() : arrayField(*a, "items", json::value_t::object);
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
        for (const auto& c : arrayField(m, "items", json::value_t::object)) {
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

} // namespace

std::unique_ptr<Verb> makeReadVerb() {
    return std::make_unique<ReadVerb>();
}
std::unique_ptr<Verb> makeWatchVerb() {
    return std::make_unique<WatchVerb>();
}

} // namespace opctool
