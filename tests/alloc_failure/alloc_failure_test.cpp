// Allocation failures inside the C entry points: each call is repeated with
// its first, second, third... allocation refused (once, or from there on),
// until a run refuses nothing. Every run ends with the call's result: 6 and
// "allocation failed" where the frame catches the failure, the function's own
// message where it reports one itself, outputs unwritten, and nothing leaked.
#include "alloc_failure/failing_new.hpp"
#include "gdal/band.hpp"
#include "support/fixtures.hpp"
#include "support/gdal_driver.hpp"
#include "support/read_check.hpp"

#include <vorn.h>
#include <vorn/driver.hpp>

#include <gtest/gtest.h>

#include <cpl_error.h>
#include <gdal_priv.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using vorn::test::Bytes;

// One run of a sweep: skip is the number of allocations let through before the refusal, and
// refused is how many were then turned down. A refused of 0 means the call finished untouched.
struct Outcome {
    long skip = 0;
    int code = -1;
    std::string message;
    long refused = 0;
};

// Each run is on a fresh thread: a fresh last error, and decoder scratch
// that still has to be allocated.
template <class Call>
std::vector<Outcome> sweep(const Call& call, bool persistent) {
    std::vector<Outcome> runs;
    // A call that makes five allocations when nothing fails is run six times, with skip 0 to 5,
    // and the sixth refuses nothing and ends the sweep. The cap stops a sweep that would never get
    // there.
    for (long skip = 0; skip < 100000; ++skip) {
        Outcome o;
        o.skip = skip;
        std::thread([&] {
            vorn::test::refuse_allocations(skip, persistent);
            o.code = call();
            // Lifted before the message is copied, since that string may allocate and must not be
            // refused itself.
            vorn::test::allow_allocations();
            o.refused = vorn::test::refused_allocations();
            // The last error belongs to the thread that made the call, so it has to be copied
            // before the thread ends.
            const char* m = vorn_last_error();
            o.message = m != nullptr ? m : "";
        }).join();
        runs.push_back(std::move(o));
        if (runs.back().refused == 0) break;
    }
    return runs;
}

// The runs that refused an allocation, as "code: message" (an empty
// message when even storing it failed, which only persistent refusal does).
// A failed tile's message without the part that names the tile, file and offset.
std::string without_tile(const std::string& message) {
    // Only a message ending in " bytes)" is cut, at its last " (": "a (b) (c, 12 bytes)" becomes
    // "a (b)". This lets one expected text match whichever tile failed.
    if (!message.ends_with(" bytes)")) return message;
    return message.substr(0, message.rfind(" ("));
}

// Runs that fail alike at different allocations fall together into one entry, so a test can ask
// whether a certain failure was met at all.
std::set<std::string> failures_of(const std::vector<Outcome>& runs) {
    std::set<std::string> seen;
    for (const auto& o : runs)
        if (o.refused > 0) seen.insert(std::to_string(o.code) + ": " + without_tile(o.message));
    return seen;
}

// Checks every failing run against the allowed results and that the sweep
// reached result 6 and ended in a success.

void expect_failures(const std::vector<Outcome>& runs, bool persistent,
                     const std::set<std::string>& allowed) {
    // Stops here on an empty sweep, because back() below needs an element.
    ASSERT_FALSE(runs.empty());
    // Fails when the sweep ran into its cap instead of a run without refusals.
    EXPECT_EQ(runs.back().refused, 0);
    EXPECT_EQ(runs.back().code, VORN_OK) << runs.back().message;
    bool reached_out_of_memory = false;
    for (const auto& o : runs) {
        // A run is held to the list whenever something was refused, whatever code it returned.
        // With persistent refusal an empty message is accepted as well, because storing the text
        // may have been refused too.
        if (o.refused == 0) continue;
        reached_out_of_memory |= o.code == VORN_ERR_OUT_OF_MEMORY;
        const std::string seen = std::to_string(o.code) + ": " + without_tile(o.message);
        const std::string emptied = std::to_string(o.code) + ": ";
        EXPECT_TRUE(allowed.contains(seen) || (persistent && seen == emptied))
            << "allocation " << o.skip << (persistent ? " and later ones" : "")
            << " refused: " << seen;
    }
    // Without this, a sweep whose refusals all surfaced as other listed errors would pass.
    EXPECT_TRUE(reached_out_of_memory);
}

