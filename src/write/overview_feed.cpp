#include "write/overview_feed.hpp"

#include "platform/gdal_errors.hpp"
#include "write/overview_file.hpp"

#include <cpl_string.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

namespace vorn {

namespace {

// Strips held before the pipeline waits for the builder: GDAL's builder
// asks for one row of its chunks at a time (the .ovr's tile height times
// the factor, plus the kernel's margin: about two strips), so four keep the
// pipeline reading ahead.
constexpr std::size_t FEED_STRIPS = 4;

// Larger than any row number GDAL's int sizes allow, so a minimum over the bands passes over those
// that have not asked yet.
constexpr std::uint32_t NOT_ASKED = std::numeric_limits<std::uint32_t>::max();

// Each strip carries its own row count because the last one may be shorter, and the offset of a
// band within the data depends on it.
struct HeldStrip {
    std::uint32_t row0 = 0, rows = 0;
    std::vector<std::byte> data;  // band after band, rows x width samples
};

}  // namespace

// The fields above the mutex are set in start before the builder thread exists and are not changed
// afterwards, so they are read without the lock. The queue, the counters and the flags are shared
// and need it.
struct OverviewFeed::State {
    GDALDataset* source = nullptr;
    std::uint32_t width = 0, height = 0, bands = 0, strip_rows = 0;
    GDALDataType type = GDT_Unknown;
    std::size_t sample = 0;

    std::mutex m;
    std::condition_variable cv;
    // A deque, because push_back leaves references to its elements valid: read copies from strips
    // outside the lock while take appends more.
    std::deque<HeldStrip> held;          // pushed by the pipeline, let go by the builder
    // Buffers of strips let go, at most two, which take reuses instead of allocating.
    std::vector<std::vector<std::byte>> spare;
    std::uint32_t published = 0;         // rows [0, published) have been taken
    std::vector<std::uint32_t> asked;    // per band, the top row of its latest request
    // finish sets pack_ended either way and stopped when the pack failed. builder_waiting lets
    // take go past FEED_STRIPS, and builder_ended makes it drop further strips.
    bool pack_ended = false, stopped = false, builder_waiting = false, builder_ended = false;

    // The builder holds plain pointers to this dataset's bands, so it must be joined before the
    // view goes.
    std::unique_ptr<GDALDataset> view;
    std::thread builder;
    std::string error;

    std::size_t row_bytes() const { return std::size_t{width} * sample; }

    // Builder thread, under the lock: strips wholly above every band's
    // latest request (less one strip for mask bands reading whole tiles).
    void let_go() {
        std::uint32_t low = NOT_ASKED;
        for (std::uint32_t a : asked) low = std::min(low, a);
        if (low == NOT_ASKED) return;
        // With strips of 256 rows and a lowest request at row 600, the limit is 344: rows 0 to 255
        // are let go, and the strip from 256 to 511 stays.
        low = low > strip_rows ? low - strip_rows : 0;
        while (!held.empty() && held.front().row0 + held.front().rows <= low) {
            if (spare.size() < 2) spare.push_back(std::move(held.front().data));
            held.pop_front();
        }
        cv.notify_all();
    }

