// The "VORN" driver: registration, identification and opening.
#include "compat/gdal_compat.hpp"
#include "platform/pool.hpp"
#include "support/blob_builder.hpp"
#include "support/fixtures.hpp"
#include "support/gdal_driver.hpp"

#include <vorn/driver.hpp>

#include <gtest/gtest.h>

#include <cpl_conv.h>
#include <gdal_priv.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using vorn::Image;
using vorn::test::GdalMessages;
using vorn::test::open_vorn;

// Covers what an open request turns into: a refusal with an exact error, or a dataset with the
// right bands, thread pool and file handle. SmallFile supplies a file with its blob, header_option
// turns a blob into option text, and OpenRequest calls the driver's Open directly, while other
// tests go through open_vorn. The driver registration and the thread pool are shared by the whole
// process, so tests must not assume either is new. This count reads Linux's /proc and includes the
// descriptor of the listing itself, so only differences between two counts mean anything.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// A small conforming file: 300 x 200, 3 bands of UInt16 in 64 x 64 tiles.
struct SmallFile {
    // Members are built in this order and destroyed in reverse: the folder must come first, since
    // the path lies in it and write_fixture needs path and pattern.
    vorn::test::TempDir dir;
    std::string path = dir.file("small.tif");
    vorn::test::Pattern pattern = vorn::test::make_pattern(GDT_UInt16, 300, 200, 3);
    std::vector<std::byte> blob = vorn::test::write_fixture(path, pattern, 64, 64);
};

// Image::Open on a request with the given open options.
struct OpenRequest {
    // Owns the strings that info points to, so it is declared first and outlives info.
    CPLStringList options;
    std::unique_ptr<GDALOpenInfo> info;

    OpenRequest(const std::string& path, std::vector<std::string> opts, int flags = GDAL_OF_RASTER) {
        for (const auto& o : opts) options.AddString(o.c_str());
        info = std::make_unique<GDALOpenInfo>(path.c_str(), flags);
        // Only the pointer is stored, so the list must not be changed or freed while the request
        // is in use.
        info->papszOpenOptions = options.List();
    }
    // Drops the borrowed pointer before the members go, leaving options as the one owner of the
    // list.
    ~OpenRequest() { info->papszOpenOptions = nullptr; }
    // Calls the driver directly, without GDAL's search through its drivers, so the messages seen
    // are those of this one attempt. The result is null when the request is refused.
    std::unique_ptr<GDALDataset> open() const { return std::unique_ptr<GDALDataset>(Image::Open(info.get())); }
};

// Open options are text, so the blob's bytes travel as base64.
std::string header_option(std::span<const std::byte> blob) {
    return std::string("VORN_HEADER=") + vorn::test::base64(blob);
}

