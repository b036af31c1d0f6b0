// Files that change under a reader, or were never what the caller said:
// truncated, rewritten or deleted after indexing, read with another file's
// blob, a directory for a path, a file the reader may not read. Every read
// path (window, stack, driver RasterIO, block) reports its error; a dataset
// opened before the change reads what its handle still sees.
#include "support/fixtures.hpp"
#include "support/gdal_driver.hpp"
#include "support/read_check.hpp"

#include <vorn.h>
#include <vorn/driver.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using vorn::test::Bytes;
using vorn::test::Pattern;

struct Subject {
    vorn::test::TempDir dir;
    std::string path = dir.file("subject.tif");
    std::string twin = dir.file("twin.tif");  // the same pixels, never damaged
    Pattern pattern = vorn::test::make_pattern(GDT_UInt16, 100, 70, 3);
    Bytes blob = vorn::test::write_fixture(path, pattern, 32, 16);
    Bytes twin_blob = vorn::test::write_fixture(twin, pattern, 32, 16);
    vorn::Header header = vorn::test::header_of(blob);
};

struct Result {
    int code;
    std::string message;
};

std::string last_error() {
    const char* m = vorn_last_error();
    return m != nullptr ? m : "";
}

std::size_t image_bytes(const vorn::Header& h) {
    return std::size_t{h.band_count} * h.bytes_per_sample * h.height * h.width;
}

// The whole image as the blob describes it, on the calling thread.
Result window_read(const std::string& path, std::span<const std::byte> blob) {
    const auto spec = vorn::test::spec_of(blob);
    const vorn::Header h = vorn::test::header_of(blob);
    Bytes dst(image_bytes(h));
    const int code = vorn_read(path.c_str(), spec.get(), nullptr, 0, 0, int(h.height), 0,
                               int(h.width), nullptr, 1, dst.data(), dst.size());
    return {code, last_error()};
}

// Image 1 is the undamaged twin, image 2 the file under test.
Result stack_read(const Subject& s, std::span<const std::byte> blob) {
    const auto twin = vorn::test::spec_of(s.twin_blob);
    const auto spec = vorn::test::spec_of(blob);
    const char* paths[] = {s.twin.c_str(), s.path.c_str()};
    const vorn_spec* specs[] = {twin.get(), spec.get()};
    Bytes dst(2 * 3 * 2 * 70 * 100);
    const int code = vorn_read_stack(paths, specs, 2, nullptr, 0, nullptr, 0, 0, 70, 0, 100,
                                     nullptr, 1, dst.data(), dst.size());
    return {code, last_error()};
}

// A whole-image RasterIO and a read of the last block through the driver;
// the GDAL failure message of each ("" when it succeeded).
struct DriverResult {
    bool opened;
    std::string open_failure, raster_io, block;
};

DriverResult driver_reads(const std::string& path, std::span<const std::byte> blob) {
    DriverResult r{};
    vorn::test::GdalMessages messages;
    auto ds = vorn::test::open_vorn(path, blob);
    r.opened = ds != nullptr;
    if (!ds) {
        r.open_failure = messages.last_failure();
        return r;
    }
    const vorn::Header& h = static_cast<vorn::Image&>(*ds).header();
    Bytes buffer(image_bytes(h));
    if (ds->RasterIO(GF_Read, 0, 0, int(h.width), int(h.height), buffer.data(), int(h.width),
                     int(h.height), h.dtype, h.band_count, nullptr, 0, 0, 0, nullptr) != CE_None)
        r.raster_io = messages.last_failure();
    Bytes block(h.tile_bytes);
    if (ds->GetRasterBand(h.band_count)
            ->ReadBlock(int(h.tiles_across - 1), int(h.tiles_down - 1), block.data()) != CE_None)
        r.block = messages.last_failure();
    return r;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.starts_with(prefix); }

struct Fault {
    const char* name;
    // Changes the subject and returns the blob the reads use.
    std::function<Bytes(Subject&)> apply;
    // The cause a read that reaches the tiles reports after "vorn: ", the
    // same on every face: a prefix of it.
    const char* cause;
    // The stack read's message when it fails before the tiles, else null.
    const char* stack_message = nullptr;
};

Bytes other_file_blob(Subject& s, const Pattern& other, std::uint16_t tw, std::uint16_t th) {
    return vorn::test::write_fixture(s.dir.file("other.tif"), other, tw, th);
}

