// The one guard over GDAL's per-thread error-handler stack. While it lives,
// GDAL's messages raised on this thread go to its keeper instead of the
// thread's handler (a worker's is GDAL's default, which prints). GDAL still
// records the last error, readable through CPLGetLastErrorMsg.
#pragma once

#include <cpl_error.h>

#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

namespace vorn {

// Keeper: anything with `void keep(CPLErr, CPLErrorNum, const char*) noexcept`.
template <class Keeper>
class GdalErrorGuard {
public:
    explicit GdalErrorGuard(Keeper& keeper) noexcept { CPLPushErrorHandlerEx(&forward, &keeper); }
    // A keeper without state needs no instance.
    GdalErrorGuard() noexcept
        requires std::is_empty_v<Keeper>
    {
        CPLPushErrorHandlerEx(&forward, nullptr);
    }
    ~GdalErrorGuard() { CPLPopErrorHandler(); }
    GdalErrorGuard(const GdalErrorGuard&) = delete;
    GdalErrorGuard& operator=(const GdalErrorGuard&) = delete;

private:
    static void CPL_STDCALL forward(CPLErr level, CPLErrorNum number, const char* message) {
        if (message == nullptr) return;
        if constexpr (std::is_empty_v<Keeper>)
            Keeper{}.keep(level, number, message);
        else
            static_cast<Keeper*>(CPLGetErrorHandlerUserData())->keep(level, number, message);
    }
};

// Keeps nothing.
struct KeepNothing {
    void keep(CPLErr, CPLErrorNum, const char*) noexcept {}
};

// Keeps the last failure's text in place: no allocation, so a worker thread
// may use it on its decode path.
struct KeepLastFailure {
    char text[96] = {};
    void keep(CPLErr level, CPLErrorNum, const char* message) noexcept {
        if (level >= CE_Failure) std::snprintf(text, sizeof text, "%s", message);
    }
};

// Keeps every warning and failure, one line each; a line that cannot be
// stored for lack of memory is dropped.
struct KeepMessages {
    std::vector<std::string>* lines;
    void keep(CPLErr level, CPLErrorNum, const char* message) noexcept {
        if (level < CE_Warning) return;
        try {
            lines->emplace_back(message);
        } catch (...) {
        }
    }
};

}  // namespace vorn
