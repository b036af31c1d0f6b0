// The writer's faces: vorn_write and vorn_pack in the C frame, the removal
// of staging files left by packs whose process is gone, and a pack that
// prints only what is about the output.
#include "support/cli_run.hpp"
#include "support/fixtures.hpp"
#include "spec/pixel_types.hpp"
#include "write/stale_staging.hpp"

#include <vorn.h>
#include <vorn/vorn.hpp>

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

namespace vorn::test {
namespace {

// The directory iterator gives no fixed order, so the names are sorted before tests compare them
// with literal lists. Dot files are included, which is how a leftover staging file would show up.
std::vector<std::string> listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// The temporary stream closes at the end of the statement, so the file and its modification time
// are on disk when this returns. An existing file is truncated.
void touch(const std::string& path, const char* text = "x") {
    std::ofstream(path) << text;
}

struct Written {
    int code;
    std::string error;
    std::vector<std::byte> blob;
};

// Runs vorn_write and turns its result into values the test owns: the error text is copied before
// any other library call, and the blob is copied and then released with vorn_free. On any code but
// VORN_OK the blob pointer is not touched and Written::blob stays empty.
Written c_write(const std::string& dst, const vorn_raster& raster, const vorn_description* d,
                const vorn_write_options* o) {
    void* blob = nullptr;
    size_t size = 0;
    const int code = vorn_write(dst.c_str(), &raster, d, o, &blob, &size);
    Written w{code, vorn_last_error() ? vorn_last_error() : "", {}};
    if (code == VORN_OK) {
        w.blob.assign(static_cast<std::byte*>(blob), static_cast<std::byte*>(blob) + size);
        vorn_free(blob);
    }
    return w;
}

// Borrows the samples of p, so the Pattern must outlive the raster. The three zero strides stand
// for tightly packed, band-separate samples, and the dtype must be one that find_pixel_type knows.
vorn_raster raster_of(const Pattern& p) {
    const PixelType* t = find_pixel_type(static_cast<int>(p.dtype));
    return {p.data.data(), p.width, p.height, p.band_count, t->bits_per_sample, t->sample_format,
            0, 0, 0};
}

TEST(CWrite, PixelInterleavedSamplesAreStoredBandSeparateWithTheirDescription) {
    TempDir dir;
    const Pattern p = make_pattern(GDT_UInt16, 70, 45, 3);
    // The same samples pixel-interleaved: (row, col, band).
    std::vector<std::uint16_t> interleaved(std::size_t{70} * 45 * 3);
    // Each sample goes to (row * 70 + col) * 3 + band: band 1 of row 1, column 2 lands at index 72
    // * 3 + 1 = 217.
    for (std::uint32_t b = 0; b < 3; ++b)
        for (std::uint32_t r = 0; r < 45; ++r)
            for (std::uint32_t c = 0; c < 70; ++c)
                std::memcpy(&interleaved[(std::size_t{r} * 70 + c) * 3 + b], p.sample(b, r, c), 2);
    vorn_raster raster = raster_of(p);
    raster.data = interleaved.data();
    // Strides count bytes, not samples: three bands of 2 bytes make a pixel of 6, a line of 420,
    // and the next band's sample lies 2 bytes on.
    raster.pixel_stride = 6;
    raster.line_stride = 6 * 70;
    raster.band_stride = 2;
    const double gt[6] = {500000, 30, 0, 4000000, 0, -30};
    // The names carry no length and no terminator, so there must be one entry per band; a null
    // entry leaves that band unnamed, checked below as an empty description. The metadata list
    // ends with its null entry instead.
    const char* names[] = {"red", nullptr, "blue"};
    const char* metadata[] = {"SENSOR=demo", "AREA_OR_POINT=Point", nullptr};
    const vorn_description d{"EPSG:32633", gt, "65535", names, metadata};
    vorn_write_options o{};
    o.tile_size = 32;
    o.profile = "fast";
    const std::string dst = dir.file("c.tif");
    const Written w = c_write(dst, raster, &d, &o);
    ASSERT_EQ(w.code, VORN_OK) << w.error;

    const auto header = parse_blob(w.blob);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->tile_width, 32);
    vorn_spec* spec = nullptr;
    ASSERT_EQ(vorn_spec_parse(w.blob.data(), w.blob.size(), &spec), VORN_OK);
    // Reading the whole 45 x 70 window as "b y x" gives the layout of the Pattern itself, so one
    // byte comparison covers the position of every sample in all three bands.
    std::vector<std::byte> back(p.data.size());
    EXPECT_EQ(vorn_read(dst.c_str(), spec, nullptr, 0, 0, 45, 0, 70, "b y x", 2, back.data(),
                        back.size()),
              VORN_OK);
    vorn_spec_destroy(spec);
    EXPECT_EQ(back, p.data);
    const auto gis = read_gis_metadata(dst.c_str());
    ASSERT_TRUE(gis) << gis.error();
    EXPECT_EQ(*gis->geotransform, (std::array<double, 6>{500000, 30, 0, 4000000, 0, -30}));
    EXPECT_NE(gis->crs_wkt.find("UTM zone 33N"), std::string::npos);
    EXPECT_EQ(gis->area_or_point, "Point");
    EXPECT_EQ(gis->bands[0].description, "red");
    EXPECT_EQ(gis->bands[1].description, "");
    EXPECT_EQ(gis->bands[2].nodata, 65535.0);
    // The exact listing also proves that no staging file outlives a successful write.
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"c.tif", "c.tif.vornspec"}));
}

