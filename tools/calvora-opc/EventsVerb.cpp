// The verb events: a subscription to alarms and events, printed with the server's names.
#include "Verb.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>

namespace opctool {

namespace {

// The names of the server's event categories and of their attributes; a number without a name
// (the server added a category later, say) is shown as the number.
class AeNames {
public:
    // Makes one categories request, then one attributes request per category. An unreachable
    // server or a failed reply stops the load at once and returns its code, keeping only the names
    // gathered so far.
    int load(Session& s) {
        auto c = s.call({{"op", "categories"}, {"eventTypes", 7}});
        if (!c)
            return kExitUnreachable;
        if (int rc = Session::check(*c))
            return rc;
        for (const auto& cat : arrayField(*c, "categories", json::value_t::object)) {
            const std::uint64_t id = requiredNumberField(cat, "id");
            m_categories[id] = textField(cat, "description");
            auto a = s.call({{"op", "attributes"}, {"category", id}});
            if (!a)
                return kExitUnreachable;
            if (int rc = Session::check(*a))
                return rc;
            // Attribute ids are keyed together with their category, so the same attribute id in
            // two categories keeps two separate names.
            for (const auto& attr : arrayField(*a, "attributes", json::value_t::object))
                m_attributes[{id, requiredNumberField(attr, "id")}] = textField(attr, "description");
        }
        return kExitOk;
    }
    // A category with no entry, or one with an empty description, is shown as its id.
    std::string category(std::uint64_t id) const { return named(m_categories, id, id); }
    // The id of a category given by its name (as the text output shows it, case aside).
    std::optional<std::uint64_t> categoryId(const std::string& name) const {
        // The map is ordered by id, so when two categories share a name, the lowest id wins.
        for (const auto& [id, description] : m_categories) {
            if (equalsIgnoringCase(description, name))
                return id;
        }
        return std::nullopt;
    }
    std::string categoryNames() const {
        std::string out;
        for (const auto& [id, description] : m_categories)
            out += (out.empty() ? "" : ", ") + (description.empty() ? std::to_string(id) : description);
        return out;
    }
    std::string attribute(std::uint64_t category, std::uint64_t id) const {
        return named(m_attributes, std::make_pair(category, id), id);
    }

private:
    static bool equalsIgnoringCase(const std::string& a, const std::string& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    }

    template <class Map, class Key>
    static std::string named(const Map& map, const Key& key, std::uint64_t id) {
        auto it = map.find(key);
        return it != map.end() && !it->second.empty() ? it->second : std::to_string(id);
    }