TEST(DriverRegistration, RegistersOnceWithTheDescribedDriver) {
    // Registers twice through the C entry point and once through the C++ one; the count below must
    // still be 1.
    GDALRegister_VORN();
    GDALRegister_VORN();
    vorn::register_driver();
    auto* manager = GetGDALDriverManager();
    int count = 0;
    for (int i = 0; i < manager->GetDriverCount(); ++i)
        if (EQUAL(manager->GetDriver(i)->GetDescription(), "VORN")) ++count;
    EXPECT_EQ(count, 1);

    GDALDriver* driver = manager->GetDriverByName("VORN");
    ASSERT_NE(driver, nullptr);
    EXPECT_STREQ(driver->GetMetadataItem(GDAL_DMD_LONGNAME), "vorn fast read path");
    // A writing driver naming "tif" would become GDAL's guess for .tif
    // outputs; "vorn.tif" is no last extension GDAL guesses from.
    const CPLStringList extensions(
        CSLTokenizeString2(driver->GetMetadataItem(GDAL_DMD_EXTENSIONS), " ", 0));
    for (int i = 0; i < extensions.size(); ++i) {
        EXPECT_FALSE(EQUAL(extensions[i], "tif")) << extensions[i];
        EXPECT_FALSE(EQUAL(extensions[i], "tiff")) << extensions[i];
    }
    EXPECT_STREQ(driver->GetMetadataItem(GDAL_DCAP_RASTER), "YES");
    // Every option described, none required: opening by name needs neither.
    const auto described = [&](const char* item) {
        CPLXMLNode* list = CPLParseXMLString(driver->GetMetadataItem(item));
        std::vector<std::string> names;
        // Walks the root's direct children, one element for each option; a missing or unreadable
        // list gives no names and fails the comparisons below.
        for (const CPLXMLNode* o = list != nullptr ? list->psChild : nullptr; o != nullptr;
             o = o->psNext) {
            // Attributes and text are child nodes too in GDAL's XML tree, so anything but an
            // element is skipped.
            if (o->eType != CXT_Element) continue;
            names.emplace_back(CPLGetXMLValue(o, "name", ""));
            EXPECT_STRNE(CPLGetXMLValue(o, "description", ""), "") << names.back();
            // The default is null, not an empty string, so this passes only when the attribute is
            // absent altogether.
            EXPECT_EQ(CPLGetXMLValue(o, "required", nullptr), nullptr) << names.back();
        }
        // The tree is the caller's to free. The names were copied into strings, so they stay
        // valid.
        CPLDestroyXMLNode(list);
        return names;
    };
    // Vectors compare in order, so adding, renaming or moving an option in the driver's list means
    // changing this one.
    EXPECT_EQ(described(GDAL_DMD_OPENOPTIONLIST),
              (std::vector<std::string>{"VORN_HEADER", "NUM_THREADS"}));
    EXPECT_EQ(described(GDAL_DMD_CREATIONOPTIONLIST),
              (std::vector<std::string>{"BLOCKSIZE", "PROFILE", "CHECKSUMS", "NUM_THREADS", "OVERVIEWS",
                                        "OVERVIEW_RESAMPLING"}));
    // The item must be missing, not set to "NO".
    EXPECT_EQ(driver->GetMetadataItem(GDAL_DCAP_VIRTUALIO), nullptr);
    EXPECT_STREQ(driver->GetMetadataItem(GDAL_DCAP_CREATE), "YES");
    EXPECT_STREQ(driver->GetMetadataItem(GDAL_DCAP_CREATECOPY), "YES");
    EXPECT_EQ(driver->GetMetadataItem(GDAL_DMD_HELPTOPIC), nullptr);
    EXPECT_EQ(driver->pfnOpen, &Image::Open);
    EXPECT_EQ(driver->pfnIdentify, &Image::Identify);
    EXPECT_NE(driver->pfnCreate, nullptr);
    EXPECT_NE(driver->pfnCreateCopy, nullptr);
    EXPECT_STREQ(Image::OPEN_OPTION_HEADER, "VORN_HEADER");
    EXPECT_STREQ(Image::OPEN_OPTION_THREADS, "NUM_THREADS");
}

TEST(DriverIdentify, AnswersFromTheHeaderOptionAlone) {
    // The path does not exist, so no bytes of a file can sway the answer; only the options can.
    const OpenRequest without("/no/such/file.tif", {"NUM_THREADS=2"});
    EXPECT_EQ(Image::Identify(without.info.get()), -1);
    CPLErrorReset();
    EXPECT_EQ(without.open(), nullptr);
    EXPECT_EQ(CPLGetLastErrorType(), CE_None);  // not for this driver: no error left behind

    // The temporary request lives until the whole statement ends, so its info stays valid during
    // the call. An empty or undecodable value still claims the file: Identify looks for the
    // option, and Open reports what is wrong with its value.
    EXPECT_EQ(Image::Identify(OpenRequest("/no/such/file.tif", {"VORN_HEADER="}).info.get()), 1);
    EXPECT_EQ(Image::Identify(OpenRequest("/no/such/file.tif", {"VORN_HEADER=abc"}).info.get()), 1);
}