// The members build on each other in declaration order: path needs dir, and blob comes from
// writing pattern to path. All of it is made before any allocation is refused.
struct File {
    vorn::test::TempDir dir;
    std::string path = dir.file("three.tif");
    vorn::test::Pattern pattern = vorn::test::make_pattern(GDT_UInt16, 100, 70, 3);
    Bytes blob = vorn::test::write_fixture(path, pattern, 32, 16);
};

const std::set<std::string> FRAME_ONLY{"6: allocation failed"};

// GDAL turns an allocation of its own that fails while opening a file into
// a failed open.
std::string open_failure(int code, const std::string& prefix, const std::string& path) {
    // The prefix is empty for calls on a single file and names the image, as in "image 1: ", for a
    // stack read.
    return std::to_string(code) + ": " + prefix + "could not open: " + path;
}


TEST(AllocationFailure, SpecParseHandsOutNothing) {
    const File f;
    for (const bool persistent : {false, true}) {
        int handed = 0;  // the calls run with allocations refused: no bookkeeping that allocates
        // Each run's thread is joined before the next one starts, so a plain int captured by
        // reference is enough.
        const auto runs = sweep(
            [&] {
                vorn_spec* spec = nullptr;
                const int code = vorn_spec_parse(f.blob.data(), f.blob.size(), &spec);
                if (spec != nullptr) ++handed;
                vorn_spec_destroy(spec);
                return code;
            },
            persistent);
        expect_failures(runs, persistent, FRAME_ONLY);
        EXPECT_EQ(handed, 1) << "only the successful run hands out a spec";
    }
}

TEST(AllocationFailure, CompileLayoutLeavesTheStructAlone) {
    for (const bool persistent : {false, true}) {
        vorn_layout sentinel;
        // A nonzero fill, so that even a field set to zero on a failing run shows up in the
        // comparison.
        std::memset(&sentinel, 0x5A, sizeof sentinel);
        int written_on_failure = 0;
        const auto runs = sweep(
            [&] {
                vorn_layout out = sentinel;
                const int code = vorn_compile_layout("(b y) x", 1, 3, 256, 512, &out);
                if (code != VORN_OK && std::memcmp(&out, &sentinel, sizeof out) != 0)
                    ++written_on_failure;
                return code;
            },
            persistent);
        expect_failures(runs, persistent, FRAME_ONLY);
        EXPECT_EQ(written_on_failure, 0);
    }
}

TEST(AllocationFailure, IndexFileGivesItsOwnMessagesOrTheFrames) {
    const File f;
    const std::string in_file = " (in " + f.path + ")";
    for (const bool persistent : {false, true}) {
        int wrong_blobs = 0, written_on_failure = 0;
        const auto runs = sweep(
            [&] {
                void* blob = nullptr;
                std::size_t size = 0;
                const int code = vorn_index_file(f.path.c_str(), &blob, &size);
                if (code != VORN_OK && (blob != nullptr || size != 0)) ++written_on_failure;
                // Sizes are compared first, so memcmp runs only when both blobs have the same
                // length.
                if (code == VORN_OK &&
                    (size != f.blob.size() || std::memcmp(blob, f.blob.data(), size) != 0))
                    ++wrong_blobs;
                vorn_free(blob);
                return code;
            },
            persistent);
        // Code 6 is the frame's own catch, while the code 4 entries are steps that report for
        // themselves. The tags are TIFF's BitsPerSample (258), SampleFormat (339), TileOffsets
        // (324) and TileByteCounts (325). The entry count and the tags depend on the fixture, so a
        // change to File may change this list.
        expect_failures(runs, persistent,
                        {"6: allocation failed", open_failure(4, "", f.path),
                         "4: allocation failed for 13 IFD entries" + in_file,
                         "4: allocation failed reading tag 258" + in_file,
                         "4: allocation failed reading tag 339" + in_file,
                         "4: allocation failed reading tag 324" + in_file,
                         "4: allocation failed reading tag 325" + in_file,
                         "4: allocation failed for the output blob" + in_file});
        EXPECT_EQ(wrong_blobs, 0);
        EXPECT_EQ(written_on_failure, 0);
    }
}

