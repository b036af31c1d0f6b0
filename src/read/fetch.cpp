#include "read/fetch.hpp"

#include "read/decoder.hpp"
#include "platform/network.hpp"
#include "read/first_failure.hpp"
#include "platform/pool.hpp"
#include "read/process.hpp"
#include "read/runs.hpp"
#include "read/spare_buffers.hpp"
#include "read/tile_failure.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace vorn {

namespace {

struct FetchedRun {
    SpareBuffers::Buffer buffer;
    std::size_t got = 0;
    TileFailure failure;  // when fetching failed
    bool failed = false;
    std::atomic<std::uint32_t> remaining{0};  // tiles still decoding on the pool
};

class Fetcher {
public:
    Fetcher(const Plan& plan, std::span<const TileJob> jobs, RunPlan runs, std::uint64_t budget,
            FrameSource* store)
        : plan(plan),
          jobs(jobs),
          store(store),
          runs(std::move(runs)),
          state(this->runs.runs.size()),
          retry(net::RetryPolicy::current()),
          budget(budget) {
        arrived.reserve(this->runs.runs.size());
        ordered.reserve(this->runs.order.size());
        for (const std::uint32_t k : this->runs.order) ordered.push_back(&jobs[k]);
    }

    // Run r into its own buffer: one request, and more where a try fails
    // for a reason that may pass (a retriable status, a reset connection, a
    // body cut short), each asking for the bytes still missing, after a
    // back-off, as the retry policy allows. A request that fails for good
    // becomes the failure of the first tile it left incomplete, with the
    // request's last cause; a whole answer that ends early, a short read.
    void fetch(std::uint32_t r, net::KeepRequestCause& cause) {
        const Run& run = runs.runs[r];
        FetchedRun& out = state[r];
        const TileJob& first = job(run, 0);
        out.buffer = spare_buffers().take(run.size);
        if (!out.buffer.bytes) {
            out.buffer.bytes.reset(new (std::nothrow) std::byte[run.size]);
            out.buffer.capacity = run.size;
        }
        std::byte* const bytes = out.buffer.bytes.get();
        if (bytes == nullptr) {
            fail(out, first, TileFailure::Kind::no_compressed_scratch, 0);
            return;
        }
        net::Verdict verdict = net::Verdict::failed;
        int retries = 0;
        for (;;) {
            cause.reset();
            const std::size_t want = run.size - out.got;
            const auto started = std::chrono::steady_clock::now();
            const std::size_t got = run.reader->read_at(run.offset + out.got, want, bytes + out.got);
            note_request(std::chrono::steady_clock::now() - started, got == want);
            out.got += std::min(got, want);
            verdict = net::classify(std::min(got, want), want, cause, retry);
            if (verdict != net::Verdict::transient || retries >= retry.max_retry || !back_off(++retries))
                break;
        }
        if (verdict == net::Verdict::complete) return;
        // Frames fetched for later reads only are no reason to fail this one:
        // those that did not arrive whole are simply not kept (serve).
        for (std::uint32_t i = 0; i < run.count; ++i) {
            const TileJob& j = job(run, i);
            const std::uint64_t have = run.offset + out.got;
            if (j.offset + j.compressed_bytes <= have || extra(run, i)) continue;
            const std::uint64_t part = have > j.offset ? have - j.offset : 0;
            if (verdict == net::Verdict::ended || cause.status == -1) {
                fail(out, j, TileFailure::Kind::short_read, part);
                if (cause.message[0] != '\0') net::describe_cause(cause, out.failure.detail, sizeof out.failure.detail);
                return;
            }
            fail(out, j, TileFailure::Kind::fetch_failed, part);
            out.failure.http_status = static_cast<std::uint16_t>(cause.http_error());
            char* detail = out.failure.detail;
            net::describe_cause(cause, detail, sizeof out.failure.detail);
            if (retries > 0) {
                const std::size_t used = std::strlen(detail);
                std::snprintf(detail + used, sizeof out.failure.detail - used, " (after %d %s)", retries,
                              retries == 1 ? "retry" : "retries");
            }
            return;
        }
    }

    // Waits before the next try; false when the read is ending meanwhile.
    bool back_off(int retries) {
        const auto wait = std::chrono::duration<double>(retry.delay(retries));
        std::unique_lock lock(mutex);
        return !changed.wait_for(lock, wait, [&] { return stopping; });
    }