TEST(DriverOpen, RefusesBadRequestsWithTheirErrorsAndKeepsNothingOpen) {
    const SmallFile f;
    vorn::test::BlobFields short_fields;
    auto short_blob = vorn::test::make_blob(short_fields);
    // A well-formed blob cut to 25 bytes, which is less than its header needs.
    short_blob.resize(25);
    vorn::test::BlobFields magic_fields;
    // The other fields keep the builder's defaults, so the magic is what gets this blob refused.
    magic_fields.magic = 0x12345678u;
    const auto bad_magic = vorn::test::make_blob(magic_fields);

    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> options;
        int flags;
        const char* max_bands;  // GDAL_MAX_BAND_COUNT for the open, or null
        CPLErrorNum number;
        std::string message;
    };
    // The second row fixes the order of checks: its header cannot be decoded and it asks for
    // update, and the read-only error must win. The last row has a good blob, so its failure comes
    // from opening the file itself.
    const Case cases[] = {
        {"update", f.path, {header_option(f.blob)}, GDAL_OF_RASTER | GDAL_OF_UPDATE, nullptr,
         CPLE_NotSupported, "VORN is read-only"},
        {"update before decoding", f.path, {"VORN_HEADER=!!"}, GDAL_OF_RASTER | GDAL_OF_UPDATE,
         nullptr, CPLE_NotSupported, "VORN is read-only"},
        {"empty header", f.path, {"VORN_HEADER="}, GDAL_OF_RASTER, nullptr, CPLE_AppDefined,
         "Failed to base64-decode VORN_HEADER"},
        {"short blob", f.path, {header_option(short_blob)}, GDAL_OF_RASTER, nullptr,
         CPLE_AppDefined, "VORN blob invalid: blob shorter than header"},
        {"bad magic", f.path, {header_option(bad_magic)}, GDAL_OF_RASTER, nullptr,
         CPLE_AppDefined, "VORN blob invalid: bad magic"},
        {"band count", f.path, {header_option(f.blob)}, GDAL_OF_RASTER, "2", CPLE_AppDefined,
         "VORN: unreasonable band count 3"},
        {"missing file", f.dir.file("absent.tif"), {header_option(f.blob)}, GDAL_OF_RASTER,
         nullptr, CPLE_OpenFailed, "Cannot open file: " + f.dir.file("absent.tif") +
                                              ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OpenRequest request(c.path, c.options, c.flags);
        // Counted after the request is built, because GDALOpenInfo may hold a handle of its own;
        // what is left to measure is what Open leaves behind.
        const std::size_t fds = open_descriptors();
        CPLSetThreadLocalConfigOption("GDAL_MAX_BAND_COUNT", c.max_bands);
        GdalMessages messages;
        EXPECT_EQ(request.open(), nullptr);
        // Reset straight after the open, before any ASSERT can leave the test and let the limit
        // leak into later ones. A null value removes the setting.
        CPLSetThreadLocalConfigOption("GDAL_MAX_BAND_COUNT", nullptr);
        ASSERT_FALSE(messages.failures().empty());
        EXPECT_EQ(messages.failures().back().number, c.number);
        EXPECT_EQ(messages.last_failure(), c.message);
        // With the band limit set, GDAL may add an error of its own, so there only the last one is
        // fixed; elsewhere exactly one failure is allowed.
        if (c.max_bands == nullptr) {
            EXPECT_EQ(messages.failures().size(), 1u);
        }
        EXPECT_EQ(open_descriptors(), fds);
    }
}

// Samples of types this GDAL cannot name are refused with the release that
// can; where GDAL knows them the file opens with that type.
TEST(DriverOpen, TypesTooNewForThisGdalAreRefusedByName) {
    const vorn::test::TempDir dir;
    const std::string path = dir.file("Float16.tif");
    const auto blob =
        vorn::test::write_fixture(path, vorn::test::make_pattern(GDT_Float16, 40, 30, 1), 16, 16);
    GdalMessages messages;
    auto ds = open_vorn(path, blob);
    // The GDAL in use decides which half runs. Where it knows the type, the return keeps the
    // refusal checks below from being reached.
    if (vorn::compat::gdal_knows_type(GDT_Float16)) {
        ASSERT_NE(ds, nullptr);
        EXPECT_EQ(ds->GetRasterBand(1)->GetRasterDataType(), GDT_Float16);
        return;
    }
    EXPECT_EQ(ds, nullptr);
    ASSERT_FALSE(messages.failures().empty());
    EXPECT_EQ(messages.failures().back().number, CPLE_NotSupported);
    EXPECT_EQ(messages.last_failure(), std::string("VORN: Float16 samples need GDAL 3.11 or later (this is GDAL ") +
                                           GDALVersionInfo("RELEASE_NAME") + ")");
}

