// The GDAL driver "VORN" as a C++ class, for programs that build or inspect
// its datasets themselves; GDAL's own programs reach it through the plug-in
// (GDALRegister_VORN) and need no header. Includes GDAL's C++ driver framework.
#pragma once

#include <vorn/engine.hpp>

#include <gdal_pam.h>
#include <gdal_priv.h>

#include <memory>
#include <mutex>
#include <optional>

namespace vorn {

// GDAL's persistent auxiliary metadata (.aux.xml) and its default overview
// and mask managers (.ovr, .msk) serve what the file itself does not hold.
class VORN_EXPORT Image : public GDALPamDataset {
public:
    static const char* const OPEN_OPTION_HEADER;
    static const char* const OPEN_OPTION_THREADS;

    Image();
    ~Image() override;

    static int Identify(GDALOpenInfo* info);
    static GDALDataset* Open(GDALOpenInfo* info);

    CPLErr IRasterIO(GDALRWFlag rw_flag, int x_off, int y_off, int x_size, int y_size,
                     void* data, int buf_x_size, int buf_y_size, GDALDataType buf_type,
                     int band_list_count, int* band_list, GSpacing pixel_space,
                     GSpacing line_space, GSpacing band_space,
                     GDALRasterIOExtraArg* extra) override;

    const Header& header() const { return header_; }
    VSIVirtualHandle* file() const { return file_.get(); }
    // The process's pool when the dataset decodes on two or more threads,
    // else null; asked anew on each read, so a fork child uses its own.
    ThreadPool* pool() const;
    FileReader* reader() const { return reader_ ? &*reader_ : nullptr; }
    // Decoding threads of each read ("NUM_THREADS"); below 2: inline.
    unsigned threads() const { return threads_; }

private:
    friend class Band;
    // A reduced-resolution read served by the best overview GDAL's default
    // manager knows (an .ovr beside the file), as GTiff serves one; false
    // when none suits and the read is the driver's own.
    bool read_overview(int x_off, int y_off, int x_size, int y_size, void* data, int buf_x_size,
                       int buf_y_size, GDALDataType buf_type, int band_list_count,
                       int* band_list, GSpacing pixel_space, GSpacing line_space,
                       GSpacing band_space, const GDALRasterIOExtraArg& extra, CPLErr& result);

    Header header_;
    std::shared_ptr<VSIVirtualHandle> file_;
    mutable std::optional<FileReader> reader_;
    unsigned threads_ = 0;  // decoding threads from "NUM_THREADS"; below 2: inline
    // The overview datasets are GDAL's (GTiff), whose reads are not for
    // several threads at once.
    std::mutex overview_lock_;
};

VORN_EXPORT void register_driver();

}  // namespace vorn

extern "C" VORN_EXPORT void GDALRegister_VORN();