    // Fills the caller's buffer with a window of one band, counted from 0. It notes the request,
    // lets old strips go, waits for the rows, then copies them after releasing the lock.
    CPLErr read(int band, int x, int y, int w, int h, void* dst, GDALDataType dst_type,
                GSpacing pixel_space, GSpacing line_space) {
        if (w <= 0 || h <= 0) return CE_None;
        std::vector<const HeldStrip*> strips;
        bool again = false;
        {
            std::unique_lock lock(m);
            std::uint32_t& mine = asked[static_cast<std::size_t>(band)];
            // A band's mark moves down the raster and not back up, so a repeated read higher up
            // does not hold strips again.
            if (mine == NOT_ASKED || static_cast<std::uint32_t>(y) > mine) mine = static_cast<std::uint32_t>(y);
            let_go();
            // The topmost row still at hand; with nothing held, all published rows are gone. If
            // the queue starts at row 512, a request from row 256 has to go back to the source,
            // and waits for the pack to end because the pipeline is using it until then.
            const std::uint32_t first = held.empty() ? published : held.front().row0;
            again = static_cast<std::uint32_t>(y) < first;
            // Lifts the limit on held strips during the wait. Without it, a request spanning six
            // strips would wait for rows that take holds back at four, and neither thread would
            // move.
            builder_waiting = true;
            cv.notify_all();
            cv.wait(lock, [&] {
                return stopped || pack_ended ||
                       (!again && published >= static_cast<std::uint32_t>(y + h));
            });
            builder_waiting = false;
            if (stopped) return fail("the pack ended early");
            if (!again && published < static_cast<std::uint32_t>(y + h))
                return fail("the pack ended before the rows the overviews need");
            // Picks the strips that overlap rows y to y + h - 1; they adjoin and are in ascending
            // order, which the copy loop relies on.
            if (!again)
                for (const HeldStrip& s : held)
                    if (s.row0 + s.rows > static_cast<std::uint32_t>(y) &&
                        s.row0 < static_cast<std::uint32_t>(y + h))
                        strips.push_back(&s);
        }
        if (again)  // the pack has ended: the source is the builder's alone
            return source->GetRasterBand(band + 1)->RasterIO(GF_Read, x, y, w, h, dst, w, h, dst_type,
                                                             pixel_space, line_space, nullptr);
        // Only this thread lets strips go, and the pipeline only appends:
        // the strips found stay in place while they are copied.
        std::size_t next = 0;
        for (int r = 0; r < h; ++r) {
            const std::uint32_t row = static_cast<std::uint32_t>(y + r);
            while (strips[next]->row0 + strips[next]->rows <= row) ++next;
            const HeldStrip& s = *strips[next];
            // Bands lie one after another within a strip. For band 1 and row 520 in a strip of 256
            // rows starting at 512, the row begins 256 + 8 = 264 rows into the data.
            const std::byte* from = s.data.data() +
                                    (std::size_t{static_cast<std::uint32_t>(band)} * s.rows + (row - s.row0)) *
                                        row_bytes() +
                                    std::size_t(x) * sample;
            // Converts to the type GDAL asked for and spaces the samples as its buffer needs,
            // which a plain memcpy would not do.
            GDALCopyWords64(from, type, static_cast<int>(sample), static_cast<GByte*>(dst) + r * line_space,
                            dst_type, static_cast<int>(pixel_space), w);
        }
        return CE_None;
    }

    CPLErr fail(const char* why) {
        CPLError(CE_Failure, CPLE_AppDefined, "%s", why);
        return CE_Failure;
    }
};

namespace {

// A band whose pixels come from the feed. Colour table, nodata and metadata are copied in the
// constructor, so the builder thread can ask for them without touching the source's band while the
// pipeline uses it.
class ViewBand final : public GDALRasterBand {
public:
    ViewBand(OverviewFeed::State& state, GDALDataset* owner, int number, GDALRasterBand& like,
             int block_w, int block_h)
        : state(state) {
        poDS = owner;
        nBand = number;
        nRasterXSize = static_cast<int>(state.width);
        nRasterYSize = static_cast<int>(state.height);
        eDataType = state.type;
        nBlockXSize = block_w;
        nBlockYSize = block_h;
        interp = like.GetColorInterpretation();
        if (const GDALColorTable* t = like.GetColorTable()) table.reset(t->Clone());
        int has = FALSE;
        // The 64-bit types have getters of their own because a double cannot hold all their
        // values: 9007199254740993 would become 9007199254740992.
        if (eDataType == GDT_Int64)
            nodata_i64 = like.GetNoDataValueAsInt64(&has);
        else if (eDataType == GDT_UInt64)
            nodata_u64 = like.GetNoDataValueAsUInt64(&has);
        else
            nodata = like.GetNoDataValue(&has);
        has_nodata = has != FALSE;
        // NBITS, PIXELTYPE: what GDAL's builder asks of the bands.
        GDALRasterBand::SetMetadata(like.GetMetadata("IMAGE_STRUCTURE"), "IMAGE_STRUCTURE");
    }