// A scratch buffer the decoder cannot grow fails the read with that cause,
// which names its file itself.
std::set<std::string> read_failures(std::initializer_list<std::string> opens) {
    std::set<std::string> allowed{"6: allocation failed"};
    for (const char* scratch : {"compressed", "tile"})
        allowed.insert(std::string("2: vorn: out of memory growing ") + scratch + " scratch");
    // The failed opens differ by call: one for a window read, one per image for a stack.
    allowed.insert(opens);
    return allowed;
}

TEST(AllocationFailure, WindowReadFailsWholeOrReadsEverything) {
    const File f;
    const auto spec = vorn::test::spec_of(f.blob);
    // Not in file order, so a read that ignored the requested order would not match.
    const int bands[] = {3, 1};
    const auto layout = vorn::test::layout_of("y x b", 1, 2, 30, 41);
    const Bytes want = vorn::test::expected_window(f.pattern, bands, 5, 30, 7, 41, layout);
    for (const bool persistent : {false, true}) {
        Bytes dst(want.size());
        const auto runs = sweep(
            [&] {
                return vorn_read(f.path.c_str(), spec.get(), bands, 2, 5, 30, 7, 41, "y x b", 1,
                                 dst.data(), dst.size());
            },
            persistent);
        expect_failures(runs, persistent, read_failures({open_failure(2, "", f.path)}));
        // Compared once, after the sweep, when the last and successful run has filled dst.
        EXPECT_EQ(dst, want);
        const auto seen = failures_of(runs);
        // Shows that the single refusals got as far as the decoder's tile buffer. Persistent
        // refusal is exempt, as the message itself may be lost there.
        EXPECT_TRUE(seen.contains("2: vorn: out of memory growing tile scratch") || persistent);
    }
}

TEST(AllocationFailure, StackReadFailsWholeOrReadsEverything) {
    const File f;
    const auto spec = vorn::test::spec_of(f.blob);
    const char* paths[] = {f.path.c_str(), f.path.c_str()};
    const vorn_spec* specs[] = {spec.get(), spec.get()};
    // Both images are the same file, so the swapped order does not show in the pixels; it is there
    // to open two images, either of which may be the one that fails.
    const int selection[] = {2, 1};
    const auto layout = vorn::test::layout_of("n b y x", 2, 3, 16, 32);
    const vorn::test::Pattern* images[] = {&f.pattern, &f.pattern};
    const int all[] = {1, 2, 3};
    const Bytes want = vorn::test::expected_read(images, all, 16, 16, 32, 32, layout);
    for (const bool persistent : {false, true}) {
        Bytes dst(want.size());
        const auto runs = sweep(
            [&] {
                // The null bands and null layout are expected to mean all three bands in "n b y x"
                // order, which is how want was built.
                return vorn_read_stack(paths, specs, 2, selection, 2, nullptr, 0, 16, 16, 32, 32,
                                       nullptr, 1, dst.data(), dst.size());
            },
            persistent);
        expect_failures(runs, persistent,
                        read_failures({open_failure(2, "image 1: ", f.path),
                                       open_failure(2, "image 2: ", f.path)}));
        EXPECT_EQ(dst, want);
    }
}

// The driver's methods that GDAL's C entry points call (GDALOpenEx,
// GDALRasterIO, GDALReadBlock): with allocations refused, each returns its
// failure with a GDAL error, out of memory among them, and never lets an
// exception out.
struct DriverOutcome {
    long refused = 0;
    bool ok = false;
    bool threw = false;
    CPLErrorNum number = CPLE_None;
    std::string message;
};

