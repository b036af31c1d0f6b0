// Georeferencing survives packing: what GDAL's GTiff driver reads from a
// packed file's tags matches the source's CRS, geotransform and raster type.
#include "support/fixtures.hpp"

#include "geo/gdal_handles.hpp"

#include <vorn/vorn.hpp>

#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <string>

namespace {

using vorn::geo::DatasetPtr;

// One georeferencing case. The name only labels failures; the other three fields are what must
// come back from the packed file.
struct Source {
    const char* name;
    const char* crs;  // empty: none
    // GDAL order: x origin, x per column, x per row, y origin, y per column, y per row. For the
    // rotated case, column 1, row 1 lands at x = 500000 + 10 + 2 = 500012 and y = 4100000 + 3 - 10
    // = 4099993.
    std::array<double, 6> gt;
    bool point;
};

// An in-memory source with the pattern's samples and the given georeferencing.
DatasetPtr mem_source(const Source& s, const vorn::test::Pattern& p) {
    GDALAllRegister();
    DatasetPtr ds(GetGDALDriverManager()->GetDriverByName("MEM")->Create(
        "", static_cast<int>(p.width), static_cast<int>(p.height), p.band_count, p.dtype, nullptr));
    // The zero spacings mean tightly packed samples, band after band. The const_cast is needed
    // because RasterIO takes one non-const buffer for both directions; GF_Write only reads from
    // it.
    EXPECT_EQ(ds->RasterIO(GF_Write, 0, 0, static_cast<int>(p.width), static_cast<int>(p.height),
                           const_cast<std::byte*>(p.data.data()), static_cast<int>(p.width),
                           static_cast<int>(p.height), p.dtype, p.band_count, nullptr, 0, 0, 0,
                           nullptr),
              CE_None);
    // With an empty string no reference is set at all, so GetSpatialRef() on the source gives null
    // later.
    if (*s.crs != '\0') {
        OGRSpatialReference srs;
        EXPECT_EQ(srs.SetFromUserInput(s.crs), OGRERR_NONE) << s.name;
        ds->SetSpatialRef(&srs);
    }
    auto gt = s.gt;
    GDALSetGeoTransform(GDALDataset::ToHandle(ds.get()), gt.data());
    ds->SetMetadataItem(GDALMD_AREA_OR_POINT, s.point ? GDALMD_AOP_POINT : GDALMD_AOP_AREA);
    return ds;
}

// What GDAL's GTiff driver reads back from its own copy of the source.
DatasetPtr gtiff_copy(GDALDataset& source) {
    const char* path = "/vsimem/roundtrip_reference.tif";
    // Closing the new dataset flushes it to the file, which must happen before it is reopened
    // below.
    GDALClose(GDALCreateCopy(GDALGetDriverByName("GTiff"), path, GDALDataset::ToHandle(&source),
                             FALSE, nullptr, nullptr, nullptr));
    // Limits the open to the GTiff driver, so no other registered driver can claim the file and
    // supply the reference values.
    const char* const gtiff_only[] = {"GTiff", nullptr};
    DatasetPtr copy(GDALDataset::FromHandle(
        GDALOpenEx(path, GDAL_OF_RASTER | GDAL_OF_READONLY, gtiff_only, nullptr, nullptr)));
    // Unlinking here also frees the fixed name for the next source.
    VSIUnlink(path);  // GDAL keeps the open file alive
    return copy;
}

// The packed file's georeferencing against the source's and against what
// GDAL reads from a GeoTIFF it wrote itself (which names a CRS even when the
// source has none but declares PixelIsPoint).
void expect_same_georeference(const vorn::Georeference& read, GDALDataset& source,
                              const char* name) {
    auto reference = gtiff_copy(source);
    ASSERT_TRUE(reference) << name;
    // Stays empty when the packed file names no CRS, so it then fails to match any CRS found in
    // the loop below.
    OGRSpatialReference got;
    if (!read.crs.empty()) {
        // A failed ASSERT leaves only this helper; the calling test goes on to its next source.
        ASSERT_EQ(got.SetFromUserInput(read.crs.c_str()), OGRERR_NONE) << name;
    }
    // Axis mapping is a setting of the in-memory object rather than part of the CRS, so a
    // difference there must not count as a mismatch.
    const char* const same_crs[] = {"IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", nullptr};
    for (GDALDataset* ds : {&source, reference.get()}) {
        if (const OGRSpatialReference* expected = ds->GetSpatialRef()) {
            EXPECT_TRUE(got.IsSame(expected, same_crs)) << name << ": " << read.crs;
        }
    }
    EXPECT_EQ(read.crs.empty(), reference->GetSpatialRef() == nullptr) << name;

    std::array<double, 6> gt{};
    ASSERT_EQ(GDALGetGeoTransform(GDALDataset::ToHandle(&source), gt.data()), CE_None);
    ASSERT_TRUE(read.geotransform) << name;
    // The tolerance grows with the coefficient: about 5e-4 at 500000 but 1e-9 at 0. For the
    // geographic point case it is 1.15e-8 at the origin -10.5, far below half a pixel (0.125), so
    // an unbalanced half-pixel shift for PixelIsPoint would fail.
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR((*read.geotransform)[i], gt[i], 1e-9 * (1 + std::abs(gt[i])))
            << name << " coefficient " << i;
    // Not null here, because mem_source sets this item on every source.
    const char* aop = source.GetMetadataItem(GDALMD_AREA_OR_POINT);
    EXPECT_EQ(read.pixel_is_point, EQUAL(aop, GDALMD_AOP_POINT)) << name;
}

const Source SOURCES[] = {
    {"utm area", "EPSG:32633", {500000, 30, 0, 4100000, 0, -30}, false},
    {"geographic point", "EPSG:4326", {-10.5, 0.25, 0, 51.75, 0, -0.25}, true},
    {"geographic 3D", "EPSG:4979", {5, 0.1, 0, 45, 0, -0.1}, false},
    {"custom lcc from a PROJ string",
     "+proj=lcc +lat_1=49 +lat_2=44 +lat_0=46.5 +lon_0=3 +x_0=700000 +y_0=6600000 +ellps=GRS80 "
     "+units=m +no_defs",
     {700000, 25, 0, 6600000, 0, -25}, false},
    {"rotated point", "EPSG:32633", {500000, 10, 2, 4100000, 3, -10}, true},
    {"no CRS, point", "", {100, 2, 0, 200, 0, -2}, true},
};

}  // namespace

