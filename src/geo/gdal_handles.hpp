// Owners of the GDAL resources the georeferencing code opens.
#pragma once

#include <cpl_vsi.h>
#include <gdal_priv.h>

#include <memory>
#include <string>

namespace vorn::geo {

struct DatasetCloser {
    void operator()(GDALDataset* ds) const { GDALClose(GDALDataset::ToHandle(ds)); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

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
