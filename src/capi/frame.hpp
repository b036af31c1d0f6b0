// The frame every C entry point runs in: the calling thread's last error,
// capture of GDAL failures raised during the call, and the mapping of
// exceptions to result codes. No exception leaves call().
#pragma once

#include "platform/bundled_gdal.hpp"
#include "platform/gdal_errors.hpp"

#include <vorn.h>

#include <cstddef>
#include <exception>
#include <new>
#include <span>
#include <string_view>

namespace vorn::capi {

void set_last_error(std::string_view message) noexcept;
void clear_last_error() noexcept;
bool last_error_empty() noexcept;
const char* last_error_text() noexcept;  // null when empty

// What the frame keeps of GDAL's messages during a call: each failure
// becomes the calling thread's last error; nothing is forwarded.
struct KeepInLastError {
    void keep(CPLErr level, CPLErrorNum, const char* message) noexcept {
        if (level >= CE_Failure) set_last_error(message);
    }
};

// Stores the message and returns the code, for one-line failure returns.
inline int fail(int code, std::string_view message) noexcept {
    set_last_error(message);
    return code;
}

// Runs body (returning a result code) inside the frame.
template <class Body>
int call(Body&& body) noexcept {
    clear_last_error();
    platform::prepare_bundled_gdal();
    const GdalErrorGuard<KeepInLastError> capture;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(VORN_ERR_OUT_OF_MEMORY, "allocation failed");
    } catch (const std::exception& e) {
        return fail(VORN_ERR_INTERNAL, e.what());
    } catch (...) {
        return fail(VORN_ERR_INTERNAL, "unknown exception");
    }
}

// A malloc'ed copy of bytes for a C caller, or null when malloc fails.
void* copy_out(std::span<const std::byte> bytes) noexcept;

}  // namespace vorn::capi
