// An Image as GIS programs see it: georeferencing, ground control points and
// metadata from the file's directory, and what GDAL keeps beside the file
// (statistics, histograms and metadata in the .aux.xml, overviews in the
// .ovr, a mask in the .msk). Nothing is read at open; the first getter that
// needs the directory or a companion file reads it once, and every later
// call, from any thread, hands out the same values until a setter changes
// them (setters, as GDAL's own, are not for concurrent use).
#pragma once

#include "compat/gdal_compat.hpp"
#include "gdal/frame_cache.hpp"
#include "gdal/gis_state.hpp"

#include <vorn/driver.hpp>

#include <mutex>
#include <string>

namespace vorn {

class GeoImage final : public Image {
public:
    // signed_bytes: Int8 samples shown as Byte, which GDAL before 3.7 marks
    // PIXELTYPE=SIGNEDBYTE.
    GeoImage(std::string path, bool signed_bytes);
    ~GeoImage() override;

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

    const GisState& gis() const;
    // The band's share of gis(); an empty one when the directory has fewer bands.
    const BandGis& band_gis(int number) const;
    bool signed_bytes() const { return signed_bytes_; }

    // GDAL's list of the file's siblings at open, or none (null).
    void set_siblings(CSLConstList siblings);

    // Compressed frames fetched ahead of the reads that will want them.
    FrameCache& frames() { return frames_; }

    // Each companion is looked for once, on first need (src/gdal/sidecars.cpp).
    void load_pam() const;
    void scan_overviews();
    void scan_mask();

private:
    void save_pam();
    void refresh_shown_metadata();

    std::string path_;
    bool signed_bytes_;
    CPLStringList image_structure_;
    mutable std::once_flag loaded_;
    mutable std::unique_ptr<GisState> gis_;
    mutable std::once_flag pam_loaded_;
    std::once_flag overviews_scanned_, mask_scanned_;
    CPLStringList shown_metadata_;  // the directory's items under the .aux.xml's; empty: none there
    FrameCache frames_;
    CPLStringList siblings_;
    bool have_siblings_ = false;
};

char** handed_out(const CPLStringList& list);
bool is_default_domain(const char* domain);

// The file's own items with those GDAL keeps beside it over them, as GTiff
// shows a read-only file's; empty when there are none beside it.
CPLStringList overlaid(const CPLStringList& own, CSLConstList beside);
// What a default-domain getter hands out.
inline char** shown(const CPLStringList& own, const CPLStringList& overlay) {
    return handed_out(overlay.empty() ? own : overlay);
}

// GDAL's list of domains with the given ones added (no duplicates).
char** with_domains(char** list, std::initializer_list<const char*> domains);

}  // namespace vorn
