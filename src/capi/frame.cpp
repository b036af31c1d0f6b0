/*
 * Keeps one error string per thread and copies results into malloc'ed memory, which a C caller can
 * hand back through vorn_free because that calls free.
 */
#include "capi/frame.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

namespace vorn::capi {

namespace {

// One per thread; freed by the thread-exit destructor of thread_local.
thread_local std::string last_error;

}  // namespace

void set_last_error(std::string_view message) noexcept {
    try {
        last_error.assign(message);
    } catch (...) {
        last_error.clear();
    }
}

void clear_last_error() noexcept { last_error.clear(); }

bool last_error_empty() noexcept { return last_error.empty(); }

// The pointer refers to this thread's own string and stays good only until that string next
// changes.
const char* last_error_text() noexcept { return last_error.empty() ? nullptr : last_error.c_str(); }

void* copy_out(std::span<const std::byte> bytes) noexcept {
    // Asks for one byte when the input is empty, since malloc(0) may return null and callers take
    // null for a failed allocation.
    void* p = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (p != nullptr && !bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    return p;
}

}  // namespace vorn::capi

extern "C" {

const char* vorn_last_error(void) { return vorn::capi::last_error_text(); }

void vorn_clear_error(void) { vorn::capi::clear_last_error(); }

void vorn_free(void* p) { std::free(p); }

}
