// Reading a BigTIFF's georeferencing back through GDAL's GTiff driver.
#include <vorn/vorn.hpp>

#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Source {
    const char* crs;  // null: none
    std::array<double, 6> geotransform;
    bool point;
    const char* name;
};

// A tiled BigTIFF written by GDAL's GTiff driver into /vsimem/.
std::string write_gtiff(const Source& s, bool bigtiff = true) {
    const std::string path = std::string("/vsimem/georef_reader_") + s.name + ".tif";
    GDALAllRegister();
    char** options = CSLSetNameValue(nullptr, "BIGTIFF", bigtiff ? "YES" : "NO");
    options = CSLSetNameValue(options, "TILED", "YES");
    GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
        path.c_str(), 32, 16, 2, GDT_UInt16, options);
    CSLDestroy(options);
    if (s.crs != nullptr) {
        OGRSpatialReference srs;
        srs.SetFromUserInput(s.crs);
        ds->SetSpatialRef(&srs);
        auto gt = s.geotransform;
        GDALSetGeoTransform(GDALDataset::ToHandle(ds), gt.data());
        ds->SetMetadataItem(GDALMD_AREA_OR_POINT, s.point ? GDALMD_AOP_POINT : GDALMD_AOP_AREA);
    }
    GDALClose(GDALDataset::ToHandle(ds));
    return path;
}

std::vector<std::byte> file_bytes(const std::string& path) {
    vsi_l_offset n = 0;
    const GByte* p = VSIGetMemFileBuffer(path.c_str(), &n, FALSE);
    return {reinterpret_cast<const std::byte*>(p), reinterpret_cast<const std::byte*>(p) + n};
}

void put_file(const std::string& path, const std::vector<std::byte>& bytes) {
    VSILFILE* f = VSIFOpenL(path.c_str(), "wb");
    VSIFWriteL(bytes.data(), 1, bytes.size(), f);
    VSIFCloseL(f);
}

}  // namespace

TEST(GeorefReader, ReadsWhatGtiffWrote) {
    const Source sources[] = {
        {"EPSG:32633", {500000, 10, 0, 4000000, 0, -10}, false, "utm"},
        {"EPSG:4326", {-10.5, 0.25, 0, 51.75, 0, -0.25}, true, "geographic_point"},
        {"ESRI:54009", {-1e6, 1000, 0, 2e6, 0, -1000}, false, "mollweide"},
    };
    for (const auto& s : sources) {
        const auto path = write_gtiff(s);
        auto r = vorn::read_georeference(path.c_str());
        VSIUnlink(path.c_str());
        ASSERT_TRUE(r) << s.name << ": " << r.error();
        OGRSpatialReference expected, read;
        expected.SetFromUserInput(s.crs);
        ASSERT_EQ(read.SetFromUserInput(r->crs.c_str()), OGRERR_NONE) << s.name;
        EXPECT_TRUE(read.IsSame(&expected)) << s.name << ": " << r->crs;
        ASSERT_TRUE(r->geotransform) << s.name;
        for (int i = 0; i < 6; ++i)
            EXPECT_DOUBLE_EQ((*r->geotransform)[i], s.geotransform[i]) << s.name << " " << i;
        EXPECT_EQ(r->pixel_is_point, s.point) << s.name;
    }
    char** left = VSIReadDir("/vsimem/");  // the in-memory views are gone
    for (int i = 0; left != nullptr && left[i] != nullptr; ++i)
        EXPECT_FALSE(std::string_view(left[i]).starts_with("vorn_georef_")) << left[i];
    CSLDestroy(left);
}

TEST(GeorefReader, FileWithoutGeoreferencingGivesNone) {
    const auto path = write_gtiff({nullptr, {}, false, "plain"});
    auto r = vorn::read_georeference(path.c_str());
    VSIUnlink(path.c_str());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->crs, "");
    EXPECT_FALSE(r->geotransform);
}

TEST(GeorefReader, RejectsFilesItCannotWalk) {
    const auto good = write_gtiff({"EPSG:4326", {0, 1, 0, 0, 0, -1}, false, "walk"});
    const auto bytes = file_bytes(good);
    VSIUnlink(good.c_str());
    std::uint64_t ifd = 0;
    std::memcpy(&ifd, bytes.data() + 8, 8);

    auto patch = [](std::vector<std::byte> b, std::size_t at, std::uint64_t value) {
        std::memcpy(b.data() + at, &value, 8);
        return b;
    };
    auto with = [&](std::size_t at, std::uint64_t value) { return patch(bytes, at, value); };
    const std::size_t first_entry = ifd + 8;
    const auto classic_path = write_gtiff({nullptr, {}, false, "classic"}, false);
    const auto classic = file_bytes(classic_path);
    VSIUnlink(classic_path.c_str());
    const struct {
        const char* name;
        std::vector<std::byte> bytes;
        const char* message;
    } cases[] = {
        {"classic TIFF", classic, "not a little-endian BigTIFF"},
        {"header only", {bytes.begin(), bytes.begin() + 16}, "directory out of range"},
        {"directory past the end", with(8, bytes.size() + 100), "directory out of range"},
        {"entry count beyond the file", with(ifd, 100000), "directory out of range"},
        {"entry count absurd", with(ifd, std::uint64_t{1} << 60), "directory out of range"},
        // The first entry's values could not be held in memory, or lie far away.
        {"value count absurd", with(first_entry + 4, std::uint64_t{1} << 62),
         "directory too large"},
        {"value offset absurd",
         patch(with(first_entry + 4, 100), first_entry + 12, std::uint64_t{1} << 40),
         "directory too large"},
    };
    for (const auto& c : cases) {
        const std::string path = "/vsimem/georef_reader_bad.tif";
        put_file(path, c.bytes);
        auto r = vorn::read_georeference(path.c_str());
        VSIUnlink(path.c_str());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.message) << c.name;
    }
    auto missing = vorn::read_georeference("/vsimem/no_such_file.tif");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot open /vsimem/no_such_file.tif");
}
