#pragma once
// Thread placement for the benchmarks whose figure swings with where the scheduler puts the
// threads: both sides of such a figure run on the same two cores, the last two this process may
// run on (one core twice when only one is allowed).
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace bench {

inline std::vector<int> twoCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> allowed;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set))
                allowed.push_back(c);
    if (allowed.empty())
        return {0, 0};
    if (allowed.size() == 1)
        return {allowed[0], allowed[0]};
    return {allowed[allowed.size() - 2], allowed.back()};
}

// Pins the calling thread to the given cores; threads it starts afterwards inherit them.
inline bool pinThisThread(const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores)
        CPU_SET(c, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Puts the calling thread back where it may run when the scope ends.
class AffinityRestorer {
public:
    AffinityRestorer() { m_saved = pthread_getaffinity_np(pthread_self(), sizeof m_set, &m_set) == 0; }
    ~AffinityRestorer() {
        if (m_saved)
            pthread_setaffinity_np(pthread_self(), sizeof m_set, &m_set);
    }
    AffinityRestorer(const AffinityRestorer&) = delete;
    AffinityRestorer& operator=(const AffinityRestorer&) = delete;

private:
    cpu_set_t m_set;
    bool m_saved = false;
};

} // namespace bench
