/*
 * Performs one randomly chosen read and compares the bytes with the pattern its file was written
 * from. read_once picks the function for a road; that function draws its file or images, window
 * and bands from the caller's generator, computes the expected bytes, reads into a buffer and
 * returns an Outcome that is ok, failed (the call reported an error) or mismatch (it succeeded
 * with wrong pixels). Nothing here keeps state between calls, so threads can call it together if
 * each brings its own generator; the files, specs and datasets are shared between them.
 */
#include "soak/soak_reads.hpp"

#include "gdal/band.hpp"

#include <vorn.h>

#include <cstring>

namespace vorn::soak {

namespace {

using test::Bytes;

// Both bounds are included, and `lo` must not exceed `hi`. The standard does not fix how a
// distribution uses its generator, so one seed may give different reads with another standard
// library.
int pick(std::mt19937_64& rng, int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// The field order follows vorn_read: y, h, x, w. RasterIO takes x, y, w, h, so the calls to it
// name the fields one by one.
struct Window {
    int y, h, x, w;
    std::string text() const {
        return "window y=" + std::to_string(y) + " h=" + std::to_string(h) + " x=" +
               std::to_string(x) + " w=" + std::to_string(w);
    }
};

// Mostly small windows anywhere, sometimes the whole image.
Window random_window(const test::Pattern& p, std::mt19937_64& rng) {
    // One draw in eight reads the full image.
    if (pick(rng, 0, 7) == 0) return {0, int(p.height), 0, int(p.width)};
    const int h = pick(rng, 1, std::min<int>(p.height, 48));
    const int w = pick(rng, 1, std::min<int>(p.width, 64));
    // The size is drawn first so that the origin can be limited by it: with a width of 130 and w =
    // 64, x is at most 66 and the window ends inside the raster. Braces evaluate from left to
    // right, so y is drawn before x and a seed repeats the same window.
    return {pick(rng, 0, int(p.height) - h), h, pick(rng, 0, int(p.width) - w), w};
}

// One to four band numbers, repeats allowed.
std::vector<int> random_bands(const test::Pattern& p, std::mt19937_64& rng) {
    // Parentheses make this a vector of that many elements; braces would make it a vector holding
    // the one number.
    std::vector<int> bands(pick(rng, 1, 4));
    for (int& b : bands) b = pick(rng, 1, p.band_count);
    return bands;
}

// N is deduced from the braced list at the call. The array is a temporary, but the returned
// pointer refers to a string literal and stays valid after it is gone.
template <std::size_t N>
const char* one_of(const char* const (&choices)[N], std::mt19937_64& rng) {
    return choices[pick(rng, 0, int(N) - 1)];
}

// Returns a reference into `files`, so the vector must outlive its use and must not be empty: an
// empty one would ask pick for the range 0 to -1.
const SharedFile& random_file(const std::vector<SharedFile>& files, std::mt19937_64& rng) {
    return files[pick(rng, 0, int(files.size()) - 1)];
}

// A null message becomes empty text, since building a std::string from a null pointer is
// undefined.
std::string last_error() {
    const char* m = vorn_last_error();
    return m != nullptr ? m : "";
}

// An empty Outcome stands for success. Vector equality covers the length as well as the bytes.
Outcome compare(const Bytes& got, const Bytes& want, std::string what) {
    if (got == want) return {};
    return {Outcome::mismatch, std::move(what)};
}

Outcome window_read(const std::vector<SharedFile>& files, std::mt19937_64& rng) {
    const SharedFile& f = random_file(files, rng);
    const Window win = random_window(f.pattern, rng);
    const auto bands = random_bands(f.pattern, rng);
    const char* pattern = one_of({"b y x", "y x b", "(b y) x", "x y b", "y (x b)"}, rng);
    const int threads = pick(rng, 1, 4);
    // A single file is laid out as a stack of one image. The layout fixes where each expected
    // sample goes, and the expected buffer's size in turn sets the size of the one passed to
    // vorn_read.
    const auto layout = test::layout_of(pattern, 1, std::int64_t(bands.size()), win.h, win.w);
    const Bytes want = test::expected_window(f.pattern, bands, win.y, win.h, win.x, win.w, layout);
    Bytes got(want.size());
    // Built before the read because both a failure and a mismatch report it.
    const std::string what = f.path + " " + win.text() + " pattern " + pattern;
    if (vorn_read(f.path.c_str(), f.spec.get(), bands.data(), bands.size(), win.y, win.h, win.x,
                  win.w, pattern, threads, got.data(), got.size()) != VORN_OK)
        return {Outcome::failed, what + ": " + last_error()};
    return compare(got, want, what);
}

Outcome stack_read(const Stack& stack, std::mt19937_64& rng) {
    // The first image's pattern bounds the window and the bands for the whole stack, so the images
    // must agree in size and band count.
    const test::Pattern& first = stack.images[0]->pattern;
    const Window win = random_window(first, rng);
    const auto bands = random_bands(first, rng);
    std::vector<int> selection(pick(rng, 1, 4));
    std::vector<const test::Pattern*> selected;
    for (int& v : selection) {
        // Selections count from 1 and may repeat: 3, 1, 3 expects images[2], images[0] and
        // images[2] in that order.
        v = pick(rng, 1, int(stack.images.size()));
        selected.push_back(&stack.images[v - 1]->pattern);
    }
    const char* pattern = one_of({"n b y x", "b n y x", "y x b n", "(n b) y x"}, rng);
    const int threads = pick(rng, 1, 4);
    const auto layout = test::layout_of(pattern, std::int64_t(selection.size()),
                                        std::int64_t(bands.size()), win.h, win.w);
    const Bytes want = test::expected_read(selected, bands, win.y, win.h, win.x, win.w, layout);
    Bytes got(want.size());
    // Paths and specs describe the whole stack in its own order, and `selection` indexes into
    // them. Their lengths differ: three images may serve four selected places.
    std::vector<const char*> paths;
    std::vector<const vorn_spec*> specs;
    for (const SharedFile* f : stack.images) {
        paths.push_back(f->path.c_str());
        specs.push_back(f->spec.get());
    }
    const std::string what = "stack " + win.text() + " pattern " + pattern;
    if (vorn_read_stack(paths.data(), specs.data(), paths.size(), selection.data(), selection.size(),
                        bands.data(), bands.size(), win.y, win.h, win.x, win.w, pattern, threads,
                        got.data(), got.size()) != VORN_OK)
        return {Outcome::failed, what + ": " + last_error()};
    return compare(got, want, what);
}

// Both datasets show the same file, one opened with NUM_THREADS=4 and one without, so their pixels
// must be equal.
GDALDataset& random_dataset(const SharedFile& f, std::mt19937_64& rng) {
    return pick(rng, 0, 1) == 0 ? *f.inline_ds : *f.pooled_ds;
}

std::string gdal_failure(const std::string& what) {
    // GDAL keeps the last error per thread, so this has to run on the thread that did the read.
    // The callers reset the error first, otherwise a failure without a message would report an
    // older one.
    return what + ": " + CPLGetLastErrorMsg();
}

// Several bands at once, band after band or pixel-interleaved.
Outcome dataset_io(const std::vector<SharedFile>& files, std::mt19937_64& rng) {
    const SharedFile& f = random_file(files, rng);
    GDALDataset& ds = random_dataset(f, rng);
    const Window win = random_window(f.pattern, rng);
    auto bands = random_bands(f.pattern, rng);
    const char* pattern = one_of({"b y x", "y x b"}, rng);
    const auto layout = test::layout_of(pattern, 1, std::int64_t(bands.size()), win.h, win.w);
    const Bytes want = test::expected_window(f.pattern, bands, win.y, win.h, win.x, win.w, layout);
    Bytes got(want.size());
    // Layout strides count samples, while RasterIO wants bytes. It takes the pixel, line and band
    // steps, which are strides 3, 2 and 1. Two UInt16 bands in "y x b" with w = 10 give 4, 40 and
    // 2 bytes; "b y x" with h = 5 gives 2, 20 and 100.
    const auto s = static_cast<GSpacing>(f.pattern.sample_bytes);
    const std::string what = f.path + " dataset " + win.text() + " " + pattern;
    CPLErrorReset();
    if (ds.RasterIO(GF_Read, win.x, win.y, win.w, win.h, got.data(), win.w, win.h, f.pattern.dtype,
                    int(bands.size()), bands.data(), layout.strides[3] * s, layout.strides[2] * s,
                    layout.strides[1] * s, nullptr) != CE_None)
        return {Outcome::failed, gdal_failure(what)};
    return compare(got, want, what);
}

Outcome band_io(const std::vector<SharedFile>& files, std::mt19937_64& rng) {
    const SharedFile& f = random_file(files, rng);
    const int band = pick(rng, 1, f.pattern.band_count);
    const Window win = random_window(f.pattern, rng);
    const int bands[] = {band};
    const auto layout = test::layout_of("b y x", 1, 1, win.h, win.w);
    const Bytes want = test::expected_window(f.pattern, bands, win.y, win.h, win.x, win.w, layout);
    Bytes got(want.size());
    const std::string what = f.path + " band " + std::to_string(band) + " " + win.text();
    CPLErrorReset();
    // Zero spacings tell GDAL that the buffer is packed, which for one band is the "b y x" layout
    // computed above. Buffer and window have the same size, so nothing is resampled.
    if (random_dataset(f, rng).GetRasterBand(band)->RasterIO(
            GF_Read, win.x, win.y, win.w, win.h, got.data(), win.w, win.h, f.pattern.dtype, 0, 0,
            nullptr) != CE_None)
        return {Outcome::failed, gdal_failure(what)};
    return compare(got, want, what);
}

// The staged road: the same window converted to Float64 by GDAL.
Outcome converted_io(const std::vector<SharedFile>& files, std::mt19937_64& rng) {
    const SharedFile& f = random_file(files, rng);
    const Window win = random_window(f.pattern, rng);
    auto bands = random_bands(f.pattern, rng);
    const auto layout = test::layout_of("b y x", 1, std::int64_t(bands.size()), win.h, win.w);
    const Bytes native = test::expected_window(f.pattern, bands, win.y, win.h, win.x, win.w, layout);
    // Number of samples over all bands, each of which becomes one 8-byte Float64.
    const std::size_t count = native.size() / f.pattern.sample_bytes;
    Bytes want(count * 8);
    // The expected values go through GDAL's own conversion too, so large Int64 values that Float64
    // cannot hold exactly are rounded on this side as well and do not count as mismatches.
    GDALCopyWords64(native.data(), f.pattern.dtype, int(f.pattern.sample_bytes), want.data(),
                    GDT_Float64, 8, GPtrDiff_t(count));
    Bytes got(want.size());
    const std::string what = f.path + " converted " + win.text();
    CPLErrorReset();
    // With zero spacings GDAL packs by the buffer type, Float64: pixels 8 bytes apart, then rows,
    // then bands, as in `want`.
    if (random_dataset(f, rng).RasterIO(GF_Read, win.x, win.y, win.w, win.h, got.data(), win.w,
                                        win.h, GDT_Float64, int(bands.size()), bands.data(), 0, 0,
                                        0, nullptr) != CE_None)
        return {Outcome::failed, gdal_failure(what)};
    return compare(got, want, what);
}

// The part of a block inside the raster, compared row by row.
Outcome compare_block(const SharedFile& f, int band, int bx, int by, const std::byte* block,
                      const std::string& what) {
    const vorn::Header& h = f.header;
    const std::size_t s = f.pattern.sample_bytes;
    const int x0 = bx * h.tile_width, y0 = by * h.tile_height;
    // At the right edge a block reaches past the raster: with width 130 and tiles of 32, block 4
    // starts at 128 and has two columns to compare. The samples beyond are left out because the
    // pattern has none there.
    const int cols = std::min<int>(h.tile_width, int(h.width) - x0);
    const int rows = std::min<int>(h.tile_height, int(h.height) - y0);
    // Rows in the block are a full tile width apart even at an edge, so the step uses tile_width
    // while the compared length uses `cols`. GDAL counts bands from 1 and the pattern from 0.
    for (int r = 0; r < rows; ++r)
        if (std::memcmp(block + std::size_t(r) * h.tile_width * s,
                        f.pattern.sample(band - 1, y0 + r, x0), cols * s) != 0)
            return {Outcome::mismatch, what};
    return {};
}

Outcome block_read(const std::vector<SharedFile>& files, std::mt19937_64& rng, bool cached) {
    const SharedFile& f = random_file(files, rng);
    GDALDataset& ds = random_dataset(f, rng);
    const int band = pick(rng, 1, f.pattern.band_count);
    // An unchecked cast, which holds because write_file opens both datasets through the VORN
    // driver.
    auto* raster = static_cast<vorn::Band*>(ds.GetRasterBand(band));
    int block_w = 0, block_h = 0;
    raster->GetBlockSize(&block_w, &block_h);
    // Index of the last block, partial or not: (130 - 1) / 32 = 4, so edge blocks are drawn too.
    const int bx = pick(rng, 0, (int(f.pattern.width) - 1) / block_w);
    const int by = pick(rng, 0, (int(f.pattern.height) - 1) / block_h);
    const std::string what = f.path + (cached ? " cached" : "") + " block " + std::to_string(bx) +
                             "," + std::to_string(by) + " of band " + std::to_string(band);
    CPLErrorReset();
    if (!cached) {
        // ReadBlock fills a whole block even at the raster's edge, so the buffer is not cut down
        // to the visible part. This branch goes past GDAL's block cache.
        Bytes got(std::size_t(block_w) * block_h * f.pattern.sample_bytes);
        if (raster->ReadBlock(bx, by, got.data()) != CE_None)
            return {Outcome::failed, gdal_failure(what)};
        return compare_block(f, band, bx, by, got.data(), what);
    }
    // Goes through GDAL's block cache and returns the block locked, so other threads cannot evict
    // it during the comparison. On null there is no lock to give back.
    GDALRasterBlock* block = raster->GetLockedBlockRef(bx, by);
    if (block == nullptr) return {Outcome::failed, gdal_failure(what)};
    // The result is stored, not returned at once, so that the lock is dropped on a mismatch too. A
    // block left locked could not be evicted.
    const Outcome o = compare_block(f, band, bx, by, static_cast<const std::byte*>(block->GetDataRef()), what);
    block->DropLock();
    return o;
}

}  // namespace

Outcome read_once(Road road, const std::vector<SharedFile>& files, const Stack& stack,
                  std::mt19937_64& rng) {
    // Road::count is the number of roads, not a road. It leaves the switch and, like a value
    // outside the enumeration, ends as a failure, so a wrong draw makes the soak fail instead of
    // passing unnoticed.
    switch (road) {
        case Road::window: return window_read(files, rng);
        case Road::stack: return stack_read(stack, rng);
        case Road::dataset_io: return dataset_io(files, rng);
        case Road::band_io: return band_io(files, rng);
        case Road::converted_io: return converted_io(files, rng);
        case Road::block: return block_read(files, rng, false);
        case Road::cached_block: return block_read(files, rng, true);
        case Road::count: break;
    }
    return {Outcome::failed, "no such road"};
}

}  // namespace vorn::soak