    GDALColorInterp GetColorInterpretation() override { return interp; }
    GDALColorTable* GetColorTable() override { return table.get(); }
    // For 64-bit types this reports no nodata value, though it still returns the rounded one; the
    // exact value comes from the two getters below.
    double GetNoDataValue(int* ok) override {
        const bool wide = eDataType == GDT_Int64 || eDataType == GDT_UInt64;
        if (ok != nullptr) *ok = has_nodata && !wide;
        return wide ? (eDataType == GDT_Int64 ? double(nodata_i64) : double(nodata_u64)) : nodata;
    }
    int64_t GetNoDataValueAsInt64(int* ok) override {
        if (ok != nullptr) *ok = has_nodata && eDataType == GDT_Int64;
        return nodata_i64;
    }
    uint64_t GetNoDataValueAsUInt64(int* ok) override {
        if (ok != nullptr) *ok = has_nodata && eDataType == GDT_UInt64;
        return nodata_u64;
    }

protected:
    // Blocks at the right and bottom edges are cut to the raster: at width 1000 and block width
    // 256, block 3 starts at 768 and has 232 columns. The rest of the block is zeroed, and the
    // line spacing stays that of a full block.
    CPLErr IReadBlock(int bx, int by, void* image) override {
        const int x = bx * nBlockXSize, y = by * nBlockYSize;
        const int w = std::min(nBlockXSize, nRasterXSize - x), h = std::min(nBlockYSize, nRasterYSize - y);
        const int s = GDALGetDataTypeSizeBytes(eDataType);
        if (w < nBlockXSize || h < nBlockYSize)
            std::memset(image, 0, std::size_t(nBlockXSize) * nBlockYSize * s);
        return state.read(nBand - 1, x, y, w, h, image, eDataType, s, GSpacing(s) * nBlockXSize);
    }