template <class Call>
std::vector<DriverOutcome> sweep_driver(const Call& call, bool persistent) {
    std::vector<DriverOutcome> runs;
    for (long skip = 0; skip < 100000; ++skip) {
        DriverOutcome o;
        std::thread([&] {
            // GDAL keeps its error handlers and last error per thread, so both are prepared on the
            // run's own thread, and before refusals begin. The quiet handler keeps the expected
            // errors out of the test output.
            CPLPushErrorHandler(CPLQuietErrorHandler);
            CPLErrorReset();
            vorn::test::refuse_allocations(skip, persistent);
            // An exception leaving the thread's function would end the whole process, so it is
            // caught and noted for expect_driver_failures.
            try {
                o.ok = call();
            } catch (...) {
                o.threw = true;
            }
            vorn::test::allow_allocations();
            o.refused = vorn::test::refused_allocations();
            o.number = CPLGetLastErrorNo();
            o.message = CPLGetLastErrorMsg();
            CPLPopErrorHandler();
        }).join();
        runs.push_back(std::move(o));
        if (runs.back().refused == 0) break;
    }
    return runs;
}

void expect_driver_failures(const std::vector<DriverOutcome>& runs,
                            const std::string& out_of_memory) {
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back().refused, 0);
    EXPECT_TRUE(runs.back().ok) << runs.back().message;
    bool reached_out_of_memory = false;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const DriverOutcome& o = runs[i];
        EXPECT_FALSE(o.threw) << "allocation " << i << ": an exception left the driver";
        // Unlike in expect_failures, a call may succeed despite a refusal; only a failed one must
        // have raised an error.
        if (o.ok) continue;
        EXPECT_NE(o.number, CPLE_None) << "allocation " << i << ": failed without an error";
        // Number and text must match in the same run, so an out of memory error raised elsewhere
        // with another text does not count.
        reached_out_of_memory |= o.number == CPLE_OutOfMemory && o.message == out_of_memory;
    }
    EXPECT_TRUE(reached_out_of_memory) << "no run reported \"" << out_of_memory << '"';
}

TEST(AllocationFailure, DriverMethodsRaiseErrorsInsteadOfThrowing) {
    const File f;
    GDALRegister_VORN();
    CPLStringList options;
    options.AddNameValue("VORN_HEADER", vorn::test::base64(f.blob).c_str());
    GDALOpenInfo info(f.path.c_str(), GDAL_OF_RASTER);
    info.papszOpenOptions = options.List();
    const std::unique_ptr<GDALDataset> ds(vorn::Image::Open(&info));
    ASSERT_NE(ds, nullptr);
    // The casts give access to the driver's own overrides, so the calls below do not pass through
    // GDAL's public wrappers.
    auto& image = static_cast<vorn::Image&>(*ds);
    auto& band = static_cast<vorn::Band&>(*ds->GetRasterBand(2));
    int bands[] = {3, 1};
    // Room for two full bands of 8-byte samples, 112000 bytes; the two window reads below fill
    // 12000 each.
    Bytes buf(100 * 70 * 8 * 2);

    const struct {
        const char* name;
        std::function<bool()> call;
        const char* out_of_memory;
    } calls[] = {
        {"open",
         [&] { return std::unique_ptr<GDALDataset>(vorn::Image::Open(&info)) != nullptr; },
         "VORN: out of memory"},
        {"direct read",
         [&] {
             // Same size and type as in the file, tightly packed: 120 is 60 samples of 2 bytes and
             // 6000 is 50 such lines.
             return image.IRasterIO(GF_Read, 5, 7, 60, 50, buf.data(), 60, 50, GDT_UInt16, 2,
                                    bands, 2, 120, 6000, nullptr) == CE_None;
         },
         "vorn: out of memory"},
        {"staged read",
         [&] {
             // Halves the window and converts to double: 240 is 30 samples of 8 bytes and 6000 is
             // 25 such lines.
             return image.IRasterIO(GF_Read, 5, 7, 60, 50, buf.data(), 30, 25, GDT_Float64, 2,
                                    bands, 8, 240, 6000, nullptr) == CE_None;
         },
         "vorn: out of memory"},
        {"block read",  // IReadBlock itself: GDAL's ReadBlock may fail silently before it
         [&] { return band.IReadBlock(1, 1, buf.data()) == CE_None; }, "vorn: out of memory"},
    };
    for (const auto& c : calls)
        for (const bool persistent : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (persistent ? ", persistent" : ", once"));
            expect_driver_failures(sweep_driver(c.call, persistent), c.out_of_memory);
        }
    // The list belongs to options, and info only borrowed it for the opens.
    info.papszOpenOptions = nullptr;
}

}  // namespace
