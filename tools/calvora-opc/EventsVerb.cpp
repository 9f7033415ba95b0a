// The verb events: a subscription to alarms and events, printed with the server's names.
#include "Verb.h"

#include <cstdio>
#include <map>

namespace opctool {

namespace {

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

} // namespace

std::unique_ptr<Verb> makeEventsVerb() {
    return std::make_unique<EventsVerb>();
}

} // namespace opctool
