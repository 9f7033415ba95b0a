#include "kit/SOSrvDelivery.h"

#include <algorithm>

#include "kit/SOSrvServer.h"
#include "platform/Clock.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr SteadyClock::time_point kNever = SteadyClock::time_point::max();

} // namespace

std::shared_ptr<SOSrvDelivery> SOSrvDelivery::create() {
    return std::shared_ptr<SOSrvDelivery>(new SOSrvDelivery());
}

SOSrvDelivery::SOSrvDelivery() {
    m_workEvent = m_thread.createEvent(platform::Event::Reset::Automatic, false);
}

SOSrvDelivery::~SOSrvDelivery() {
    // The procedure holds a reference to this object, so the thread has left it when this runs;
    // what is left is joining it (the thread's destructor hands itself to the reaper).
    m_thread.stop();
}

std::size_t SOSrvDelivery::attachedCount() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_slots.size();
}

bool SOSrvDelivery::attach(SOSrvServer* server) {
    if (!server || isOwnThread())
        return false;
    std::lock_guard<std::mutex> life(m_lifeLock);
    bool start = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_slots.push_back({SOCmnPointer<SOSrvServer>::addRefed(server), kNever});
        start = !m_threadWanted;
        m_threadWanted = true;
    }
    if (!start) {
        wake(); // what the object queued before it was attached
        return true;
    }
    // A thread told to stop on itself may still be ending: it is joined before the new one starts.
    m_thread.stop();
    std::shared_ptr<SOSrvDelivery> self = shared_from_this();
    if (m_thread.start([self]() { self->deliveryMain(); })) {
        wake(); // a wake the ended thread took before this object was in its slots
        return true;
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_threadWanted = false;
    std::erase_if(m_slots, [server](const Slot& s) { return s.server.get() == server; });
    return false;
}

void SOSrvDelivery::detach(SOSrvServer* server) {
    const bool onThread = isOwnThread();
    bool stop = false;
    SOCmnPointer<SOSrvServer> released; // let go outside the lock
    {
        std::unique_lock<std::mutex> g(m_lock);
        auto it = std::find_if(m_slots.begin(), m_slots.end(),
                               [server](const Slot& s) { return s.server.get() == server; });
        if (it == m_slots.end()) {
            // Detached already, perhaps by its own callback that is still running: this caller
            // too must not return before that callback has.
            if (!onThread)
                m_idle.wait(g, [this, server] { return m_current != server; });
            return;
        }
        released = std::move(it->server);
        m_slots.erase(it);
        if (!onThread)
            m_idle.wait(g, [this, server] { return m_current != server; });
        if (m_slots.empty() && m_threadWanted) {
            m_threadWanted = false;
            stop = true;
        }
    }
    if (!stop)
        return;
    if (onThread) {
        m_thread.stop(); // only signals; the thread ends after this callback
        return;
    }
    std::lock_guard<std::mutex> life(m_lifeLock);
    {
        // An attach meanwhile has taken the thread over.
        std::lock_guard<std::mutex> g(m_lock);
        if (m_threadWanted)
            return;
    }
    m_thread.stop();
}

void SOSrvDelivery::wake() {
    if (platform::Event* e = m_thread.getEvent(static_cast<std::uint32_t>(m_workEvent)))
        e->set();
}

void SOSrvDelivery::deliveryMain() {
    std::uint32_t timeout = platform::kInfinite;
    std::vector<SOCmnPointer<SOSrvServer>> due;
    for (;;) {
        const int index = m_thread.waitForEvents(timeout);
        if (index == static_cast<int>(SOCmnThread::kStopEventIndex))
            break;
        {
            const SteadyClock::time_point now = SteadyClock::now();
            std::lock_guard<std::mutex> g(m_lock);
            for (Slot& s : m_slots) {
                // The wake flag is taken before the object runs: a wake during its run runs it again.
                const bool woken = s.server->m_deliveryWoken.exchange(false, std::memory_order_acq_rel);
                if (woken || s.due <= now)
                    due.push_back(s.server);
            }
        }
        for (SOCmnPointer<SOSrvServer>& server : due) {
            {
                std::lock_guard<std::mutex> g(m_lock);
                // Detached meanwhile: served no more.
                if (std::none_of(m_slots.begin(), m_slots.end(),
                                 [&server](const Slot& s) { return s.server == server; }))
                    continue;
                m_current = server.get();
            }
            const std::uint32_t wait = server->serveDelivery(platform::clock().tickMs());
            const SteadyClock::time_point next =
                wait == platform::kInfinite ? kNever : SteadyClock::now() + std::chrono::milliseconds(wait);
            {
                std::lock_guard<std::mutex> g(m_lock);
                m_current = nullptr;
                for (Slot& s : m_slots)
                    if (s.server == server)
                        s.due = next;
            }
            m_idle.notify_all();
        }
        due.clear(); // an object released meanwhile may go here, on this thread
        timeout = platform::kInfinite;
        {
            const SteadyClock::time_point now = SteadyClock::now();
            std::lock_guard<std::mutex> g(m_lock);
            for (const Slot& s : m_slots) {
                if (s.due == kNever)
                    continue;
                if (s.due <= now) {
                    timeout = 0;
                    break;
                }
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(s.due - now).count();
                timeout = std::min<std::uint32_t>(
                    timeout, static_cast<std::uint32_t>(std::min<std::int64_t>(ms, platform::kInfinite - 1)));
            }
        }
    }
}
