/*
 * Routes the global allocation operators through malloc and free, with a per-thread countdown in
 * front of each allocation. A test arms the countdown, runs the code under test, disarms it and
 * reads how many requests were refused. The throwing and nothrow forms share that countdown, and
 * other threads keep allocating normally.
 */
#include "alloc_failure/failing_new.hpp"

#include <cstdlib>
#include <new>

namespace {

// Plain thread-locals: readable from inside operator new without any
// initialisation of their own.
thread_local long skip_left = -1;  // -1: not armed
thread_local bool keep_refusing = false;
thread_local long refused = 0;

bool refuse() noexcept {
    if (skip_left < 0) return false;
    if (skip_left > 0) {
        --skip_left;
        return false;
    }
    ++refused;
    // A one-shot refusal disarms itself here, while a persistent one stays at 0 and refuses again.
    // With skip 2, calls one and two pass and the third fails.
    if (!keep_refusing) skip_left = -1;
    return true;
}

void* allocate(std::size_t size) noexcept {
    if (refuse()) return nullptr;
    // malloc(0) may return null, which allocate_or_throw would take for exhaustion.
    return std::malloc(size != 0 ? size : 1);
}

void* allocate_or_throw(std::size_t size) {
    void* p = allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace vorn::test {

void refuse_allocations(long skip, bool persistent) {
    refused = 0;
    keep_refusing = persistent;
    skip_left = skip;
}

void allow_allocations() { skip_left = -1; }

long refused_allocations() { return refused; }

}  // namespace vorn::test

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
