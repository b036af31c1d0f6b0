// The GDAL driver "VORN" as a C++ class, for programs that build or inspect
// its datasets themselves; GDAL's own programs reach it through the plug-in
// (GDALRegister_VORN) and need no header. Includes GDAL's C++ driver framework
// and the GDAL-release differences vorn was built with (<vorn/gdal_compat.hpp>).
#pragma once

#include <vorn/engine.hpp>
#include <vorn/gdal_compat.hpp>

#include <cpl_string.h>
#include <gdal_pam.h>
#include <gdal_priv.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vorn {

struct GisState;
struct BandGis;
class FrameCache;

// A packed file as GIS programs see it: pixels from the engine; the
// georeferencing, ground control points and metadata of the file's
// directory; and, through GDAL's persistent auxiliary metadata (.aux.xml)
// and its default overview and mask managers (.ovr, .msk), what GDAL keeps
// beside the file. Nothing is read at open; the first call that needs the
// directory or a companion file reads it once, and every later call, from
// any thread, hands out the same values until a setter changes them
// (setters, as GDAL's own, are not for concurrent use).
class VORN_EXPORT Image : public GDALPamDataset {
public:
    static const char* const OPEN_OPTION_HEADER;
    static const char* const OPEN_OPTION_THREADS;

    // A dataset of no file and no bands; Open makes the real ones.
    Image();
    ~Image() override;

    static int Identify(GDALOpenInfo* info);
    static GDALDataset* Open(GDALOpenInfo* info);

    CPLErr IRasterIO(GDALRWFlag rw_flag, int x_off, int y_off, int x_size, int y_size,
                     void* data, int buf_x_size, int buf_y_size, GDALDataType buf_type,
                     int band_list_count, int* band_list, GSpacing pixel_space,
                     GSpacing line_space, GSpacing band_space,
                     GDALRasterIOExtraArg* extra) override;

    CPLErr GetGeoTransform(compat::GeoTransformOut gt) VORN_GEOTRANSFORM_CONST override;
    const OGRSpatialReference* GetSpatialRef() const override;
    int GetGCPCount() override;
    const OGRSpatialReference* GetGCPSpatialRef() const override;
    const GDAL_GCP* GetGCPs() override;
    char** GetMetadataDomainList() override;
    char** GetMetadata(const char* domain = "") override;
    const char* GetMetadataItem(const char* name, const char* domain = "") override;
    CPLErr SetMetadata(char** metadata, const char* domain = "") override;
    CPLErr SetMetadataItem(const char* name, const char* value, const char* domain = "") override;
    // The file, its .vornspec, and the .ovr, .msk and .aux.xml that exist.
    char** GetFileList() override;
    // GDAL's default manager builds the .ovr (gdaladdo on a read-only file).
    CPLErr IBuildOverviews(const char* resampling, int count, const int* levels, int band_count,
                           const int* bands, GDALProgressFunc progress, void* progress_arg,
                           CSLConstList options) override;

    const Header& header() const { return header_; }
    VSIVirtualHandle* file() const { return file_.get(); }
    // The process's pool when the dataset decodes on two or more threads,
    // else null; asked anew on each read, so a fork child uses its own.
    ThreadPool* pool() const;
    FileReader* reader() const { return reader_ ? &*reader_ : nullptr; }
    // Decoding threads of each read ("NUM_THREADS"); below 2: inline.
    unsigned threads() const { return threads_; }
    // Compressed frames fetched over a network ahead of the reads that will want them.
    FrameCache& frames() { return *frames_; }

private:
    friend class Band;

    // The GIS metadata of the file's directory, read on first need.
    const GisState& gis() const;
    // The band's share of gis(); an empty one when the directory has fewer bands.
    const BandGis& band_gis(int number) const;
    void refresh_shown_metadata();

    // Each companion is looked for once, on first need.
    void load_pam() const;
    void save_pam();
    void scan_mask();

    // Overviews (src/gdal/overviews.cpp). Where a file behind a network
    // records its levels and the .ovr should be there (GDAL's sibling list,
    // or no list to ask), a band's count, else -1: the .ovr is then opened
    // only by the first call that needs its datasets (scan_overviews).
    int recorded_overview_count();
    // The count recorded_overview_count told a caller, or -1.
    int overview_count_told() const;
    void look_for_overviews();
    void scan_overviews();
    void check_against_record();
    // Whether the .ovr GDAL's manager opened may serve this file's reads.
    bool overviews_usable();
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
    std::string path_;
    // Int8 samples shown as Byte, which GDAL before 3.7 marks PIXELTYPE=SIGNEDBYTE.
    bool signed_bytes_ = false;
    CPLStringList image_structure_;
    mutable std::once_flag gis_loaded_;
    mutable std::unique_ptr<GisState> gis_;
    mutable std::once_flag pam_loaded_;
    std::once_flag overviews_looked_for_, overviews_scanned_, mask_scanned_;
    bool recorded_present_ = false;  // the record's levels stand until the .ovr is opened
    // Set once the .ovr has been opened: from then on GDAL's manager
    // counts, not the file's record.
    std::atomic<bool> overviews_open_{false};
    std::atomic<bool> overviews_refused_{false};  // an .ovr whose levels do not fit the file
    std::atomic<int> count_told_{-1};  // the count a caller was told from the record, if any
    CPLStringList shown_metadata_;  // the directory's items under the .aux.xml's; empty: none there
    std::unique_ptr<FrameCache> frames_;
    CPLStringList siblings_;  // GDAL's list of the file's siblings at open
    bool have_siblings_ = false;
    // The overview datasets are GDAL's (GTiff), whose reads are not for
    // several threads at once.
    std::mutex overview_lock_;
};

VORN_EXPORT void register_driver();

}  // namespace vorn

extern "C" VORN_EXPORT void GDALRegister_VORN();
