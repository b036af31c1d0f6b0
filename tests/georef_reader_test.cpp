// Reading a BigTIFF's georeferencing back through GDAL's GTiff driver.
#include <vorn/vorn.hpp>

#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// One raster to write. A null crs makes write_gtiff skip the geotransform and the point flag too,
// so those two fields count only beside a crs. The name becomes part of the /vsimem/ path.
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
    // CSLSetNameValue may move the list as it grows, so its result has to be kept each time. The
    // list stays ours after Create and is destroyed here.
    char** options = CSLSetNameValue(nullptr, "BIGTIFF", bigtiff ? "YES" : "NO");
    options = CSLSetNameValue(options, "TILED", "YES");
    GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
        path.c_str(), 32, 16, 2, GDT_UInt16, options);
    CSLDestroy(options);
    if (s.crs != nullptr) {
        OGRSpatialReference srs;
        srs.SetFromUserInput(s.crs);
        ds->SetSpatialRef(&srs);
        // s is const, so a copy supplies the plain mutable array handed to the C function.
        auto gt = s.geotransform;
        GDALSetGeoTransform(GDALDataset::ToHandle(ds), gt.data());
        ds->SetMetadataItem(GDALMD_AREA_OR_POINT, s.point ? GDALMD_AOP_POINT : GDALMD_AOP_AREA);
    }
    // Closing writes out what GTiff still holds back, the directory included. Before this the file
    // in /vsimem/ is not complete enough to read or patch.
    GDALClose(GDALDataset::ToHandle(ds));
    return path;
}

// FALSE leaves the buffer owned by /vsimem/, so the bytes are copied into the vector. Callers can
// therefore unlink the file and go on using the result.
std::vector<std::byte> file_bytes(const std::string& path) {
    vsi_l_offset n = 0;
    const GByte* p = VSIGetMemFileBuffer(path.c_str(), &n, FALSE);
    return {reinterpret_cast<const std::byte*>(p), reinterpret_cast<const std::byte*>(p) + n};
}

// Mode "wb" truncates, so a path can be reused for one case after another without bytes of the
// previous one remaining.
void put_file(const std::string& path, const std::vector<std::byte>& bytes) {
    VSILFILE* f = VSIFOpenL(path.c_str(), "wb");
    VSIFWriteL(bytes.data(), 1, bytes.size(), f);
    VSIFCloseL(f);
}

}  // namespace

TEST(GeorefReader, ReadsWhatGtiffWrote) {
    // The point case guards against a half-pixel shift: GTiff by default stores the tie point of
    // such a raster at the pixel's centre, here (-10.5 + 0.125, 51.75 - 0.125) = (-10.375,
    // 51.625), while the geotransform expected back still names the corner (-10.5, 51.75).
    const Source sources[] = {
        {"EPSG:32633", {500000, 10, 0, 4000000, 0, -10}, false, "utm"},
        {"EPSG:4326", {-10.5, 0.25, 0, 51.75, 0, -0.25}, true, "geographic_point"},
        {"ESRI:54009", {-1e6, 1000, 0, 2e6, 0, -1000}, false, "mollweide"},
    };
    for (const auto& s : sources) {
        const auto path = write_gtiff(s);
        auto r = vorn::read_georeference(path.c_str());
        // Unlinked before the assertions, since a failing ASSERT returns from the test and would
        // leave the file in the shared /vsimem/.
        VSIUnlink(path.c_str());
        ASSERT_TRUE(r) << s.name << ": " << r.error();
        OGRSpatialReference expected, read;
        // Both definitions go through the same call and are compared with IsSame, so the reader
        // may spell the CRS differently from the source as long as it means the same.
        expected.SetFromUserInput(s.crs);
        ASSERT_EQ(read.SetFromUserInput(r->crs.c_str()), OGRERR_NONE) << s.name;
        EXPECT_TRUE(read.IsSame(&expected)) << s.name << ": " << r->crs;
        ASSERT_TRUE(r->geotransform) << s.name;
        for (int i = 0; i < 6; ++i)
            EXPECT_DOUBLE_EQ((*r->geotransform)[i], s.geotransform[i]) << s.name << " " << i;
        EXPECT_EQ(r->pixel_is_point, s.point) << s.name;
    }
    // VSIReadDir gives names relative to the directory, hence the prefix without /vsimem/. The
    // list may be null, which the loop checks and CSLDestroy accepts.
    char** left = VSIReadDir("/vsimem/");  // the in-memory views are gone
    for (int i = 0; left != nullptr && left[i] != nullptr; ++i)
        EXPECT_FALSE(std::string_view(left[i]).starts_with("vorn_georef_")) << left[i];
    CSLDestroy(left);
}

