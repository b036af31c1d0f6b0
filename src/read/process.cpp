#include "read/process.hpp"

#include "read/fetch.hpp"
#include "platform/pool.hpp"
#include "read/spare_buffers.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace vorn {

namespace {

// Everything one process makes on first use. A child gets a fresh one; the
// parent's is never touched again there (nor destroyed: its threads are not
// in the child to be joined), only kept reachable.
struct ProcessState {
    std::mutex make;  // held while a pool is made
    std::atomic<ThreadPool*> decode{nullptr};
    std::atomic<ThreadPool*> fetch{nullptr};
    std::unique_ptr<ThreadPool> decode_owned;
    std::unique_ptr<ThreadPool> fetch_owned;
    SpareBuffers spares;
    ProcessState* parent = nullptr;  // the states left behind by forks
};

std::atomic<ProcessState*> current{nullptr};
std::atomic<std::uint64_t> generation{0};

// Reads in flight, and whether a fork is waiting for them to end.
std::atomic<int> active_reads{0};
std::atomic<bool> forking{false};
thread_local int scope_depth = 0;

void nap() { std::this_thread::sleep_for(std::chrono::microseconds(50)); }

void before_fork() noexcept {
    forking.store(true);
    // A fork from inside a read (none of ours does that) waits for the others.
    const int own = scope_depth > 0 ? 1 : 0;
    while (active_reads.load() > own) nap();
}

void after_fork_in_parent() noexcept { forking.store(false); }

void after_fork_in_child() noexcept {
    ProcessState* left = current.exchange(nullptr);
    if (left != nullptr) {
        // Chained from the child's state-to-be, so it stays reachable.
        static std::atomic<ProcessState*> left_behind{nullptr};
        left->parent = left_behind.exchange(left);
    }
    active_reads.store(scope_depth > 0 ? 1 : 0);
    generation.fetch_add(1);
    forking.store(false);
}

void watch_forks() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

// The process's own state, made on first use. Exit destroys it, which drains
// and joins its pools.
struct Owner {
    ~Owner() { delete current.exchange(nullptr); }
} owner;

ProcessState& state() {
    if (ProcessState* s = current.load(std::memory_order_acquire)) return *s;
    watch_forks();
    auto fresh = std::make_unique<ProcessState>();
    ProcessState* expected = nullptr;
    if (current.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel))
        return *fresh.release();
    return *expected;
}

// The pool in slot, made with count on the first call and grown to count on
// later ones; if making it throws, no pool exists and the next call tries
// again.
ThreadPool& pool_in(ProcessState& s, std::atomic<ThreadPool*>& slot,
                    std::unique_ptr<ThreadPool>& owned, unsigned count) {
    ThreadPool* p = slot.load(std::memory_order_acquire);
    if (p == nullptr) {
        std::lock_guard lock(s.make);
        if (!owned) {
            owned = std::make_unique<ThreadPool>(count);
            slot.store(owned.get(), std::memory_order_release);
        }
        p = owned.get();
    }
    if (p->worker_count() < count) p->grow(count);
    return *p;
}

}  // namespace

ThreadPool& shared_pool(unsigned count) {
    ProcessState& s = state();
    return pool_in(s, s.decode, s.decode_owned, std::min(count, MAX_POOL_WORKERS));
}

ThreadPool& fetch_pool() {
    // The fetching threads outlive each read, so each keeps its connection to
    // the server (GDAL holds one per thread) open for the next read.
    ProcessState& s = state();
    return pool_in(s, s.fetch, s.fetch_owned, MAX_FETCHES);
}

SpareBuffers& spare_buffers() { return state().spares; }

std::uint64_t fork_generation() noexcept { return generation.load(std::memory_order_relaxed); }

ReadScope::ReadScope() noexcept {
    if (scope_depth++ > 0) return;
    watch_forks();
    for (;;) {
        active_reads.fetch_add(1);
        if (!forking.load()) return;
        // A fork is waiting for the reads in flight: stand aside until it is done.
        active_reads.fetch_sub(1);
        while (forking.load()) nap();
    }
}

ReadScope::~ReadScope() {
    if (--scope_depth > 0) return;
    active_reads.fetch_sub(1);
}

}  // namespace vorn
