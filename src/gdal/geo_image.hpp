// An Image as GIS programs see it: georeferencing, ground control points and
// metadata from the file's directory. Nothing is read at open; the first
// getter reads the directory once, and every later call, from any thread,
// hands out the same unchanging values.
#pragma once

#include "compat/gdal_compat.hpp"
#include "gdal/gis_state.hpp"

#include <vorn/vorn.hpp>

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

    const GisState& gis() const;
    // The band's share of gis(); an empty one when the directory has fewer bands.
    const BandGis& band_gis(int number) const;
    bool signed_bytes() const { return signed_bytes_; }

private:
    std::string path_;
    bool signed_bytes_;
    CPLStringList image_structure_;
    mutable std::once_flag loaded_;
    mutable std::unique_ptr<GisState> gis_;
};

char** handed_out(const CPLStringList& list);
bool is_default_domain(const char* domain);

// GDAL's list of domains with the given ones added (no duplicates).
char** with_domains(char** list, std::initializer_list<const char*> domains);

}  // namespace vorn
