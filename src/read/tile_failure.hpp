// Turning a tile job's failure into the caller's message, and keeping GDAL's
// own messages away from handlers that would print them.
#pragma once

#include <vorn/vorn.hpp>

#include <cpl_error.h>

namespace vorn {

// Raises one CE_Failure on the calling thread: prefix, then describe(failure).
void raise_failure(const TileFailure& failure, const char* prefix) noexcept;

// While alive, GDAL messages raised on this thread are kept instead of
// reaching the thread's handler (a worker's is GDAL's default, which prints).
// The last failure message is copied into a failure's detail on request.
class QuietGdalErrors {
public:
    QuietGdalErrors() noexcept;
    ~QuietGdalErrors();
    QuietGdalErrors(const QuietGdalErrors&) = delete;
    QuietGdalErrors& operator=(const QuietGdalErrors&) = delete;

    // Copies the last failure message (if any) into failure.detail.
    void fill_detail(TileFailure& failure) const noexcept;

private:
    static void CPL_STDCALL keep(CPLErr error_class, CPLErrorNum, const char* message);
    char last[96] = {};
};

}  // namespace vorn
