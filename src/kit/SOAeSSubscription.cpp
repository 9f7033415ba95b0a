#include "kit/SOAeSSubscription.h"

#include <algorithm>

#include "kit/SOAeSEvent.h"
#include "kit/SOCmnElement.h"
#include "kit/SOSrvServer.h"

SOAeSSubscription::SOAeSSubscription(std::uint8_t serverInstance)
    : SOCmnObject(kKitObjTypeSubscription), m_serverInstance(serverInstance) {}

std::uint32_t SOAeSSubscription::getHandle() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_handle;
}

void SOAeSSubscription::setHandle(std::uint32_t handle) {
    std::lock_guard<std::mutex> g(m_lock);
    m_handle = handle;
}

bool SOAeSSubscription::isActive() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_active;
}

bool SOAeSSubscription::setActiveState(bool active) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_active == active)
        return false;
    m_active = active;
    return true;
}

KitAeFilter SOAeSSubscription::getFilter() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_filter;
}

void SOAeSSubscription::setFilter(const KitAeFilter& filter) {
    std::lock_guard<std::mutex> g(m_lock);
    m_filter = filter;
}

void SOAeSSubscription::setCallback(KitAeEventCallback callback) {
    std::lock_guard<std::mutex> g(m_lock);
    m_callback = std::move(callback);
}

KitAeEventCallback SOAeSSubscription::getCallback() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_callback;
}

void SOAeSSubscription::onSetActive(bool /*active*/) {}

bool SOAeSSubscription::matches(const SOAeSEvent& event) const {
    std::lock_guard<std::mutex> g(m_lock);
    const KitAeFilter& f = m_filter;
    if (!f.categories.empty() &&
        std::find(f.categories.begin(), f.categories.end(), event.getCategoryId()) == f.categories.end())
        return false;
    if (event.getSeverity() < f.lowSeverity || event.getSeverity() > f.highSeverity)
        return false;
    const std::string& source = event.getSource().str();
    if (!f.sources.empty() && std::none_of(f.sources.begin(), f.sources.end(), [&](const std::string& p) {
            return SOSrvServer::matchPattern(source, p, false);
        }))
        return false;
    if (!f.areas.empty()) {
        // The areas of the source: every path above it, the root area "" for a top-level source.
        bool found = false;
        std::size_t pos = source.rfind(SOCmnElement::kTreeDelimiter);
        if (pos == std::string::npos) {
            found = std::any_of(f.areas.begin(), f.areas.end(),
                                [](const std::string& p) { return SOSrvServer::matchPattern("", p, false); });
        }
        while (!found && pos != std::string::npos && pos > 0) {
            const std::string area = source.substr(0, pos);
            found = std::any_of(f.areas.begin(), f.areas.end(), [&](const std::string& p) {
                return SOSrvServer::matchPattern(area, p, false);
            });
            pos = source.rfind(SOCmnElement::kTreeDelimiter, pos - 1);
        }
        if (!found)
            return false;
    }
    return true;
}