// Where GDAL lacks Int8, signed bytes open as GTiff shows them there: Byte
// bands marked PIXELTYPE=SIGNEDBYTE, holding the stored bytes.
TEST(DriverOpen, SignedBytesOpenAsGdalOfTheDayShowsThem) {
    const vorn::test::TempDir dir;
    const std::string path = dir.file("Int8.tif");
    const auto pattern = vorn::test::make_pattern(GDT_Int8, 40, 30, 1);
    const auto blob = vorn::test::write_fixture(path, pattern, 16, 16);
    auto ds = open_vorn(path, blob);
    ASSERT_NE(ds, nullptr);
    GDALRasterBand* band = ds->GetRasterBand(1);
    // Null when the item is not set, which is what a GDAL with Int8 must show.
    const char* pixel_type = band->GetMetadataItem("PIXELTYPE", "IMAGE_STRUCTURE");
    if (vorn::compat::gdal_knows_type(GDT_Int8)) {
        EXPECT_EQ(band->GetRasterDataType(), GDT_Int8);
        EXPECT_EQ(pixel_type, nullptr);
    } else {
        EXPECT_EQ(band->GetRasterDataType(), GDT_Byte);
        EXPECT_STREQ(pixel_type, "SIGNEDBYTE");
    }
    std::vector<std::byte> got(40 * 30);
    // Read in the band's own type, so nothing is converted and the stored bytes can be compared:
    // the byte 0xFF is -1 as Int8 and 255 as Byte, but the same in the buffer.
    ASSERT_EQ(band->RasterIO(GF_Read, 0, 0, 40, 30, got.data(), 40, 30, band->GetRasterDataType(),
                             0, 0, nullptr),
              CE_None);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), pattern.data.begin()));
}

TEST(DriverOpen, GivesTheFileItsGeometryBandsAndReader) {
    const vorn::test::TempDir dir;
    const std::string path = dir.file("big.tif");
    const auto blob = vorn::test::write_fixture(
        path, vorn::test::make_pattern(GDT_UInt16, 1000, 1000, 3), 256, 256);
    const OpenRequest request(path, {header_option(blob)});
    auto ds = request.open();
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ds->GetRasterXSize(), 1000);
    EXPECT_EQ(ds->GetRasterYSize(), 1000);
    ASSERT_EQ(ds->GetRasterCount(), 3);
    EXPECT_EQ(std::string(ds->GetDescription()), path);
    for (int i = 1; i <= 3; ++i) {
        GDALRasterBand* band = ds->GetRasterBand(i);
        EXPECT_EQ(band->GetBand(), i);
        EXPECT_EQ(band->GetRasterDataType(), GDT_UInt16);
        int bx = 0, by = 0;
        band->GetBlockSize(&bx, &by);
        // The block size is the full tile size, although 1000 is no multiple of 256 and the tiles
        // at the right and bottom edges reach past the raster.
        EXPECT_EQ(bx, 256);
        EXPECT_EQ(by, 256);
        EXPECT_EQ(band->GetDataset(), ds.get());
    }
    auto* image = dynamic_cast<Image*>(ds.get());
    ASSERT_NE(image, nullptr);
    EXPECT_NE(image->reader(), nullptr);
    EXPECT_NE(image->file(), nullptr);
    EXPECT_EQ(image->pool(), nullptr);
    // 1000 / 256 rounds up to 4 tiles each way, and each band has its own: 4 x 4 x 3 = 48.
    EXPECT_EQ(image->header().tile_count, 48u);
    vorn::compat::GeoTransform gt;
    EXPECT_EQ(vorn::compat::get_geotransform(*ds, gt), CE_Failure);  // no georeferencing of its own

    // An Image made without opening anything must still answer its accessors, with null pointers
    // and zero counts.
    const Image shell;
    EXPECT_EQ(shell.reader(), nullptr);
    EXPECT_EQ(shell.file(), nullptr);
    EXPECT_EQ(shell.pool(), nullptr);
    EXPECT_EQ(shell.header().band_count, 0);
    EXPECT_EQ(const_cast<Image&>(shell).GetRasterCount(), 0);
}

