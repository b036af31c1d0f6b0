// A conforming file's first directory as GDAL's GTiff driver reads it. GDAL
// refuses to open a TIFF whose codec it lacks, so GTiff is shown a compact
// in-memory copy of the header, the directory and the values it points to,
// with the compression set to none; no tile byte is read.
#pragma once

#include "geo/gdal_handles.hpp"
#include "platform/error.hpp"
#include "platform/gdal_errors.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace vorn::geo {

class DirectoryView {
public:
    // Fails when the file is no little-endian BigTIFF or its image tags
    // cannot be read; other unreadable tags are left out with a warning.
    static std::expected<std::unique_ptr<DirectoryView>, Error> open(const char* path);

    ~DirectoryView();
    DirectoryView(const DirectoryView&) = delete;
    DirectoryView& operator=(const DirectoryView&) = delete;

    GDALDataset& dataset() { return *dataset_; }

    // While the guard lives on this thread, GDAL's messages (GTiff reads
    // some tags only when asked) go to warnings() instead of the caller's
    // handler.
    GdalErrorGuard<KeepMessages> listen() { return GdalErrorGuard<KeepMessages>(keeper_); }

    // Tags left out and GTiff's complaints about the rest, one line each.
    const std::vector<std::string>& warnings() const { return warnings_; }

private:
    DirectoryView() = default;

    std::vector<std::byte> bytes_;
    std::string name_;
    DatasetPtr dataset_;
    std::vector<std::string> warnings_;
    KeepMessages keeper_{&warnings_};
};

}  // namespace vorn::geo