// With a null crs no geotransform is written either. The read must still succeed and report the
// geotransform as absent, not as a default one.
TEST(GeorefReader, FileWithoutGeoreferencingGivesNone) {
    const auto path = write_gtiff({nullptr, {}, false, "plain"});
    auto r = vorn::read_georeference(path.c_str());
    VSIUnlink(path.c_str());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->crs, "");
    EXPECT_FALSE(r->geotransform);
}

// Each damaged case changes a valid file in one or two fields, so the expected message can be tied
// to that field. BigTIFF keeps the offset of its first directory at byte 8 of a 16-byte header. A
// directory is an 8-byte entry count followed by 20-byte entries: tag (2), type (2), value count
// (8), value or offset (8).
TEST(GeorefReader, RejectsFilesItCannotWalk) {
    const auto good = write_gtiff({"EPSG:4326", {0, 1, 0, 0, 0, -1}, false, "walk"});
    const auto bytes = file_bytes(good);
    VSIUnlink(good.c_str());
    std::uint64_t ifd = 0;
    std::memcpy(&ifd, bytes.data() + 8, 8);

    // Takes the bytes by value, so the original stays intact for the next case and calls can be
    // nested to change two fields. It overwrites 8 bytes, so at + 8 must lie within the vector.
    auto patch = [](std::vector<std::byte> b, std::size_t at, std::uint64_t value) {
        std::memcpy(b.data() + at, &value, 8);
        return b;
    };
    auto with = [&](std::size_t at, std::uint64_t value) { return patch(bytes, at, value); };
    // Skips the 8-byte entry count. Within the entry, + 4 is then the value count and + 12 the
    // value or its offset.
    const std::size_t first_entry = ifd + 8;
    const auto classic_path = write_gtiff({nullptr, {}, false, "classic"}, false);
    const auto classic = file_bytes(classic_path);
    VSIUnlink(classic_path.c_str());
    // 100000 entries of 20 bytes need 2,000,000 bytes, more than the file has. For 2^60 entries
    // the product no longer fits 64 bits and would wrap to 2^62, so a bounds check has to hold up
    // against overflow. In the last case the count is raised to 100 first: values of up to 8 bytes
    // sit in the entry itself, and only a longer array makes the field at + 12 an offset.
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
         "directory out of range"},
    };
    for (const auto& c : cases) {
        const std::string path = "/vsimem/georef_reader_bad.tif";
        put_file(path, c.bytes);
        auto r = vorn::read_georeference(path.c_str());
        VSIUnlink(path.c_str());
        ASSERT_FALSE(r) << c.name;
        // The whole message is compared, path included, so rewording an error in the reader means
        // changing this table.
        EXPECT_EQ(r.error(), c.message + std::string(" (in ") + path + ")") << c.name;
    }
    // A file that cannot be opened has its own message form, with the path inside the sentence and
    // the system's reason after it.
    auto missing = vorn::read_georeference("/vsimem/no_such_file.tif");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot open /vsimem/no_such_file.tif: No such file or directory");
}