    // A read at full resolution goes straight to the feed, without GDAL's block cache. One that
    // resamples takes GDAL's general path, which comes back through IReadBlock.
    CPLErr IRasterIO(GDALRWFlag flag, int x, int y, int w, int h, void* data, int buf_w, int buf_h,
                     GDALDataType buf_type, GSpacing pixel_space, GSpacing line_space,
                     GDALRasterIOExtraArg* extra) override {
        if (flag != GF_Read || buf_w != w || buf_h != h)
            return GDALRasterBand::IRasterIO(flag, x, y, w, h, data, buf_w, buf_h, buf_type,
                                             pixel_space, line_space, extra);
        return state.read(nBand - 1, x, y, w, h, data, buf_type, pixel_space, line_space);
    }

private:
    OverviewFeed::State& state;
    GDALColorInterp interp;
    std::unique_ptr<GDALColorTable> table;
    bool has_nodata = false;
    double nodata = 0;
    int64_t nodata_i64 = 0;
    uint64_t nodata_u64 = 0;
};

// Has the source's size and bands but none of its pixels. SetBand hands each band to the dataset,
// which deletes it.
class View final : public GDALDataset {
public:
    View(OverviewFeed::State& state, GDALDataset& source, int block_w, int block_h) {
        nRasterXSize = static_cast<int>(state.width);
        nRasterYSize = static_cast<int>(state.height);
        for (int b = 1; b <= source.GetRasterCount(); ++b)
            SetBand(b, new ViewBand(state, this, b, *source.GetRasterBand(b), block_w, block_h));
        // The items GDAL's builder and default masks read of a dataset.
        for (const char* key : {"NODATA_VALUES", "INTERNAL_MASK_FLAGS_1"})
            if (const char* value = source.GetMetadataItem(key)) GDALDataset::SetMetadataItem(key, value);
        GDALDataset::SetMetadata(source.GetMetadata("IMAGE_STRUCTURE"), "IMAGE_STRUCTURE");
    }
};

}  // namespace

OverviewFeed::OverviewFeed(std::unique_ptr<State> state) : state_(std::move(state)) {}

// A feed dropped without finish counts as a failed pack: the builder is stopped and joined, since
// destroying a joinable std::thread ends the process.
OverviewFeed::~OverviewFeed() {
    if (state_->builder.joinable()) (void)finish(false);
}

// Returns null when the feed cannot stand in for the source, and the caller must then get its
// overviews another way. The source has to stay open until finish returns, as the builder may read
// from it.
std::unique_ptr<OverviewFeed> OverviewFeed::start(GDALDataset& source, const std::vector<int>& levels,
                                                  const std::string& resampling,
                                                  const std::string& ovr_path,
                                                  const WriteOptions& options) {
    auto state = std::make_unique<State>();
    State& s = *state;
    s.source = &source;
    s.width = static_cast<std::uint32_t>(source.GetRasterXSize());
    s.height = static_cast<std::uint32_t>(source.GetRasterYSize());
    s.bands = static_cast<std::uint32_t>(source.GetRasterCount());
    // Band 1's type serves for every band of the feed, and the source must have at least one band.
    s.type = source.GetRasterBand(1)->GetRasterDataType();
    s.sample = static_cast<std::size_t>(GDALGetDataTypeSizeBytes(s.type));
    s.strip_rows = std::max<std::uint32_t>(1u, options.tile_height);
    s.asked.assign(s.bands, NOT_ASKED);
    s.view = std::make_unique<View>(s, source, static_cast<int>(std::max<unsigned>(1u, options.tile_width)),
                                    static_cast<int>(s.strip_rows));
    // The view's masks are GDAL's defaults from nodata and alpha: a mask of
    // the source's own (a .msk, an internal mask) is not in the strips.
    for (int b = 1; b <= source.GetRasterCount(); ++b)
        if (source.GetRasterBand(b)->GetMaskFlags() != s.view->GetRasterBand(b)->GetMaskFlags())
            return nullptr;
    // The feed takes over the State before the thread starts. Moving the pointer leaves the State
    // where it is, so s and the references in the view's bands stay valid.
    std::unique_ptr<OverviewFeed> feed(new OverviewFeed(std::move(state)));
    std::vector<GDALRasterBand*> bands;
    for (int b = 1; b <= s.view->GetRasterCount(); ++b) bands.push_back(s.view->GetRasterBand(b));
    WriteOptions quiet = options;  // the pipeline reports progress
    quiet.progress = nullptr;
    quiet.progress_arg = nullptr;
    // The caller's thread-local configuration (a GDAL binding's config
    // context) holds on the builder's thread too.
    std::shared_ptr<char*> config(CPLGetThreadLocalConfigOptions(), CSLDestroy);
    // Everything but the State is captured by value, because start returns while the builder is
    // still running.
    s.builder = std::thread([&s, bands, levels, resampling, ovr_path, quiet, config] {
        CPLSetThreadLocalConfigOptions(config.get());
        std::expected<void, std::string> built;
        {
            // Nothing of GDAL's on this thread reaches a caller's handler.
            const GdalErrorGuard<KeepNothing> guard;
            // An exception leaving a thread's function would end the process, so running out of
            // memory becomes an ordinary error for finish to return.
            try {
                built = build_overview_file(ovr_path, bands, levels, resampling, quiet, 0.0, 1.0);
            } catch (const std::bad_alloc&) {
                built = std::unexpected("could not build the overviews " + ovr_path + ": out of memory");
            }
        }
        std::lock_guard lock(s.m);
        if (!built) s.error = built.error();
        s.builder_ended = true;
        s.cv.notify_all();
    });
    return feed;
}

// Strips must come in order and without gaps, since published becomes the end of the latest one.
// The pixels are copied, so the caller may reuse its buffer on return.
void OverviewFeed::take(std::uint32_t row0, std::uint32_t rows, const std::byte* strip) {
    State& s = *state_;
    std::vector<std::byte> data;
    {
        std::unique_lock lock(s.m);
        // Blocks when the queue is full, unless the builder is itself waiting for rows or needs
        // none any more.
        s.cv.wait(lock, [&] {
            return s.builder_ended || s.stopped || s.builder_waiting || s.held.size() < FEED_STRIPS;
        });
        if (s.builder_ended || s.stopped) return;
        if (!s.spare.empty()) {
            data = std::move(s.spare.back());
            s.spare.pop_back();
        }
    }
    // The copy is made outside the lock so the builder can go on meanwhile. Three bands of 256
    // rows, 1000 samples wide at 2 bytes each, come to 1536000 bytes.
    const std::size_t bytes = std::size_t{s.bands} * rows * s.row_bytes();
    data.resize(bytes);
    std::memcpy(data.data(), strip, bytes);
    std::lock_guard lock(s.m);
    s.held.push_back(HeldStrip{row0, rows, std::move(data)});
    s.published = row0 + rows;
    s.cv.notify_all();
}

// With packed true the builder goes on to its end, from the strips held and, for rows let go, from
// the source, which the pipeline must have stopped using. With false its next read fails. Either
// way this waits for the thread, and afterwards the error can be read without the lock.
std::expected<void, std::string> OverviewFeed::finish(bool packed) {
    State& s = *state_;
    {
        std::lock_guard lock(s.m);
        s.pack_ended = true;
        s.stopped = !packed;
        s.cv.notify_all();
    }
    if (s.builder.joinable()) s.builder.join();
    s.held.clear();
    if (!s.error.empty()) return std::unexpected(s.error);
    return {};
}

}  // namespace vorn
