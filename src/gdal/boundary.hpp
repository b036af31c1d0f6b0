// GDAL reaches the driver from its C entry points (GDALOpenEx, GDALRasterIO,
// GDALReadBlock, ...), so no C++ exception may leave a driver method: each
// one runs its body here, which turns an exception into one CPLError and the
// method's failure value.
#pragma once

#include <cpl_error.h>

#include <exception>
#include <mutex>
#include <new>

namespace vorn {

// `who` starts the message, as the method's other messages start.
template <class Result, class Body>
Result at_gdal_boundary(const char* who, Result failed, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "%s: out of memory", who);
    } catch (const std::exception& e) {
        CPLError(CE_Failure, CPLE_AppDefined, "%s: %s", who, e.what());
    } catch (...) {
        CPLError(CE_Failure, CPLE_AppDefined, "%s: unexpected failure", who);
    }
    return failed;
}

// std::call_once at the boundary: it throws only when the system cannot
// block a thread, and the getters that look for companions once reach
// GDAL's C entry points.
template <class Body>
void once(std::once_flag& flag, Body&& body) noexcept {
    at_gdal_boundary("VORN", 0, [&] {
        std::call_once(flag, body);
        return 0;
    });
}

}  // namespace vorn