TEST(FaultInjection, ChangedFilesAndForeignBlobsFailEveryReadPath) {
    const Fault faults[] = {
        {"truncated inside the last tile",
         [](Subject& s) {
             vorn::test::truncate_file(s.path, s.header.tile_offsets.back() + 10);
             return s.blob;
         },
         "short read at "},
        {"emptied",
         [](Subject& s) {
             vorn::test::truncate_file(s.path, 0);
             return s.blob;
         },
         "short read at "},
        {"rewritten with other tiles",
         [](Subject& s) {
             vorn::test::write_fixture(s.path, vorn::test::make_pattern(GDT_UInt16, 100, 70, 3, 9),
                                       16, 16);
             return s.blob;
         },
         ""},
        {"blob of a file of the same shape",
         [](Subject& s) {
             return other_file_blob(s, vorn::test::make_pattern(GDT_UInt16, 100, 70, 3, 2), 32, 16);
         },
         ""},
        {"blob of a file of another shape and type",
         [](Subject& s) {
             return other_file_blob(s, vorn::test::make_pattern(GDT_Float32, 100, 70, 3), 16, 16);
         },
         "", "image 2: tile size mismatch"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        Subject s;
        const Bytes blob = fault.apply(s);

        const std::string cause = fault.cause;
        const Result window = window_read(s.path, blob);
        EXPECT_EQ(window.code, VORN_ERR_READ);
        EXPECT_PRED2(starts_with, window.message, "vorn: " + cause);

        const Result stack = stack_read(s, blob);
        EXPECT_EQ(stack.code, VORN_ERR_READ);
        EXPECT_PRED2(starts_with, stack.message,
                     fault.stack_message ? fault.stack_message : "vorn: " + cause);

        const DriverResult driver = driver_reads(s.path, blob);
        ASSERT_TRUE(driver.opened) << driver.open_failure;
        EXPECT_PRED2(starts_with, driver.raster_io, "vorn: " + cause);
        EXPECT_PRED2(starts_with, driver.block, "vorn: " + cause);
    }
}

TEST(FaultInjection, DeletedAfterIndexingCannotBeOpened) {
    Subject s;
    std::filesystem::remove(s.path);

    const Result window = window_read(s.path, s.blob);
    EXPECT_EQ(window.code, VORN_ERR_READ);
    const std::string gone = s.path + ": No such file or directory";
    EXPECT_EQ(window.message, "could not open: " + gone);

    const Result stack = stack_read(s, s.blob);
    EXPECT_EQ(stack.code, VORN_ERR_READ);
    EXPECT_EQ(stack.message, "image 2: could not open: " + gone);

    const DriverResult driver = driver_reads(s.path, s.blob);
    EXPECT_FALSE(driver.opened);
    EXPECT_EQ(driver.open_failure, "Cannot open file: " + gone);

    void* blob = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(vorn_index_file(s.path.c_str(), &blob, &size), VORN_ERR_INDEX);
    EXPECT_EQ(last_error(), "could not open: " + gone);
    EXPECT_EQ(blob, nullptr);
}

// The dataset keeps its handle: deleting the name or renaming another file
// over it changes nothing for it, while the next window read sees the change.
TEST(FaultInjection, OpenDatasetKeepsReadingTheFileItOpened) {
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced by rename" : "deleted");
        Subject s;
        auto ds = vorn::test::open_vorn(s.path, s.blob);
        ASSERT_NE(ds, nullptr);
        if (replace) {
            const std::string other = s.dir.file("other.tif");
            vorn::test::write_fixture(other, vorn::test::make_pattern(GDT_UInt16, 100, 70, 3, 5),
                                      32, 16);
            std::filesystem::rename(other, s.path);
        } else {
            std::filesystem::remove(s.path);
        }
        Bytes buffer(3 * 2 * 70 * 100);
        ASSERT_EQ(ds->RasterIO(GF_Read, 0, 0, 100, 70, buffer.data(), 100, 70, GDT_UInt16, 3,
                               nullptr, 0, 0, 0, nullptr),
                  CE_None);
        EXPECT_EQ(buffer, s.pattern.data);
        Bytes block(32 * 16 * 2);
        EXPECT_EQ(ds->GetRasterBand(2)->ReadBlock(1, 1, block.data()), CE_None);
        EXPECT_NE(window_read(s.path, s.blob).code, VORN_OK);
    }
}