    std::map<std::uint64_t, std::string> m_categories;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> m_attributes;
};

// A category given as a number (an id of 32 bits).
std::optional<std::uint32_t> categoryNumber(const std::string& text) {
    // At most ten digits keeps std::stoull from overflowing; ten digits still reach 9999999999,
    // which the range test rejects. A sign, a space or an empty text is no number.
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const unsigned long long n = std::stoull(text);
    if (n > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

struct EventFilter {
    // Ids, or names of the server's categories (which need its list to become ids).
    std::vector<std::string> categories;
    // The full severity range, 1 to 1000, unless --severity narrows it.
    std::uint32_t low = 1, high = 1000;
    std::string source, area;
};

// With `refresh`: the current state of every source that passes the filter (an inactive
// subscription's refresh), then the end.
int runEvents(Session& s, const EventFilter& ef, unsigned count, unsigned timeoutSec, bool refresh) {
    // People read names; the numbers stay in --json. The names are asked for before the
    // subscription, so that no event waits for them; categories given by name need them too.
    AeNames names;
    // Names are loaded for text output and whenever a category is given by name. JSON output with
    // numeric categories only skips those requests; its events still pass the same field checks
    // but are printed as JSON.
    const bool byName = std::any_of(ef.categories.begin(), ef.categories.end(),
                                    [](const std::string& c) { return !categoryNumber(c); });
    if (!s.jsonOut() || byName) {
        if (int rc = names.load(s))
            return rc;
    }
    json categories = json::array();
    for (const auto& c : ef.categories) {
        // A text of digits is always taken as an id, even if a category bears those digits as its
        // name.
        if (auto id = categoryNumber(c)) {
            categories.push_back(*id);
        } else if (auto named = names.categoryId(c)) {
            categories.push_back(*named);
        } else {
            // An unknown name ends with a usage error that lists the server's categories, with ids
            // standing in for nameless ones.
            std::cerr << "calvora-opc: --category: the server has no category \"" << c
                      << "\"; its categories are " << names.categoryNames() << "\n";
            return kExitUsage;
        }
    }
    json f{{"categories", categories},
           {"lowSeverity", ef.low},
           {"highSeverity", ef.high},
           {"areas", json::array()},
           {"sources", json::array()}};
    if (!ef.source.empty())
        f["sources"].push_back(ef.source);
    if (!ef.area.empty())
        f["areas"].push_back(ef.area);
    // With --refresh, the subscription is made inactive and then asked for a refresh of current
    // states; otherwise it is active from the start.
    auto r = s.call({{"op", "subscribe"}, {"active", !refresh}, {"filter", f}});
    if (!r)
        return kExitUnreachable;
    if (int rc = Session::check(*r))
        return rc;
    const std::uint64_t subscription = requiredNumberField(*r, "subscription");
    bool lastSeen = false;
    if (refresh) {
        auto rr = s.call({{"op", "refresh"}, {"subscription", subscription}});
        if (!rr)
            return kExitUnreachable;
        if (int rc = Session::check(*rr))
            return rc;
    }
    return s.pump(
        count, timeoutSec,
        [&](const json& m, unsigned most) -> unsigned {
            // Messages other than aeEvents add nothing to the count.
            if (textField(m, "event") != "aeEvents")
                return 0;
            // lastSeen only ever turns on: once any message carries lastRefresh true, the
            // predicate handed to pump returns true from then on.
            if (auto last = m.find("lastRefresh"); last != m.end()) {
                if (!last->is_boolean())
                    throw BadReply("\"lastRefresh\" is no boolean");
                lastSeen = lastSeen || last->get<bool>();
            }
            unsigned n = 0;
            for (const auto& e : arrayField(m, "events", json::value_t::object)) {
                // A most of 0 sets no limit. Otherwise at most that many events of this message
                // are printed and counted: with most 2 and five events, two are printed and 2 is
                // returned.
                if (most && n >= most)
                    break;
                // The whole line is read before it is given: a field the tool cannot read leaves
                // no half line. The JSON output takes the same checks.
                const std::uint64_t category = requiredNumberField(e, "category");
                std::ostringstream line;
                line << timeField(e, "time") << "\t" << names.category(category) << "\t"
                     << requiredTextField(e, "source") << "\t" << requiredNumberField(e, "severity") << "\t"
                     << requiredTextField(e, "message");
                for (const auto& a : arrayField(e, "attributes", json::value_t::object))
                    line << "\t" << names.attribute(category, requiredNumberField(a, "id")) << "="
                         << valueText(a.value("value", json()));
                if (s.jsonOut())
                    printJson(e);
                else
                    std::cout << line.str() << "\n";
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
        cmd.add_option("--category", m_filter.categories,
                       "Category id or name (\"Call Event\"), repeatable (default: every category)")
            ->type_name("ID|NAME");
        cmd.add_option("--severity", m_severity, "Severity range, 1-1000 at most (default: 1-1000)")
            ->type_name("LO-HI");
        cmd.add_option("--source", m_filter.source,
                       "Source name pattern, with the area in front as sources prints it\n"
                       "(BuildingB.Zone3, BuildingB.*; default: every source)")
            ->type_name("PATTERN");
        cmd.add_option("--area", m_filter.area, "Area name pattern (default: every area)")
            ->type_name("PATTERN");
        cmd.add_option("--count", m_count, "End after N events (default: 0, no limit)")->type_name("N");
        cmd.add_option("--timeout", m_timeout, "End after S seconds (default: 0, no limit)")->type_name("S");
        cmd.add_flag("--refresh", m_refresh,
                     "Print the current state of every source that passes the filter, then end");
    }
    // An empty --severity keeps the default range of 1 to 1000.
    int checkOptions() override {
        if (m_severity.empty())
            return kExitOk;
        unsigned lo = 0, hi = 0;
        char dash = 0, extra = 0;
        // sscanf returns exactly 3 only for LO-HI with nothing after it. "1-500" gives 1, '-' and
        // 500. "1-500x" yields 4 and is rejected, and "500-1" fails lo <= hi.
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
    // A count or timeout of 0 means no limit, as the help text states.
    unsigned m_count = 0, m_timeout = 0;
    bool m_refresh = false;
};

} // namespace

std::unique_ptr<Verb> makeEventsVerb() {
    return std::make_unique<EventsVerb>();
}

} // namespace opctool