namespace {

// A tiled BigTIFF with every GIS property GTiff keeps, written by GTiff.
std::string write_described_gtiff(const std::string& path) {
    GDALAllRegister();
    char** options = CSLSetNameValue(nullptr, "BIGTIFF", "YES");
    options = CSLSetNameValue(options, "TILED", "YES");
    GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
        path.c_str(), 32, 16, 2, GDT_Float32, options);
    CSLDestroy(options);
    OGRSpatialReference srs;
    srs.SetFromUserInput("EPSG:4326");
    GDAL_GCP gcps[2];
    // GDALInitGCPs allocates the strings of each point and GDALDeinitGCPs frees them. SetGCPs
    // takes its own copy, so they can be released before the dataset is closed.
    GDALInitGCPs(2, gcps);
    gcps[0].dfGCPPixel = 0.5, gcps[0].dfGCPLine = 1, gcps[0].dfGCPX = 10, gcps[0].dfGCPY = 50;
    gcps[1].dfGCPPixel = 31, gcps[1].dfGCPLine = 15, gcps[1].dfGCPX = 11, gcps[1].dfGCPY = 49;
    ds->SetGCPs(2, gcps, &srs);
    GDALDeinitGCPs(2, gcps);
    ds->SetMetadataItem("SENSOR", "demo");
    for (int i = 1; i <= 2; ++i) {
        GDALRasterBand* b = ds->GetRasterBand(i);
        b->SetNoDataValue(std::nan(""));  // one value for all bands in TIFF
        b->SetDescription(i == 1 ? "height" : "depth");
        // Scale and offset differ by band (0.5 and -1, then 1 and -2), as do description and ROLE,
        // so swapped bands would show up.
        b->SetScale(0.5 * i);
        b->SetOffset(-1.0 * i);
        b->SetUnitType("m");
        b->SetMetadataItem("ROLE", i == 1 ? "a" : "b");
    }
    GDALClose(GDALDataset::ToHandle(ds));
    return path;
}

// GetNoDataValue returns a number even where none is set; only the flag tells the two apart.
std::optional<double> nodata_of(GDALRasterBand* b) {
    int has = 0;
    const double v = b->GetNoDataValue(&has);
    return has ? std::optional<double>(v) : std::nullopt;
}

// NaN never equals itself, so it needs its own branch; plain EXPECT_EQ would fail on the NaN these
// files carry. A failing ASSERT leaves only this helper, and the caller goes on.
void expect_same_nodata(const std::optional<double>& a, const std::optional<double>& b) {
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a && std::isnan(*a)) {
        EXPECT_TRUE(std::isnan(*b));
    } else if (a) {
        EXPECT_EQ(*a, *b);
    }
}

// The view's result equals GTiff's own reading of the whole file.
void expect_as_gtiff_reads(const vorn::GisMetadata& m, const std::string& path) {
    GDALDataset* ds = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(m.gcps.size(), static_cast<std::size_t>(ds->GetGCPCount()));
    for (std::size_t i = 0; i < m.gcps.size(); ++i) {
        EXPECT_EQ(m.gcps[i].pixel, ds->GetGCPs()[i].dfGCPPixel);
        EXPECT_EQ(m.gcps[i].y, ds->GetGCPs()[i].dfGCPY);
    }
    OGRSpatialReference gcp_srs;
    ASSERT_EQ(gcp_srs.importFromWkt(m.gcp_crs_wkt.c_str()), OGRERR_NONE);
    // A fresh OGRSpatialReference follows the authority's axis order, latitude first for
    // EPSG:4326, while GTiff hands out its CRS in longitude, latitude order. IsSame takes the
    // mapping into account, so both sides need the same one.
    gcp_srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    EXPECT_TRUE(gcp_srs.IsSame(ds->GetGCPSpatialRef())) << m.gcp_crs_wkt;
    EXPECT_STREQ(CSLFetchNameValue(ds->GetMetadata(), "SENSOR"), "demo");
    ASSERT_EQ(m.bands.size(), 2u);
    for (int i = 1; i <= 2; ++i) {
        // GDAL numbers bands from 1, the vector from 0.
        const vorn::BandMetadata& got = m.bands[i - 1];
        GDALRasterBand* b = ds->GetRasterBand(i);
        expect_same_nodata(got.nodata, nodata_of(b));
        EXPECT_EQ(got.description, b->GetDescription());
        EXPECT_EQ(got.scale, b->GetScale());
        EXPECT_EQ(got.offset, b->GetOffset());
        EXPECT_EQ(got.unit, b->GetUnitType());
        EXPECT_EQ(got.color_interpretation, b->GetColorInterpretation());
        // ROLE is the only item set on each band. Description, scale, offset and unit must come
        // back in their own fields and not as extra metadata items.
        ASSERT_EQ(got.metadata.size(), 1u);
        EXPECT_EQ(got.metadata[0].second, b->GetMetadataItem("ROLE"));
    }
    GDALClose(GDALDataset::ToHandle(ds));
}

}  // namespace