// A local path that is not a regular file is refused before it is opened (a
// FIFO's open would wait for a writer, /dev/zero never ends), by every face
// with the Part's text first, then the path and what it is; an empty file is
// opened and found short, and the indexer says how many bytes it holds.
TEST(FaultInjection, PathsThatAreNotRegularFilesAreRefusedBeforeTheyAreOpened) {
    Subject s;
    const std::string fifo = s.dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Both ends held open, so a regression that opens the FIFO fails the
    // test rather than waiting for a writer.
    const int fifo_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const int fifo_writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fifo_reader, 0);
    ASSERT_GE(fifo_writer, 0);
    const auto twin = vorn::test::spec_of(s.twin_blob);
    const auto spec = vorn::test::spec_of(s.blob);

    struct Case {
        const char* name;
        std::string path;
        const char* what;
        bool through_gdal;  // GDAL's own open of a FIFO would wait before the driver sees it
    };
    const Case cases[] = {
        {"directory", s.dir.path(), "a directory", true},
        {"device", "/dev/zero", "a character device", true},
        {"FIFO", fifo, "a FIFO", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string refusal =
            "could not open: " + c.path + " (" + c.what + ", not a regular file)";
        void* blob = nullptr;
        std::size_t size = 0;
        EXPECT_EQ(vorn_index_file(c.path.c_str(), &blob, &size), VORN_ERR_INDEX);
        EXPECT_EQ(last_error(), refusal);
        EXPECT_EQ(blob, nullptr);

        const Result window = window_read(c.path, s.blob);
        EXPECT_EQ(window.code, VORN_ERR_READ);
        EXPECT_EQ(window.message, refusal);

        const char* paths[] = {s.twin.c_str(), c.path.c_str()};
        const vorn_spec* specs[] = {twin.get(), spec.get()};
        Bytes dst(2 * 3 * 2 * 70 * 100);
        EXPECT_EQ(vorn_read_stack(paths, specs, 2, nullptr, 0, nullptr, 0, 0, 70, 0, 100, nullptr,
                                  1, dst.data(), dst.size()),
                  VORN_ERR_READ);
        EXPECT_EQ(last_error(), "image 2: " + refusal);
        const vorn_window_item item{paths, specs, 2, nullptr, 0, 0, 0};
        EXPECT_EQ(vorn_read_windows(&item, 1, 70, 100, nullptr, 1, dst.data(), dst.size()),
                  VORN_ERR_READ);
        EXPECT_EQ(last_error(), "item 1: image 2: " + refusal);

        char* json = nullptr;
        EXPECT_EQ(vorn_georeference(c.path.c_str(), &json), VORN_ERR_READ);
        EXPECT_EQ(last_error(), "cannot open " + c.path + " (" + c.what + ", not a regular file)");
        EXPECT_EQ(json, nullptr);

        if (c.through_gdal) {
            const DriverResult driver = driver_reads(c.path, s.blob);
            EXPECT_FALSE(driver.opened);
            EXPECT_EQ(driver.open_failure,
                      "Cannot open file: " + c.path + " (" + c.what + ", not a regular file)");
        }
    }
    close(fifo_writer);
    close(fifo_reader);

    const std::string empty = s.dir.file("empty.tif");
    std::fclose(std::fopen(empty.c_str(), "wb"));
    void* blob = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(vorn_index_file(empty.c_str(), &blob, &size), VORN_ERR_INDEX);
    EXPECT_EQ(last_error(),
              "could not read the 16-byte BigTIFF header (in " + empty + ", which holds 0 bytes)");

    // Beneath the refusal, GDAL opens a directory like a file; reading it
    // fails, and a failed read counts as 0 bytes read, not as pread's -1.
    const std::string& dir = s.dir.path();
    VSILFILE* handle = VSIFOpenL(dir.c_str(), "rb");
    ASSERT_NE(handle, nullptr);
    {
        vorn::FileReader reader(reinterpret_cast<VSIVirtualHandle*>(handle), dir);
        const vorn::Header& h = s.header;
        Bytes dst(image_bytes(h));
        const int bands[] = {1};
        const vorn::Plan plan = vorn::build_plan(h, &reader, 0, 0, 32, 16, dst.data(), bands, 2,
                                                 2 * 100, 0);
        const auto ran = vorn::Executor(nullptr).run(plan);
        ASSERT_FALSE(ran.has_value());
        const std::string count = std::to_string(h.tile_byte_counts[0]);
        const std::string offset = std::to_string(h.first_tile_offset);
        EXPECT_EQ(vorn::describe(ran.error()), "short read at " + offset + ": 0 of " + count +
                                                   " bytes (" + dir +
                                                   ", band 1, tile row 0 column 0, offset " +
                                                   offset + ", " + count + " bytes)");
    }
    VSIFCloseL(handle);
}

// Run by a user who may not read the file: a child process that drops root
// (root reads anything) before trying, reporting through its exit status.
TEST(FaultInjection, FileWithoutReadPermissionCannotBeOpened) {
    Subject s;
    ASSERT_EQ(chmod(s.dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(s.path.c_str(), 0200), 0);
    ASSERT_EQ(chmod(s.twin.c_str(), 0644), 0);
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() == 0 && nobody == nullptr) GTEST_SKIP() << "no user 'nobody' to drop root to";

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0))
            _exit(10);
        int failed = 0;
        const auto check = [&](bool ok, const std::string& what) {
            if (!ok) {
                std::fprintf(stderr, "%s\n", what.c_str());
                ++failed;
            }
        };
        // The twin in the same folder reads: the refusal is the file's own mode.
        check(window_read(s.twin, s.twin_blob).code == VORN_OK, "readable twin failed");
        const Result window = window_read(s.path, s.blob);
        const std::string denied = s.path + ": Permission denied";
        check(window.code == VORN_ERR_READ && window.message == "could not open: " + denied,
              "window read: " + window.message);
        void* blob = nullptr;
        std::size_t size = 0;
        const int indexed = vorn_index_file(s.path.c_str(), &blob, &size);
        check(indexed == VORN_ERR_INDEX && last_error() == "could not open: " + denied,
              "index: " + last_error());
        const DriverResult driver = driver_reads(s.path, s.blob);
        check(!driver.opened && driver.open_failure == "Cannot open file: " + denied,
              "driver: " + driver.open_failure);
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 10) << "could not drop root";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "checks failed in the child (messages above)";
}

}  // namespace