TEST(GeoTiffRoundTrip, PackedTagsReadBackAsTheSource) {
    vorn::test::TempDir dir;
    // 40 x 24 in tiles of 16 gives 3 x 2 tiles, with the last column and row only half filled.
    const auto pattern = vorn::test::make_pattern(GDT_Int16, 40, 24, 2);
    for (const Source& s : SOURCES) {
        auto source = mem_source(s, pattern);
        // The same path serves every source, so each conversion replaces the file of the one
        // before.
        const std::string path = dir.file("packed.tif");
        vorn::WriteOptions options;
        options.tile_width = options.tile_height = 16;
        auto blob = vorn::convert_dataset(GDALDataset::ToHandle(source.get()), path.c_str(),
                                          options);
        ASSERT_TRUE(blob) << s.name << ": " << blob.error();
        auto read = vorn::read_georeference(path.c_str());
        ASSERT_TRUE(read) << s.name << ": " << read.error();
        expect_same_georeference(*read, *source, s.name);
    }
}

TEST(GeoTiffRoundTrip, UnrecognisedCrsWritesNoFile) {
    vorn::test::TempDir dir;
    const auto pattern = vorn::test::make_pattern(GDT_Byte, 8, 8, 1);
    vorn::Georeference georef;
    georef.crs = "no such reference system";
    georef.geotransform = std::array<double, 6>{0, 1, 0, 0, 0, -1};
    const std::string path = dir.file("bad.tif");
    auto r = vorn::write_raster(path.c_str(), pattern.view(), {}, georef);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unrecognised CRS: no such reference system");
    // An error return is not enough: a bad CRS must not leave a partial file behind either.
    EXPECT_FALSE(std::filesystem::exists(path));
}
