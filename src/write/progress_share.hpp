// A share [from, to] of a caller's progress, for one step of a longer job.
#pragma once

#include <vorn/vorn.hpp>

#include <gdal.h>

namespace vorn {

class ProgressShare {
public:
    ProgressShare(const WriteOptions& options, double from, double to)
        : data_(options.progress == nullptr
                    ? nullptr
                    : GDALCreateScaledProgress(from, to, options.progress, options.progress_arg)) {}
    ~ProgressShare() { GDALDestroyScaledProgress(data_); }
    ProgressShare(const ProgressShare&) = delete;
    ProgressShare& operator=(const ProgressShare&) = delete;

    // Never null: GDAL 3.6's GTIFFBuildOverviews calls it unchecked.
    GDALProgressFunc func() const { return data_ == nullptr ? GDALDummyProgress : GDALScaledProgress; }
    void* data() const { return data_; }

    // The options with their progress narrowed to this share.
    WriteOptions applied_to(WriteOptions options) const {
        options.progress = func();
        options.progress_arg = data();
        return options;
    }

private:
    void* data_;
};

}  // namespace vorn