// libtiff's complaint about tiles of other than multiples of 16 pixels is
// not the reader's: such files read as any other.
TEST(CWrite, TilesOfAnySizeOpenWithoutAWarning) {
    TempDir dir;
    const Pattern p = make_pattern(GDT_Byte, 230, 120, 1);
    vorn_write_options o{};
    // 100 is no multiple of 16, and 230 x 120 pixels need 3 x 2 tiles, with partly filled ones at
    // the right and bottom edges.
    o.tile_size = 100;
    const std::string dst = dir.file("t.tif");
    const Written w = c_write(dst, raster_of(p), nullptr, &o);
    ASSERT_EQ(w.code, VORN_OK) << w.error;
    const auto gis = read_gis_metadata(dst.c_str());
    ASSERT_TRUE(gis) << gis.error();
    // The streamed message is evaluated only when the expectation fails, so front() is never
    // called on an empty list.
    EXPECT_TRUE(gis->warnings.empty()) << gis->warnings.front();
}

// Each case spoils one thing in an otherwise good call, then looks for a fragment of the error
// that names the bad value. The empty folder at the end shows that refusal leaves neither a
// destination nor a staging file.
TEST(CWrite, RefusedArgumentsAreCodeOneAndWriteNothing) {
    TempDir dir;
    const Pattern p = make_pattern(GDT_Byte, 8, 8, 1);
    const vorn_raster good = raster_of(p);
    vorn_raster no_type = good;
    no_type.bits_per_sample = 24;
    vorn_raster no_bands = good;
    no_bands.band_count = 0;
    vorn_raster half_strides = good;
    // 8 is the true line length of this 8 pixel wide byte raster, yet it is refused because the
    // other two strides stay 0: strides are given all together or not at all.
    half_strides.line_stride = 8;
    vorn_write_options big_tiles{};
    big_tiles.tile_size = 70000;
    vorn_write_options profile{};
    profile.profile = "tiny";
    vorn_write_options levels{};
    levels.overviews = "1,2";
    vorn_write_options resampling{};
    resampling.overview_resampling = "SHARPEN";
    const vorn_description bad_crs{"not a crs", nullptr, nullptr, nullptr, nullptr};
    const vorn_description bad_nodata{nullptr, nullptr, "zero", nullptr, nullptr};
    const char* no_equals[] = {"KEY", nullptr};
    const vorn_description bad_item{nullptr, nullptr, nullptr, nullptr, no_equals};
    struct Case {
        const char* name;
        vorn_raster raster;
        const vorn_description* d;
        const vorn_write_options* o;
        const char* message;
    };
    const Case cases[] = {
        {"unknown sample type", no_type, nullptr, nullptr, "no stored type has 24 bits"},
        {"no bands", no_bands, nullptr, nullptr, "band count 0"},
        {"strides", half_strides, nullptr, nullptr, "strides must be all 0"},
        {"tile size", good, nullptr, &big_tiles, "tile size 70000"},
        {"profile", good, nullptr, &profile, "profile 'tiny'"},
        {"overview levels", good, nullptr, &levels, "overview levels '1,2'"},
        {"resampling", good, nullptr, &resampling, "SHARPEN"},
        {"crs", good, &bad_crs, nullptr, "crs 'not a crs'"},
        {"nodata", good, &bad_nodata, nullptr, "nodata 'zero'"},
        {"metadata", good, &bad_item, nullptr, "'KEY' is not KEY=VALUE"},
    };
    for (const Case& c : cases) {
        const Written w = c_write(dir.file("x.tif"), c.raster, c.d, c.o);
        EXPECT_EQ(w.code, VORN_ERR_INVALID_ARGUMENT) << c.name;
        EXPECT_NE(w.error.find(c.message), std::string::npos) << c.name << ": " << w.error;
    }
    void* blob = nullptr;
    size_t size = 0;
    // Null arguments are answered with an exact text that starts with the called function's name,
    // and the blob pointer is left null.
    EXPECT_EQ(vorn_write(nullptr, &good, nullptr, nullptr, &blob, &size), VORN_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(vorn_last_error(), "vorn_write: null argument");
    EXPECT_EQ(vorn_pack("a.tif", nullptr, nullptr, &blob, &size), VORN_ERR_INVALID_ARGUMENT);
    EXPECT_STREQ(vorn_last_error(), "vorn_pack: null argument");
    EXPECT_EQ(blob, nullptr);
    EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(CPack, PacksAnyGdalRasterAndNamesWhatFails) {
    TempDir dir;
    const Pattern p = make_pattern(GDT_Int16, 40, 30, 2);
    write_fixture(dir.file("src.tif"), p, 16, 16);
    void* blob = nullptr;
    size_t size = 0;
    vorn_write_options o{};
    o.tile_size = 8;
    ASSERT_EQ(vorn_pack(dir.file("src.tif").c_str(), dir.file("dst.tif").c_str(), &o, &blob, &size),
              VORN_OK)
        << vorn_last_error();
    // The span borrows the library's buffer, so parsing has to come before vorn_free.
    const auto header = parse_blob(std::span(static_cast<const std::byte*>(blob), size));
    vorn_free(blob);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->tile_width, 8);

    {  // a GeoTIFF that ends half-way through its tiles
        // Drivers must be registered before GetDriverByName can find GTiff.
        GDALAllRegister();
        const char* co[] = {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", nullptr};
        GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
            dir.file("whole.tif").c_str(), 64, 64, 1, GDT_Int16, const_cast<char**>(co));
        ds->GetRasterBand(1)->Fill(7);
        // Closing flushes the dataset; the bytes read next are complete only after that.
        GDALClose(ds);
        std::ifstream in(dir.file("whole.tif"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(dir.file("cut.tif"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    struct Case {
        std::string src, dst, message;
    };
    // All of these return VORN_ERR_WRITE, including the rows where the source is cut short or
    // absent, so only the message tells which file failed and why.
    const Case cases[] = {
        {dir.file("cut.tif"), dir.file("y.tif"), "of " + dir.file("cut.tif") + ": "},
        {dir.file("absent.tif"), dir.file("y.tif"),
         "could not open " + dir.file("absent.tif") + ": No such file or directory"},
        {dir.file("src.tif"), dir.file("src.tif"), "refusing to overwrite the source"},
        {dir.file("src.tif"), dir.file("missing/y.tif"),
         "could not create " + dir.file("missing/y.tif") + ": No such file or directory"},
        {dir.file("src.tif"), dir.path(), "the destination " + dir.path() + " is a directory, not a file"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vorn_pack(c.src.c_str(), c.dst.c_str(), nullptr, &blob, &size), VORN_ERR_WRITE);
        EXPECT_NE(std::string(vorn_last_error()).find(c.message), std::string::npos)
            << vorn_last_error();
    }
    // Neither y.tif nor a staging file remains from the failed packs, and src.tif is still there
    // after being named as its own destination.
    EXPECT_EQ(listing(dir.path()),
              (std::vector<std::string>{"cut.tif", "dst.tif", "dst.tif.vornspec", "src.tif", "whole.tif"}));
}

// A file size limit makes every write past it fail with EFBIG, as a full
// disk fails with ENOSPC, in this process alone.
class FileSizeLimit {
public:
    // Only the soft limit is lowered. The hard limit keeps its old value, because an unprivileged
    // process could not raise it again in the destructor. The signal is ignored before the limit
    // drops, so no write can meet the limit with the default action, which ends the process.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_limit);
        old_handler = signal(SIGXFSZ, SIG_IGN);  // the write fails instead of killing
        const struct rlimit lower{bytes, old_limit.rlim_max};
        setrlimit(RLIMIT_FSIZE, &lower);
    }
    // Undoes the constructor in reverse: the limit is lifted first, so the old handler never
    // returns while the low limit still holds.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_limit);
        signal(SIGXFSZ, old_handler);
    }

private:
    struct rlimit old_limit{};
    sighandler_t old_handler;
};

// Puts both entry points through the same failure and expects the same code and the same message,
// whichever of them did the writing.
TEST(CPack, AFailedWriteOfTheDestinationNamesItAndTheTileAndIsCodeSeven) {
    TempDir dir;
    // 256 x 256 UInt16 noise, one 128 KiB tile that compresses to about as much.
    std::vector<std::uint16_t> noise(256 * 256);
    // The fixed seed gives the same noise, and so the same tile, in every run.
    std::mt19937 random(7);
    for (auto& v : noise) v = static_cast<std::uint16_t>(random());
    const vorn_raster raster{noise.data(), 256, 256, 1, 16, 1, 0, 0, 0};
    vorn_write_options o{};
    o.no_checksums = 1;
    // The source for vorn_pack is written here, before any limit applies, since it needs far more
    // than 16 KiB.
    ASSERT_EQ(c_write(dir.file("src.tif"), raster, nullptr, &o).code, VORN_OK);

    struct Case {
        const char* name;
        std::string dst;
        std::function<int(const char* dst, void** blob, size_t* size)> pack;
    };
    const Case cases[] = {
        {"vorn_write", dir.file("written.tif"),
         [&](const char* dst, void** blob, size_t* size) {
             return vorn_write(dst, &raster, nullptr, &o, blob, size);
         }},
        {"vorn_pack", dir.file("packed.tif"),
         [&](const char* dst, void** blob, size_t* size) {
             return vorn_pack(dir.file("src.tif").c_str(), dst, &o, blob, size);
         }},
    };
    for (const Case& c : cases) {
        void* blob = nullptr;
        size_t size = 0;
        int code = 0;
        std::string message;
        {
            // The limit covers the whole process, so this scope holds just the call and the copy
            // of its error. The expectations run after the limit is restored, and a failure report
            // sent to a file is not cut off by it.
            const FileSizeLimit limit(16 * 1024);  // room for the directory, not the tile
            code = c.pack(c.dst.c_str(), &blob, &size);
            message = vorn_last_error() ? vorn_last_error() : "";
        }
        EXPECT_EQ(code, VORN_ERR_WRITE) << c.name;
        EXPECT_EQ(message, "could not write " + c.dst + ", tile 0: " + std::strerror(EFBIG)) << c.name;
    }
    // Only the source and its spec are left: a write that fails half-way removes what it had
    // staged.
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"src.tif", "src.tif.vornspec"}));
}

// ---------------------------------------------------------- staging sweep

TEST(StaleStaging, NamesOfStagingFilesAreRecognised) {
    struct Case {
        const char* name;
        const char* suffix;
        long pid;  // 0: not a staging name
    };
    // A staging name is a dot, the destination's name, the companion suffix, a dot, the pid and
    // ".tmp". The refused rows lack a pid, have a letter after it, give 0, lack the leading dot,
    // belong to b.tif, carry a suffix that was not asked for, or have a ten-digit number.
    const Case cases[] = {
        {".a.tif.123.tmp", "", 123},        {".a.tif.vornspec.9.tmp", ".vornspec", 9},
        {".a.tif.msk.ovr.77.tmp", ".msk.ovr", 77}, {".a.tif.stage.5.tmp", ".stage", 5},
        {".a.tif.tmp", "", 0},              {".a.tif.12x.tmp", "", 0},
        {".a.tif.0.tmp", "", 0},            {"a.tif.12.tmp", "", 0},
        {".b.tif.12.tmp", "", 0},           {".a.tif.vornspec.12.tmp", "", 0},
        {".a.tif.1234567890.tmp", "", 0},
    };
    for (const Case& c : cases) {
        long pid = 0;
        EXPECT_EQ(is_staging_name(c.name, "a.tif", c.suffix, pid), c.pid != 0) << c.name;
        // The pid is compared only for names that match; nothing is expected of it after a
        // refusal.
        if (c.pid != 0) {
            EXPECT_EQ(pid, c.pid) << c.name;
        }
    }
}

// Six files cover the choices of the sweep. Those of the ended process and the one older than the
// live process go; this process's own file, the live one's and another destination's stay.
TEST(StaleStaging, OnlyFilesOfProcessesThatAreGoneAreRemoved) {
    TempDir dir;
    const std::string dst = dir.file("d.tif");
    // A process that has ended: its pid names no process (or another one,
    // started after the file).
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    // Until it is waited for, an ended child remains as a zombie that still holds its pid, so it
    // would not count as gone.
    waitpid(gone, nullptr, 0);
    // The child sleeps in pause() until it is killed below. The _exit after it keeps a child that
    // wakes early from running on through the rest of the test.
    const pid_t live = fork();
    if (live == 0) {
        pause();
        _exit(0);
    }
    sleep(1);  // the live process starts before its files are written
    const std::string own = "." + std::string("d.tif.") + std::to_string(getpid()) + ".tmp";
    const std::string dead = ".d.tif.ovr." + std::to_string(gone) + ".tmp";
    const std::string dead_stage = ".d.tif.stage." + std::to_string(gone) + ".tmp";
    const std::string alive = ".d.tif." + std::to_string(live) + ".tmp";
    // The pid is that of the live process, but the file's time is set back by an hour below, so it
    // must come from an earlier holder of the same pid.
    const std::string reused = ".d.tif.vornspec." + std::to_string(live) + ".tmp";
    // The process is gone, but the file belongs to e.tif, and a sweep for d.tif must leave it
    // alone.
    const std::string other = ".e.tif." + std::to_string(gone) + ".tmp";
    for (const auto& name : {own, dead, dead_stage, alive, reused, other}) touch(dir.file(name));
    // Written an hour before the live process started: not its file.
    const struct utimbuf old{time(nullptr) - 3600, time(nullptr) - 3600};
    utime(dir.file(reused).c_str(), &old);

    // The three are dead, dead_stage and reused. The live child must still be running here, so it
    // is killed only afterwards.
    EXPECT_EQ(remove_stale_staging(dst, StagedPack::COMPANIONS), 3u);
    kill(live, SIGKILL);
    waitpid(live, nullptr, 0);
    std::vector<std::string> kept{own, alive, other};
    std::ranges::sort(kept);
    EXPECT_EQ(listing(dir.path()), kept);
}

// ------------------------------------------------------------------ output

TEST(PackOutput, AFourBandUInt16GeoTiffPacksWithoutAWord) {
    TempDir dir;
    GDALAllRegister();
    const std::string src = dir.file("four.tif");
    {
        GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
        const char* co[] = {"TILED=YES", "COMPRESS=DEFLATE", nullptr};
        GDALDataset* ds = gtiff->Create(src.c_str(), 2100, 1500, 4, GDT_UInt16, const_cast<char**>(co));
        ASSERT_NE(ds, nullptr);
        std::vector<std::uint16_t> row(2100);
        for (int b = 1; b <= 4; ++b)
            for (int y = 0; y < 1500; y += 1) {
                // Each band has its own slope, and the largest value, 2099 * 4 + 1499 = 9895, fits
                // in 16 bits, so nothing wraps.
                for (int x = 0; x < 2100; ++x) row[x] = static_cast<std::uint16_t>(x * b + y);
                ASSERT_EQ(ds->GetRasterBand(b)->RasterIO(GF_Write, 0, y, 2100, 1, row.data(), 2100, 1,
                                                         GDT_UInt16, 0, 0, nullptr),
                          CE_None);
            }
        // The command runs as a reader of this path, so the dataset has to be flushed and closed
        // first.
        GDALClose(ds);
    }
    const CliRun r = vorn_cli(dir, "pack -q --threads 4 " + src + " " + dir.file("four.vorn.tif"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Silence proves little if a step was skipped, so the overview file must exist too.
    EXPECT_TRUE(std::filesystem::exists(dir.file("four.vorn.tif.ovr")));  // the overviews were built
}

}  // namespace
}  // namespace vorn::test
