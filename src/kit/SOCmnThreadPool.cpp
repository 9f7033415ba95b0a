/*
 * Runs queued jobs on SOCmnThread workers that share one deque guarded by m_lock and woken through
 * m_jobAdded. start() launches up to m_maxThreads workers, each looping in workerProc. addJob()
 * appends a job and wakes one worker. stop() sets m_stopping, takes the waiting jobs out of the
 * queue, wakes every worker and joins them. t_currentPool marks worker threads, so that start and
 * stop called from a job do not join the pool's own workers.
 */
#include "kit/SOCmnThreadPool.h"

#include <utility>

#include "kit/SOCmnThread.h"

namespace {
thread_local const SOCmnThreadPool* t_currentPool = nullptr;
}

SOCmnThreadPool::SOCmnThreadPool(std::uint32_t maxThreads) : m_maxThreads(maxThreads) {}

SOCmnThreadPool::~SOCmnThreadPool() {
    stop();
}

bool SOCmnThreadPool::onWorker() const {
    return t_currentPool == this;
}

bool SOCmnThreadPool::start() {
    if (onWorker())
        return false;
    std::lock_guard startStop(m_startStopLock);
    {
        std::lock_guard lock(m_lock);
        if (m_running)
            return false;
    }
    joinWorkers(); // leftovers of a stop asked for by a job: they have been told to end
    bool ok = true;
    {
        std::lock_guard lock(m_lock);
        m_running = true;
        m_stopping = false;
        // Stops at the first worker that fails to start. With maxThreads 0 no worker is made and
        // start() still returns true.
        for (std::uint32_t i = 0; i < m_maxThreads && ok; ++i) {
            auto worker = std::make_unique<SOCmnThread>();
            ok = worker->start([this] { workerProc(); });
            if (ok)
                m_workers.push_back(std::move(worker));
        }
        // After a failed start, the workers that did start are told to end and then joined outside
        // m_lock, since they need m_lock to see m_stopping.
        if (!ok) {
            m_running = false;
            m_stopping = true;
        }
    }
    if (!ok) {
        m_jobAdded.notify_all();
        joinWorkers();
    }
    return ok;
}

void SOCmnThreadPool::stop() {
    std::deque<std::function<void()>> dropped; // destroyed last, outside every lock: a job's
                                               // captures may call back into the pool
    auto requestEnd = [&] {
        {
            std::lock_guard lock(m_lock);
            m_running = false;
            m_stopping = true;
            dropped.swap(m_jobs);
        }
        m_jobAdded.notify_all();
    };
    // On a worker, only the request is made: joining here would wait for the calling thread
    // itself.
    if (onWorker()) {
        requestEnd();
        return;
    }
    std::lock_guard startStop(m_startStopLock);
    requestEnd();
    joinWorkers();
}

void SOCmnThreadPool::joinWorkers() {
    std::vector<std::unique_ptr<SOCmnThread>> workers;
    {
        std::lock_guard lock(m_lock);
        // The workers are moved out under m_lock and joined without it, because each worker must
        // take m_lock to notice m_stopping.
        workers.swap(m_workers);
    }
    for (auto& w : workers)
        w->stop();
}

bool SOCmnThreadPool::isRunning() const {
    std::lock_guard lock(m_lock);
    return m_running;
}

bool SOCmnThreadPool::addJob(std::function<void()> job) {
    {
        std::lock_guard lock(m_lock);
        if (!m_running || !job)
            return false;
        m_jobs.push_back(std::move(job));
    }
    m_jobAdded.notify_one();
    return true;
}

std::size_t SOCmnThreadPool::getPendingJobs() const {
    std::lock_guard lock(m_lock);
    return m_jobs.size();
}

void SOCmnThreadPool::workerProc() {
    t_currentPool = this;
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_lock);
            // m_stopping is checked before the queue, so a worker leaves even if jobs remain.
            m_jobAdded.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                break;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // The job runs without m_lock, so it may call addJob() or stop().
        job();
    }
    t_currentPool = nullptr;
}