TEST(DriverOpen, ThreadCountOptionPicksTheSharedPoolOrNone) {
    const SmallFile f;
    vorn::ThreadPool* shared = &vorn::shared_pool(3);  // the one pool, grown by the options below
    // On a machine with one CPU, ALL_CPUS means one thread, and then no pool is expected.
    const bool many_cpus = CPLGetNumCPUs() >= 2;
    // A pool is expected from 2 threads up. Leading digits count, so "3x" gives 3 with a warning
    // and "abc" gives 0. Numbers too large for an int stop at its limit: the long positive one
    // becomes 2147483647 and is then clamped, the long negative one stays below 1 and gets no
    // pool. The option wins over GDAL_NUM_THREADS: "1" against "4" gives none, "2" against "1"
    // gives the pool.
    const struct {
        const char* value;  // null: option absent
        bool pooled;
        int clamped_from;  // 0: no clamp message
        const char* config = nullptr;  // GDAL_NUM_THREADS, the default as GTiff takes it
        bool warned = false;           // one warning naming a value that is not a count
    } cases[] = {
        {nullptr, false, 0}, {"0", false, 0},     {"-3", false, 0},
        {"1", false, 0},     {"abc", false, 0, nullptr, true},   {"2", true, 0},
        {"3x", true, 0, nullptr, true}, {nullptr, false, 0, "lots", true},
        {"4", true, 0},      {"ALL_CPUS", many_cpus, 0}, {"all_Cpus", many_cpus, 0},
        {"5000", true, 5000}, {"99999999999999999999", true, 2147483647},
        {"-99999999999999999999", false, 0},
        {nullptr, true, 0, "4"}, {nullptr, many_cpus, 0, "ALL_CPUS"},
        {nullptr, false, 0, "1"}, {"1", false, 0, "4"}, {"2", true, 0, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value ? c.value : "(absent)") + ", GDAL_NUM_THREADS=" +
                     (c.config ? c.config : "(unset)"));
        std::vector<std::string> options;
        if (c.value) options.push_back(std::string("NUM_THREADS=") + c.value);
        // Puts the previous setting back at the end of each round, so no row sees the
        // configuration of the one before.
        CPLConfigOptionSetter config("GDAL_NUM_THREADS", c.config, false);
        GdalMessages messages;
        auto ds = open_vorn(f.path, f.blob, options);
        ASSERT_NE(ds, nullptr);
        // Compares addresses: whatever count is asked for, the pool must be the one fetched at the
        // start, never a second one.
        EXPECT_EQ(static_cast<Image*>(ds.get())->pool(), c.pooled ? shared : nullptr);
        const auto warnings = messages.warnings();
        if (c.warned) {
            ASSERT_EQ(warnings.size(), 1u);
            // The warning names the setting the value came from, and the option is the source
            // whenever it is given.
            const std::string value = c.value ? c.value : c.config;
            EXPECT_EQ(warnings[0].text, std::string(c.value ? "VORN: NUM_THREADS=" : "VORN: GDAL_NUM_THREADS=") + value +
                                            " is neither a number of threads nor ALL_CPUS; read as " +
                                            std::to_string(std::atoi(value.c_str())));
        } else {
            EXPECT_TRUE(warnings.empty());
        }
        // The clamp is reported as a debug message, not a warning, so the warnings checked above
        // do not include it.
        std::vector<std::string> clamps;
        for (const auto& m : messages.debug())
            if (m.text.find("clamped") != std::string::npos) clamps.push_back(m.text);
        if (c.clamped_from == 0) {
            EXPECT_TRUE(clamps.empty());
        } else {
            // The count in the message is the one after reading: the row of twenty nines reports
            // 2147483647, not the text that was passed.
            ASSERT_EQ(clamps.size(), 1u);
            EXPECT_EQ(clamps[0], "VORN: NUM_THREADS=" + std::to_string(c.clamped_from) +
                                     " clamped to 1024");
        }
    }
}

