/*
 * Feeds one thread from a queue: post appends a job and wakes serve, which takes jobs from the
 * front until the destructor sets stopping.
 */
#include "config/adapter_worker.h"

namespace zandrel {

// The thread member is declared last, so the mutex, queue and flag exist before serve uses them.
AdapterWorker::AdapterWorker(adapter::Adapters& adapters)
    : adapters(adapters)
    , thread([this] { serve(); }) {}

AdapterWorker::~AdapterWorker() {
    {
        const std::lock_guard lock(mutex);
        stopping = true;
        jobs.clear();
    }
    wake.notify_one();
    thread.join();
}

void AdapterWorker::post(std::function<void()> job) {
    {
        const std::lock_guard lock(mutex);
        jobs.push_back(std::move(job));
    }
    wake.notify_one();
}

void AdapterWorker::serve() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stopping || !jobs.empty(); });
            if (stopping)
                return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        // Runs without the mutex, so post can still queue work while a job blocks.
        job();
    }
}

} // namespace zandrel
