#include "tensor/ThreadPool.h"

#include "tensor/kernels/Dispatch.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vm::tensor {
namespace {

thread_local bool tInsideParallel = false;

// Idle workers spin this many pauses (some tens of microseconds) before sleeping on the condition
// variable, so that the next operation of a sequence finds them awake. Ten times longer spinning
// bought no speed on a UNet pass and cost about a tenth more CPU time.
constexpr int kSpin = 2000;

struct Job {
    const std::function<void(std::int64_t, std::int64_t)> *fn = nullptr;
    std::int64_t begin = 0;
    std::int64_t end = 0;
    std::int64_t grain = 1;
    std::int64_t chunks = 0;
    std::atomic<std::int64_t> next{0};
    std::atomic<std::int64_t> done{0};
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::exception_ptr error;

    void run()
    {
        for (;;) {
            const std::int64_t chunk = next.fetch_add(1, std::memory_order_relaxed);
            if (chunk >= chunks)
                return;
            if (!failed.load(std::memory_order_relaxed)) {
                const std::int64_t b = begin + chunk * grain;
                const std::int64_t e = std::min(end, b + grain);
                const bool outer = tInsideParallel;
                tInsideParallel = true;
                try {
                    (*fn)(b, e);
                } catch (...) {
                    std::lock_guard lock(errorMutex);
                    if (!error)
                        error = std::current_exception();
                    failed.store(true, std::memory_order_relaxed);
                }
                tInsideParallel = outer;
            }
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks)
                done.notify_all();
        }
    }

    void waitDone()
    {
        for (int i = 0; i < kSpin; ++i) {
            if (done.load(std::memory_order_acquire) == chunks)
                return;
            kernels::cpuRelax();
        }
        for (;;) {
            const std::int64_t seen = done.load(std::memory_order_acquire);
            if (seen == chunks)
                return;
            done.wait(seen, std::memory_order_acquire);
        }
    }
};

int defaultThreadCount()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return count;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

class Pool {
public:
    static Pool &instance()
    {
        static Pool *pool = new Pool(defaultThreadCount()); // never destroyed: workers may outlive statics
        return *pool;
    }

    // Read without the submit lock, which a running job holds: operations ask for the count
    // inside parallelFor chunks.
    int threads() const { return threads_.load(std::memory_order_relaxed); }

    void resize(int count)
    {
        std::lock_guard lock(submitMutex_);
        stopWorkers();
        startWorkers(std::max(count, 1));
    }

    void run(std::int64_t begin, std::int64_t end, std::int64_t grain,
             const std::function<void(std::int64_t, std::int64_t)> &fn)
    {
        std::lock_guard submit(submitMutex_);
        auto job = std::make_shared<Job>();
        job->fn = &fn;
        job->begin = begin;
        job->end = end;
        job->grain = grain;
        job->chunks = (end - begin + grain - 1) / grain;
        {
            std::lock_guard lock(mutex_);
            current_ = job;
            generation_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
        job->run();
        job->waitDone();
        {
            std::lock_guard lock(mutex_);
            current_.reset();
        }
        if (job->error)
            std::rethrow_exception(job->error);
    }

private:
    explicit Pool(int count) { startWorkers(count); }

    void startWorkers(int count)
    {
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(mutex_);
            stop_ = false;
            generation = generation_.load(std::memory_order_acquire);
        }
        // Each worker starts from the generation read here, so a stop that comes before the
        // thread first runs still wakes it.
        for (int i = 1; i < count; ++i)
            workers_.emplace_back([this, generation] { workerLoop(generation); });
        threads_.store(count, std::memory_order_relaxed);
    }

    void stopWorkers()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            generation_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
        for (auto &worker : workers_)
            worker.join();
        workers_.clear();
    }

    void workerLoop(std::uint64_t seen)
    {
        for (;;) {
            for (int i = 0; i < kSpin; ++i) {
                if (generation_.load(std::memory_order_acquire) != seen)
                    break;
                kernels::cpuRelax();
            }
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
                if (stop_)
                    return;
                seen = generation_.load(std::memory_order_acquire);
                job = current_;
            }
            if (job)
                job->run();
        }
    }

    std::mutex submitMutex_; // one job at a time; also guards resizing
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<std::uint64_t> generation_{0};
    std::shared_ptr<Job> current_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
    std::atomic<int> threads_{1};
};

} // namespace

int threadCount()
{
    return Pool::instance().threads();
}

void setThreadCount(int count)
{
    Pool::instance().resize(count);
}

std::int64_t chunkCount(std::int64_t begin, std::int64_t end, std::int64_t grain)
{
    if (end <= begin)
        return 0;
    grain = std::max<std::int64_t>(grain, 1);
    return (end - begin + grain - 1) / grain;
}

bool insideParallelRegion()
{
    return tInsideParallel;
}

void parallelFor(std::int64_t begin, std::int64_t end, std::int64_t grain,
                 const std::function<void(std::int64_t, std::int64_t)> &fn)
{
    if (end <= begin)
        return;
    grain = std::max<std::int64_t>(grain, 1);
    const std::int64_t chunks = (end - begin + grain - 1) / grain;
    if (chunks == 1) {
        fn(begin, end); // a single chunk leaves the pool free for parallel work inside it
        return;
    }
    if (tInsideParallel) {
        // Same chunk boundaries as the parallel path, so results do not depend on where we run.
        for (std::int64_t b = begin; b < end; b += grain)
            fn(b, std::min(end, b + grain));
        return;
    }
    Pool &pool = Pool::instance();
    pool.run(begin, end, grain, fn);
}

} // namespace vm::tensor
