#include "write/decoding_noise.hpp"

#include <cpl_error.h>

#include <cstring>
#include <mutex>
#include <thread>

namespace vorn {

namespace {

// The handler in place before the first filter; the filters of packs running
// at once share one installation.
std::mutex lock;
int users = 0;
CPLErrorHandler previous = nullptr;

void CPL_STDCALL filter(CPLErr level, CPLErrorNum number, const char* message) {
    if (is_decoding_noise(message)) return;
    // Set once, before the filter is installed, and kept until it is removed.
    if (previous != nullptr) previous(level, number, message);
}

// The process-wide handler's user data, as a thread with no handler of its
// own sees it (the calling thread may have pushed one).
void* global_user_data() {
    void* data = nullptr;
    std::thread([&] { data = CPLGetErrorHandlerUserData(); }).join();
    return data;
}

}  // namespace

bool is_decoding_noise(const char* message) {
    return message != nullptr && std::strstr(message, "/vsimem/decompress_") != nullptr;
}

DecodingNoiseFilter::DecodingNoiseFilter() {
    const std::lock_guard held(lock);
    if (users++ > 0) return;
    // The user data stays the previous handler's, which it may read.
    void* data = global_user_data();
    previous = CPLSetErrorHandlerEx(filter, data);
}

DecodingNoiseFilter::~DecodingNoiseFilter() {
    const std::lock_guard held(lock);
    if (--users > 0) return;
    void* data = global_user_data();
    CPLSetErrorHandlerEx(previous, data);
}

}  // namespace vorn