TEST(DriverOpen, DatasetsShareOnePoolAndCloseTheirFiles) {
    const SmallFile f;
    // Taken after the fixture is written, so the differences below come from the datasets.
    const std::size_t fds = open_descriptors();
    auto a = open_vorn(f.path, f.blob, {"NUM_THREADS=4"});
    auto b = open_vorn(f.path, f.blob, {"NUM_THREADS=8"});
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const auto* pool = static_cast<Image*>(a.get())->pool();
    EXPECT_NE(pool, nullptr);
    EXPECT_EQ(static_cast<Image*>(b.get())->pool(), pool);
    // Each dataset holds one descriptor of its own, even on the same path, and the pool's threads
    // add none.
    EXPECT_EQ(open_descriptors(), fds + 2);
    a.reset();
    EXPECT_EQ(open_descriptors(), fds + 1);
    b.reset();
    EXPECT_EQ(open_descriptors(), fds);

    // Asks for fewer threads than before, after both datasets have gone, and must still get the
    // same pool.
    auto again = open_vorn(f.path, f.blob, {"NUM_THREADS=2"});
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(static_cast<Image*>(again.get())->pool(), pool);  // the pool outlives datasets
}

// A thread-safe open (GDAL 3.10 and later) keeps the driver's own dataset:
// it declares itself thread-safe, so GDAL wraps nothing around it, and
// threads read it at once.
TEST(DriverOpen, ThreadSafeOpenReturnsTheDriversOwnDataset) {
    if (!vorn::compat::HAS_THREAD_SAFE_OPEN) GTEST_SKIP() << "GDAL before 3.10";
    const SmallFile f;
    auto ds = open_vorn(f.path, f.blob, {}, GDAL_OF_RASTER | GDAL_OF_THREAD_SAFE);
    ASSERT_NE(ds, nullptr);
    // A wrapper made by GDAL would be of another class, so this cast would give null.
    EXPECT_NE(dynamic_cast<Image*>(ds.get()), nullptr);
    EXPECT_EQ(ds->GetDriver(), GetGDALDriverManager()->GetDriverByName("VORN"));

    // Buffers and result slots are all allocated before a thread starts, and each reader writes
    // only its own, so they need no lock. Results begin as CE_Failure, so a read that never took
    // place cannot pass.
    std::vector<std::vector<std::uint16_t>> got(4, std::vector<std::uint16_t>(300 * 200));
    std::vector<CPLErr> results(4, CE_Failure);
    std::vector<std::thread> readers;
    // The index is captured by value, since the loop goes on changing it while the threads run.
    // Readers 0 to 3 take bands 1, 2, 3 and 1, so two of them may be in the same band at once.
    for (int b = 0; b < 4; ++b)
        readers.emplace_back([&, b] {
            results[b] = ds->GetRasterBand(b % 3 + 1)->RasterIO(
                GF_Read, 0, 0, 300, 200, got[b].data(), 300, 200, GDT_UInt16, 0, 0, nullptr);
        });
    // Results and buffers may be looked at only after every reader has finished. Joining also has
    // to come before the thread objects are destroyed, or the program would be terminated.
    for (auto& t : readers) t.join();
    for (int b = 0; b < 4; ++b) {
        EXPECT_EQ(results[b], CE_None) << "reader " << b;
        // Compares one whole band, 300 x 200 samples of 2 bytes or 120000 bytes. The pattern
        // counts bands from 0, GDAL from 1.
        EXPECT_EQ(std::memcmp(got[b].data(), f.pattern.sample(b % 3, 0, 0), 300 * 200 * 2), 0)
            << "reader " << b;
    }
}

}  // namespace
