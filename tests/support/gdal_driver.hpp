// Helpers for driver tests: open a conforming file through the "VORN" driver
// and record the GDAL messages a call raises.
#pragma once

#include <vorn/driver.hpp>

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_priv.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace vorn::test {

inline std::string base64(std::span<const std::byte> bytes) {
    char* text = CPLBase64Encode(static_cast<int>(bytes.size()),
                                 reinterpret_cast<const GByte*>(bytes.data()));
    std::string out(text);
    CPLFree(text);
    return out;
}

struct GdalMessage {
    CPLErr type;
    CPLErrorNum number;
    std::string text;
};

// Collects what GDAL raises on this thread while alive (debug output too:
// CPL_DEBUG is switched on for the thread meanwhile).
class GdalMessages {
public:
    GdalMessages() {
        CPLSetThreadLocalConfigOption("CPL_DEBUG", "ON");
        CPLPushErrorHandlerEx(collect, this);
    }
    ~GdalMessages() {
        CPLPopErrorHandler();
        CPLSetThreadLocalConfigOption("CPL_DEBUG", nullptr);
    }
    GdalMessages(const GdalMessages&) = delete;
    GdalMessages& operator=(const GdalMessages&) = delete;

    std::vector<GdalMessage> failures() const { return of(CE_Failure); }
    std::vector<GdalMessage> warnings() const { return of(CE_Warning); }
    std::vector<GdalMessage> debug() const { return of(CE_Debug); }
    std::string last_failure() const {
        const auto f = failures();
        return f.empty() ? std::string() : f.back().text;
    }

private:
    static void CPL_STDCALL collect(CPLErr type, CPLErrorNum number, const char* text) {
        auto* self = static_cast<GdalMessages*>(CPLGetErrorHandlerUserData());
        self->all.push_back({type, number, text});
    }
    std::vector<GdalMessage> of(CPLErr type) const {
        std::vector<GdalMessage> out;
        for (const auto& m : all)
            if (m.type == type) out.push_back(m);
        return out;
    }
    std::vector<GdalMessage> all;
};

// GDALOpenEx through the driver alone, with the given open options ("NAME=VALUE").
inline GDALDatasetUniquePtr open_through_vorn(const std::string& path,
                                              const std::vector<std::string>& options = {},
                                              unsigned flags = GDAL_OF_RASTER | GDAL_OF_READONLY) {
    GDALRegister_VORN();
    std::vector<const char*> oo;
    for (const auto& o : options) oo.push_back(o.c_str());
    oo.push_back(nullptr);
    const char* const drivers[] = {"VORN", nullptr};
    return GDALDatasetUniquePtr(
        GDALDataset::Open(path.c_str(), flags, drivers, oo.data(), nullptr));
}

// The same with the blob as "VORN_HEADER" before any further options.
inline GDALDatasetUniquePtr open_vorn(const std::string& path, std::span<const std::byte> blob,
                                      std::vector<std::string> options = {},
                                      unsigned flags = GDAL_OF_RASTER | GDAL_OF_READONLY) {
    options.insert(options.begin(), std::string("VORN_HEADER=") + base64(blob));
    return open_through_vorn(path, options, flags);
}

}  // namespace vorn::test