    // Fetching threads: take the next run while the budget allows. GDAL's
    // curl layer says what a request met only in its debug lines, which
    // are turned on for this thread and kept from the caller's handler.
    void fetch_loop() {
        const net::DebugLinesOnThisThread debug_lines;
        net::KeepRequestCause cause;
        const GdalErrorGuard quiet(cause);
        for (;;) {
            std::uint32_t r;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] {
                    return stopping || next == runs.runs.size() || held == 0 ||
                           held + runs.runs[next].size <= budget;
                });
                if (stopping || next == runs.runs.size()) return;
                r = static_cast<std::uint32_t>(next++);
                held += runs.runs[r].size;
                peak_held = std::max(peak_held, held);
            }
            fetch(r, cause);
            {
                std::lock_guard lock(mutex);
                arrived.push_back(r);  // reserved: never allocates
            }
            changed.notify_all();
        }
    }

    std::uint32_t wait_arrival() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return taken < arrived.size(); });
        return arrived[taken++];
    }

    void release(std::uint32_t r) {
        spare_buffers().give(state[r].buffer);
        {
            std::lock_guard lock(mutex);
            held -= runs.runs[r].size;
        }
        changed.notify_all();
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
    }

    const TileJob& job(const Run& run, std::uint32_t i) const { return jobs[runs.order[run.first + i]]; }
    // Whether the run's job i is an extra frame, kept rather than decoded.
    bool extra(const Run& run, std::uint32_t i) const {
        return runs.order[run.first + i] >= plan.jobs.size();
    }
    const std::byte* bytes_of(std::uint32_t r, const TileJob& j) const {
        return state[r].buffer.bytes.get() + (j.offset - runs.runs[r].offset);
    }

    // How many of the run's jobs from i on need the same tile as job i (a
    // band asked twice, crops of a batch that overlap): decoded once.
    std::uint32_t same_tile(const Run& run, std::uint32_t i) const {
        if (extra(run, i)) return 1;
        const TileJob& lead = job(run, i);
        std::uint32_t n = 1;
        while (i + n < run.count && !extra(run, i + n) && job(run, i + n).offset == lead.offset &&
               same_tile_shape(plan.spec_of(job(run, i + n)), plan.spec_of(lead)))
            ++n;
        return n;
    }

    // Decodes the count jobs of run r from i on (one tile), or hands an
    // extra frame to the store.
    TileResult serve(std::uint32_t r, std::uint32_t i, std::uint32_t count) const {
        const Run& run = runs.runs[r];
        const TileJob& j = job(run, i);
        if (extra(run, i)) {
            if (j.offset + j.compressed_bytes <= run.offset + state[r].got)
                store->keep(j.offset, {bytes_of(r, j), j.compressed_bytes});
            return {};
        }
        if (count > 1)
            return decode_shared_tile_bytes({ordered.data() + run.first + i, count}, plan.spec_of(j),
                                            bytes_of(r, j));
        return decode_tile_bytes(j, plan.spec_of(j), bytes_of(r, j));
    }

    const Plan& plan;
    const std::span<const TileJob> jobs;  // the plan's, then the extra frames
    FrameSource* const store;
    const RunPlan runs;
    std::vector<const TileJob*> ordered;  // the jobs in runs.order
    std::vector<FetchedRun> state;
    const net::RetryPolicy retry;

    // The count of requests, and the quickest that brought all its bytes.
    void note_request(std::chrono::steady_clock::duration took, bool whole) {
        requests.fetch_add(1, std::memory_order_relaxed);
        if (!whole) return;
        const auto ns = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
        std::uint64_t q = quickest_ns.load(std::memory_order_relaxed);
        while (ns < q && !quickest_ns.compare_exchange_weak(q, ns, std::memory_order_relaxed)) {
        }
    }

    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> quickest_ns{~std::uint64_t{0}};
    std::uint64_t peak_held = 0;  // under mutex

private:

    void fail(FetchedRun& out, const TileJob& j, TileFailure::Kind kind, std::uint64_t bytes) {
        out.failed = true;
        out.failure.kind = kind;
        out.failure.job = j;
        out.failure.spec = plan.spec_of(j);
        out.failure.bytes = bytes;
    }

    const std::uint64_t budget;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;
    std::uint64_t held = 0;
    std::vector<std::uint32_t> arrived;
    std::size_t taken = 0;
    bool stopping = false;
};

// Stops and joins the fetching threads and waits for queued decodes on every
// way out, so nothing of the read outlives it.
struct Quiesce {
    Fetcher& fetcher;
    std::optional<ThreadPool::Batch>& fetching;
    std::optional<ThreadPool::Batch>& decoding;
    ~Quiesce() {
        fetcher.stop();
        if (fetching) fetching->wait();
        if (decoding) decoding->wait();
    }
};

struct DecodeTask {
    Fetcher* fetcher;
    FirstFailure* outcome;
    std::uint32_t run;
    std::uint32_t index;
    std::uint32_t count;  // jobs of one tile from index on
};

struct HeldTask {
    const Plan* plan;
    const HeldFrame* held;
    FirstFailure* outcome;

