#pragma once
// A fixed set of worker threads that run jobs in the order they were added. Workers exist only
// between start() and stop(); a pool that is never started runs nothing and owns no thread.
//
// Thread contract: every operation may be called from any thread. Jobs run without the pool's
// lock, on any worker. stop() lets the running jobs finish, drops the jobs still waiting and joins
// every worker; called from a worker (a job) it only asks the workers to end, and the next start()
// or stop() from another thread joins them. The destructor stops the pool and must not run on one
// of its workers. Lock order: m_startStopLock before m_lock; workers take only m_lock.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class SOCmnThread;

class SOCmnThreadPool {
public:
    explicit SOCmnThreadPool(std::uint32_t maxThreads);
    virtual ~SOCmnThreadPool();
    SOCmnThreadPool(const SOCmnThreadPool&) = delete;
    SOCmnThreadPool& operator=(const SOCmnThreadPool&) = delete;

    std::uint32_t getMaxThreads() const { return m_maxThreads; }
    // Starts the workers; false when running already or a worker cannot be started.
    bool start();
    // Ends and joins the workers; queued jobs that have not started are dropped.
    void stop();
    bool isRunning() const;
    // Queues a job; false when the pool is not running.
    bool addJob(std::function<void()> job);
    // Jobs waiting for a worker.
    std::size_t getPendingJobs() const;

private:
    void workerProc();
    bool onWorker() const;
    void joinWorkers();

    const std::uint32_t m_maxThreads;
    std::mutex m_startStopLock; // serialises start and stop from outside the workers
    mutable std::mutex m_lock;  // guards m_jobs, m_running, m_stopping and m_workers
    std::condition_variable m_jobAdded;
    std::deque<std::function<void()>> m_jobs;
    bool m_running = false;
    bool m_stopping = false;
    std::vector<std::unique_ptr<SOCmnThread>> m_workers;
};
