// The controller model's resources: the names of a routing checked and expanded, each resource's
// state computed from the BGM routings, the running calls and the faulty ones, and the reports of
// its changes to the subscribers.
#include "oi/sim/ControllerModel.h"

#include "oi/sim/ControllerModelInternal.h"

#include <algorithm>

namespace oi::sim {

using detail::contains;
using detail::join;
using detail::json;
using detail::on;
using detail::Sink;

// The text is split on commas, and empty pieces and repeats are dropped, with first-seen order
// kept. Spaces are not trimmed. Example: "a,,b,a," gives a, b. An empty text gives an empty list.
std::vector<std::string> ControllerModel::splitNames(const std::string& text) const {
    std::vector<std::string> out;
    std::size_t start = 0;
    // `<=` lets the last piece after the final comma be read. Adding 1 past the end then stops the
    // loop.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        std::string name = text.substr(start, comma - start);
        if (!name.empty() && !contains(out, name)) {
            out.push_back(std::move(name));
        }
        start = comma + 1;
    }
    return out;
}

bool ControllerModel::isResource(const std::string& name) const {
    return contains(m_resourceOrder, name);
}

bool ControllerModel::isZoneOrGroup(const std::string& name) const {
    if (contains(m_scenario.zones, name)) {
        return true;
    }
    return std::any_of(m_scenario.zoneGroups.begin(), m_scenario.zoneGroups.end(),
                       [&](const ScenarioZoneGroup& g) { return g.name == name; });
}

// Each name is followed by the zones of a zone group with that name, one level deep, and repeats
// are removed. Example: with G = {Z1, Z2}, the names ["G", "Z1"] give G, Z1, Z2.
std::vector<std::string> ControllerModel::expand(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    auto add = [&](const std::string& n) {
        if (!contains(out, n)) {
            out.push_back(n);
        }
    };
    for (const auto& n : names) {
        add(n);
        for (const auto& g : m_scenario.zoneGroups) {
            if (g.name == n) {
                for (const auto& z : g.zones) {
                    add(z);
                }
            }
        }
    }
    return out;
}

// With zonesOnly, names must be zones or zone groups; otherwise each name must be a resource. An
// empty list fails unless allowEmpty is set.
std::vector<std::string> ControllerModel::checkedRouting(const std::string& routing, bool zonesOnly,
                                                         bool allowEmpty) {
    std::vector<std::string> names = splitNames(routing);
    if (names.empty() && !allowEmpty) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    for (const auto& n : names) {
        if (zonesOnly ? !isZoneOrGroup(n) : !isResource(n)) {
            fail(OIERROR_INVALID_PARAMETERS);
        }
    }
    return names;
}

// The state is rebuilt from scratch in order of precedence: idle for every resource, then BGM,
// then started calls, then faulty overriding all. It is compared with the previous state, and only
// changes are reported. The first run stores the result but sends nothing.
void ControllerModel::updateResources() {
    std::map<std::string, ResourceInfo> next;
    for (const auto& n : m_resourceOrder) {
        next[n] = ResourceInfo{};
    }
    for (const auto& [channel, routing] : m_bgm) {
        for (const auto& n : expand(routing)) {
            // Names from expand that are not in m_resourceOrder are kept in m_resources but never
            // reported as changes.
            next[n] = ResourceInfo{OIRS_BGM, 0, 0};
        }
    }
    for (const auto& [id, call] : m_calls) {
        if (!call.started) {
            continue;
        }
        for (const auto& n : expand(call.routing)) {
            ResourceInfo& cur = next[n];
            // Calls are visited in ascending id order, so a later call with equal or higher
            // priority takes the resource. Example: call 3 at priority 10, then call 5 at priority
            // 10 → call 5; call 5 at priority 4 → call 3 keeps it.
            if (cur.state != OIRS_INUSE || call.priority >= cur.priority) {
                cur = ResourceInfo{OIRS_INUSE, call.priority, id};
            }
        }
    }
    for (const auto& n : m_faulty) {
        next[n] = ResourceInfo{OIRS_FAULTY, 0, 0};
    }
    // Changed resources, grouped by their new state in resource order.
    std::vector<std::pair<ResourceInfo, std::vector<std::string>>> changes;
    for (const auto& n : m_resourceOrder) {
        auto old = m_resources.find(n);
        if (old != m_resources.end() && old->second == next[n]) {
            continue;
        }
        // Changes with the same new state share one report. Example: r1 and r2 both becoming in
        // use at priority 10 by call 7 are sent as "r1,r2".
        auto g =
            std::find_if(changes.begin(), changes.end(), [&](const auto& c) { return c.first == next[n]; });
        if (g == changes.end()) {
            changes.push_back({next[n], {n}});
        } else {
            g->second.push_back(n);
        }
    }
    const bool first = m_resources.empty();
    m_resources = std::move(next);
    if (first) {
        return;
    }
    for (const auto& [id, session] : m_sessions) {
        // Sessions that are not logged on, or that subscribe to nothing, are skipped. Each
        // remaining session gets only the names it subscribed to.
        if (!session.loggedOn || session.resources.empty()) {
            continue;
        }
        for (const auto& [info, names] : changes) {
            std::vector<std::string> mine;
            for (const auto& n : names) {
                if (session.resources.count(n)) {
                    mine.push_back(n);
                }
            }
            if (!mine.empty()) {
                enqueue(id, [text = join(mine), info = info](Sink& k) {
                    return k.raw_resourceState(text, info.state, info.priority, info.callId);
                });
            }
        }
    }
}

void ControllerModel::setSubscriptionResources(SessionId s, VariantBool onFlag, const std::string& names) {
    Lock lk(m_mutex);
    Session& session = begin(lk, s, "setSubscriptionResources", json{{"on", onFlag}, {"names", names}});
    // All names are checked before any subscription changes, so one bad name rejects the whole
    // list.
    const auto list = checkedRouting(names, false, false);
    for (const auto& n : list) {
        if (!on(onFlag)) {
            session.resources.erase(n);
            continue;
        }
        session.resources.insert(n);
        // operator[] inserts an idle default for a name that has no state yet. The current state
        // is sent for each name, even when it is already subscribed.
        const ResourceInfo info = m_resources[n];
        enqueue(
            s, [n, info](Sink& k) { return k.raw_resourceState(n, info.state, info.priority, info.callId); });
    }
}

// It returns false for a name that is not a resource. Otherwise the states are recomputed and any
// change is reported.
bool ControllerModel::setResourceFaulty(const std::string& name, bool faulty) {
    Lock lk(m_mutex);
    if (!isResource(name)) {
        return false;
    }
    if (faulty) {
        m_faulty.insert(name);
    } else {
        m_faulty.erase(name);
    }
    updateResources();
    return true;
}

std::optional<ResourceInfo> ControllerModel::resourceState(const std::string& name) const {
    Lock lk(m_mutex);
    auto it = m_resources.find(name);
    if (it == m_resources.end()) {
        return std::nullopt;
    }
    return it->second;
}

} // namespace oi::sim