// The file is placed by control points alone, so the geotransform is absent and the CRS is
// expected with the points, in gcp_crs_wkt, not in crs_wkt.
TEST(GisMetadata, ReadsEverythingGtiffReads) {
    const auto path = write_described_gtiff("/vsimem/gis_metadata_all.tif");
    auto m = vorn::read_gis_metadata(path.c_str());
    ASSERT_TRUE(m) << m.error();
    EXPECT_TRUE(m->warnings.empty());
    EXPECT_FALSE(m->geotransform);
    EXPECT_EQ(m->crs_wkt, "");
    expect_as_gtiff_reads(*m, path);
    VSIUnlink(path.c_str());
}

TEST(GisMetadata, DamagedMetadataTagIsLeftOutWithAWarning) {
    const auto good = write_described_gtiff("/vsimem/gis_metadata_damaged.tif");
    auto bytes = file_bytes(good);
    VSIUnlink(good.c_str());
    std::uint64_t ifd = 0, count = 0;
    std::memcpy(&ifd, bytes.data() + 8, 8);
    std::memcpy(&count, bytes.data() + ifd, 8);
    // Zero can stand for "not found", because every entry lies beyond the header and the
    // directory's count.
    std::size_t entry = 0;  // GDAL_METADATA, an XML text tag
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint16_t tag = 0;
        std::memcpy(&tag, bytes.data() + ifd + 8 + 20 * i, 2);
        if (tag == 42112) entry = ifd + 8 + 20 * i;
    }
    ASSERT_NE(entry, 0u);
    // For a text tag the count is its length in bytes, closing NUL included. The XML is longer
    // than 8 bytes, so the field at + 12 holds its offset in the file.
    std::uint64_t xml_at = 0, xml_len = 0;
    std::memcpy(&xml_len, bytes.data() + entry + 4, 8);
    std::memcpy(&xml_at, bytes.data() + entry + 12, 8);

    auto patched = [&](std::size_t at, std::uint64_t value) {
        auto b = bytes;
        std::memcpy(b.data() + at, &value, 8);
        return b;
    };
    auto bad_xml = bytes;
    // The last byte is spared so that the text keeps its closing NUL and only its content is
    // broken.
    std::memset(bad_xml.data() + xml_at, '<', xml_len - 1);
    const struct {
        const char* name;
        std::vector<std::byte> bytes;
        const char* warning;  // a part of the one warning expected
    } cases[] = {
        {"count absurd", patched(entry + 4, std::uint64_t{1} << 62), "42112 left out"},
        {"offset beyond the file", patched(entry + 12, std::uint64_t{1} << 40), "42112 left out"},
        {"not XML", bad_xml, ""},
    };
    for (const auto& c : cases) {
        const std::string path = "/vsimem/gis_metadata_bad.tif";
        put_file(path, c.bytes);
        auto m = vorn::read_gis_metadata(path.c_str());
        VSIUnlink(path.c_str());
        ASSERT_TRUE(m) << c.name << ": " << m.error();
        ASSERT_FALSE(m->warnings.empty()) << c.name;
        EXPECT_NE(m->warnings[0].find(c.warning), std::string::npos) << c.name << ": " << m->warnings[0];
        // What the other tags hold is still read.
        EXPECT_EQ(m->gcps.size(), 2u) << c.name;
        ASSERT_EQ(m->bands.size(), 2u) << c.name;
        // Nodata has a tag of its own and survives, while the descriptions are stored in the
        // damaged XML and are lost with it. value_or(0) turns a missing nodata into a failed
        // check, since 0 is not NaN.
        EXPECT_TRUE(std::isnan(m->bands[1].nodata.value_or(0))) << c.name;
        EXPECT_EQ(m->bands[0].description, "") << c.name;
    }
}
