// The controller model's BGM: the routing of each channel with its reports to the channel's
// subscribers, and the volume of each zone.
#include "oi/sim/ControllerModel.h"

#include "oi/sim/ControllerModelInternal.h"

#include <algorithm>

namespace oi::sim {

using detail::contains;
using detail::join;
using detail::json;
using detail::on;
using detail::Sink;

namespace {

// The BGM volume range: setBgmVolume refuses a value outside it, while incrementBgmVolume and
// decrementBgmVolume clamp at its ends.
constexpr std::int32_t kMinVolume = 0;
constexpr std::int32_t kMaxVolume = 100;

} // namespace

// Sends the names as one joined bgmRouting report to each session subscribed to the channel; the
// report is queued under the lock and delivered later by the model's thread. An empty list sends
// nothing, so a change that adds or removes no name stays silent.
void ControllerModel::emitBgm(const std::string& channel, bool added, const std::vector<std::string>& names) {
    if (names.empty()) {
        return;
    }
    const VariantBool flag = added ? kVariantTrue : kVariantFalse;
    enqueueAll(
        [channel](const Session& s) { return s.channels.count(channel) != 0; },
        [channel, flag, text = join(names)](Sink& k) { return k.raw_bgmRouting(channel, flag, text); });
}

// An unknown channel fails even when unsubscribing, because the channel is checked before the
// flag. Subscribing, including again, sends the current routing as one "added" report, unless the
// channel routes nothing.
void ControllerModel::setSubscriptionBgmRouting(SessionId s, VariantBool onFlag, const std::string& channel) {
    Lock lk(m_mutex);
    Session& session = begin(lk, s, "setSubscriptionBgmRouting", json{{"on", onFlag}, {"channel", channel}});
    auto ch = m_bgm.find(channel);
    if (ch == m_bgm.end()) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    if (!on(onFlag)) {
        session.channels.erase(channel);
        return;
    }
    session.channels.insert(channel);
    if (!ch->second.empty()) {
        enqueue(s, [channel, text = join(ch->second)](Sink& k) {
            return k.raw_bgmRouting(channel, kVariantTrue, text);
        });
    }
}

// Replaces the channel's routing; allowEmpty lets an empty routing clear the channel. Only the
// difference is reported: for a routing of A,B set to "B,C", A goes out as removed and C as added,
// B not at all. Removals are queued before additions, and the stored order becomes that of the new
// routing.
void ControllerModel::setBgmRouting(SessionId s, const std::string& channel, const std::string& routing) {
    Lock lk(m_mutex);
    begin(lk, s, "setBgmRouting", json{{"channel", channel}, {"routing", routing}});
    auto ch = m_bgm.find(channel);
    if (ch == m_bgm.end()) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    const auto names = checkedRouting(routing, true, true);
    std::vector<std::string> removed, added;
    for (const auto& n : ch->second) {
        if (!contains(names, n)) {
            removed.push_back(n);
        }
    }
    for (const auto& n : names) {
        if (!contains(ch->second, n)) {
            added.push_back(n);
        }
    }
    ch->second = names;
    emitBgm(channel, false, removed);
    emitBgm(channel, true, added);
    // The routing change can alter resource states, so they are recomputed and the changes
    // reported.
    updateResources();
}

void ControllerModel::addBgmRouting(SessionId s, const std::string& channel, const std::string& routing) {
    Lock lk(m_mutex);
    begin(lk, s, "addBgmRouting", json{{"channel", channel}, {"routing", routing}});
    auto ch = m_bgm.find(channel);
    if (ch == m_bgm.end()) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    std::vector<std::string> added;
    // Names the channel already routes are skipped, so a duplicate neither repeats in the routing
    // nor is reported; new names are appended in the given order.
    for (const auto& n : checkedRouting(routing, true, false)) {
        if (!contains(ch->second, n)) {
            ch->second.push_back(n);
            added.push_back(n);
        }
    }
    emitBgm(channel, true, added);
    updateResources();
}

void ControllerModel::removeBgmRouting(SessionId s, const std::string& channel, const std::string& routing) {
    Lock lk(m_mutex);
    begin(lk, s, "removeBgmRouting", json{{"channel", channel}, {"routing", routing}});
    auto ch = m_bgm.find(channel);
    if (ch == m_bgm.end()) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    std::vector<std::string> removed;
    // Names the channel does not route are ignored without error; only names actually removed are
    // reported.
    for (const auto& n : checkedRouting(routing, true, false)) {
        auto pos = std::find(ch->second.begin(), ch->second.end(), n);
        if (pos != ch->second.end()) {
            ch->second.erase(pos);
            removed.push_back(n);
        }
    }
    emitBgm(channel, false, removed);
    updateResources();
}

void ControllerModel::setBgmVolume(SessionId s, const std::string& routing, std::int32_t volume) {
    Lock lk(m_mutex);
    begin(lk, s, "setBgmVolume", json{{"routing", routing}, {"volume", volume}});
    const auto names = checkedRouting(routing, true, false);
    // The volume is checked before any zone is touched, so a refused call changes nothing.
    if (volume < kMinVolume || volume > kMaxVolume) {
        fail(OIERROR_INVALID_PARAMETERS);
    }
    // expand adds the zones of any zone group named. Only names with a volume entry are set; the
    // count check keeps operator[] from creating entries for the others.
    for (const auto& z : expand(names)) {
        if (m_volume.count(z)) {
            m_volume[z] = volume;
        }
    }
}

void ControllerModel::incrementBgmVolume(SessionId s, const std::string& routing) {
    Lock lk(m_mutex);
    begin(lk, s, "incrementBgmVolume", json{{"routing", routing}});
    for (const auto& z : expand(checkedRouting(routing, true, false))) {
        if (m_volume.count(z)) {
            // A zone already at 100 stays at 100; likewise decrementing stops at 0.
            m_volume[z] = std::min(kMaxVolume, m_volume[z] + 1);
        }
    }
}

void ControllerModel::decrementBgmVolume(SessionId s, const std::string& routing) {
    Lock lk(m_mutex);
    begin(lk, s, "decrementBgmVolume", json{{"routing", routing}});
    for (const auto& z : expand(checkedRouting(routing, true, false))) {
        if (m_volume.count(z)) {
            m_volume[z] = std::max(kMinVolume, m_volume[z] - 1);
        }
    }
}

std::vector<std::string> ControllerModel::bgmRouting(const std::string& channel) const {
    Lock lk(m_mutex);
    auto it = m_bgm.find(channel);
    // An unknown channel gives an empty list, the same as a channel that routes nothing.
    return it == m_bgm.end() ? std::vector<std::string>{} : it->second;
}

std::optional<std::int32_t> ControllerModel::bgmVolume(const std::string& zone) const {
    Lock lk(m_mutex);
    auto it = m_volume.find(zone);
    if (it == m_volume.end()) {
        return std::nullopt;
    }
    return it->second;
}

} // namespace oi::sim
