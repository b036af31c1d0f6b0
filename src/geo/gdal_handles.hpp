// Owners of the GDAL resources the georeferencing code opens.
#pragma once

#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>

#include <memory>
#include <string>

namespace vorn::geo {

struct DatasetCloser {
    void operator()(GDALDataset* ds) const { GDALClose(GDALDataset::ToHandle(ds)); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

struct OptionsDeleter {
    void operator()(char** list) const { CSLDestroy(list); }
};
using OptionsPtr = std::unique_ptr<char*, OptionsDeleter>;

// Removes a file from GDAL's in-memory file system when it goes out of scope.
class MemFileRemover {
public:
    explicit MemFileRemover(const std::string& name) : name(name) {}
    ~MemFileRemover() { VSIUnlink(name.c_str()); }
    MemFileRemover(const MemFileRemover&) = delete;
    MemFileRemover& operator=(const MemFileRemover&) = delete;

private:
    const std::string& name;
};

}  // namespace vorn::geo