    void operator()() const {
        if (outcome->seen()) return;
        if (auto decoded = decode_tile_bytes(held->job, plan->spec_of(held->job), held->frame->data());
            !decoded)
            outcome->record(decoded.error());
    }
};

}  // namespace

std::expected<void, TileFailure> run_fetched(const Plan& plan, ThreadPool* pool,
                                             const FetchCosts& costs, FetchStats* stats,
                                             unsigned in_flight, const FetchFrames& frames) {
    // Extra frames travel as jobs that place nothing; their bytes go to the store.
    std::vector<TileJob> with_extras;
    std::span<const TileJob> jobs = plan.jobs;
    if (frames.store != nullptr && !frames.extras.empty()) {
        with_extras.reserve(plan.jobs.size() + frames.extras.size());
        with_extras.assign(plan.jobs.begin(), plan.jobs.end());
        for (const ExtraFrame& e : frames.extras) {
            TileJob j;
            j.reader = e.reader;
            j.offset = e.offset;
            j.compressed_bytes = e.size;
            with_extras.push_back(j);
        }
        jobs = with_extras;
    }
    Fetcher fetcher(plan, jobs, plan_runs(jobs, choose_shape(jobs, costs)), costs.budget, frames.store);
    const std::size_t run_count = fetcher.runs.runs.size();
    FirstFailure outcome;
    std::vector<DecodeTask> tasks;
    std::vector<HeldTask> held;
    held.reserve(frames.held.size());
    for (const HeldFrame& h : frames.held) held.push_back({&plan, &h, &outcome});
    if (pool != nullptr) tasks.reserve(jobs.size());
    std::optional<ThreadPool::Batch> batch;
    if (pool != nullptr) batch.emplace(*pool, in_flight);
    std::optional<ThreadPool::Batch> fetching;
    {
        Quiesce quiesce{fetcher, fetching, batch};
        // Frames in memory decode while the runs are fetched, or, on the
        // calling thread, before: a failure among them then fetches nothing.
        for (const HeldTask& h : held) {
            if (pool != nullptr)
                batch->submit([t = &h] { (*t)(); });
            else if (!outcome.seen())
                h();
        }
        const std::size_t fetchers =
            outcome.seen() ? 0 : std::min<std::size_t>(run_count, std::clamp(costs.in_flight, 1u, MAX_FETCHES));
        // A single run needs no other thread: this one fetches it, except in
        // a fork child, where this thread's GDAL connections are copies of a
        // parent thread's, which the parent may still be using.
        if (fetchers > 1 || (fetchers == 1 && fork_generation() > 0)) {
            fetching.emplace(fetch_pool());
            for (std::size_t i = 0; i < fetchers; ++i) fetching->submit([f = &fetcher] { f->fetch_loop(); });
        } else if (fetchers == 1) {
            fetcher.fetch_loop();
        }

        for (std::size_t done = 0; done < run_count && !outcome.seen(); ++done) {
            const std::uint32_t r = fetcher.wait_arrival();
            const Run& run = fetcher.runs.runs[r];
            FetchedRun& fetched = fetcher.state[r];
            if (fetched.failed) {
                outcome.record(fetched.failure);
                break;
            }
            if (pool == nullptr) {
                for (std::uint32_t i = 0, n = 0; i < run.count && !outcome.seen(); i += n) {
                    n = fetcher.same_tile(run, i);
                    if (auto served = fetcher.serve(r, i, n); !served) outcome.record(served.error());
                }
                fetcher.release(r);
                continue;
            }
            std::uint32_t tiles = 0;
            for (std::uint32_t i = 0; i < run.count; i += fetcher.same_tile(run, i)) ++tiles;
            fetched.remaining.store(tiles, std::memory_order_relaxed);
            for (std::uint32_t i = 0, n = 0; i < run.count; i += n) {
                n = fetcher.same_tile(run, i);
                tasks.push_back({&fetcher, &outcome, r, i, n});
                batch->submit([t = &tasks.back()] {
                    Fetcher& f = *t->fetcher;
                    if (!t->outcome->seen())
                        if (auto served = f.serve(t->run, t->index, t->count); !served)
                            t->outcome->record(served.error());
                    if (f.state[t->run].remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
                        f.release(t->run);
                });
            }
        }
    }
    const std::uint64_t quickest = fetcher.quickest_ns.load(std::memory_order_relaxed);
    if (quickest != ~std::uint64_t{0}) FetchCosts::measured(static_cast<double>(quickest) * 1e-9);
    if (stats != nullptr) {
        stats->requests = fetcher.requests.load(std::memory_order_relaxed);
        stats->peak_held = fetcher.peak_held;
        for (const Run& run : fetcher.runs.runs) stats->bytes += run.size;
    }
    return outcome.result();
}

}  // namespace vorn
