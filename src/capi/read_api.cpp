// C entry points of the window and stack reads.
#include "capi/frame.hpp"
#include "capi/spec_handle.hpp"
#include "read/reads.hpp"

#include <vorn/vorn.hpp>

#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

namespace {

using vorn::capi::fail;

// The caller's list, or 1..count when none was given.
std::vector<int> list_or_sequence(const int* values, size_t size, std::size_t count) {
    // A given list keeps its order and its repeats. Only the pointer decides here, not the size,
    // so callers must first make sure that the two agree. The braces choose the iterator-pair
    // constructor, since pointers cannot be list elements of type int.
    if (values != nullptr) return {values, values + size};
    std::vector<int> all(count);
    // Bands and images are numbered from 1: a count of 3 gives 1, 2, 3, and a count of 0 gives an
    // empty list.
    std::iota(all.begin(), all.end(), 1);
    return all;
}

// The product of the factors, or nothing when it does not fit.
std::optional<std::uint64_t> checked_product(std::initializer_list<std::uint64_t> factors) {
    std::uint64_t total = 1;
    // Each step is checked, because a product that wrapped round could look small enough for the
    // buffer. Factors of 2^32 and 2^32 make 2^64, which does not fit, so the result is nothing
    // rather than 0.
    for (const auto f : factors)
        if (__builtin_mul_overflow(total, f, &total)) return std::nullopt;
    return total;
}

// Checks the buffer against the read's size: 0 when it is large enough.
int check_dst_size(std::initializer_list<std::uint64_t> factors, size_t dst_size) {
    const auto required = checked_product(factors);
    // The second test matters where size_t is narrower than 64 bits: the product may fit the
    // 64-bit total and still be more than a buffer can hold. Three bands of 2-byte samples in a
    // 256 by 256 window need 3 * 2 * 256 * 256 = 393216 bytes; a larger buffer is accepted too.
    if (!required || *required > SIZE_MAX)
        return fail(VORN_ERR_INVALID_ARGUMENT, "requested read size overflows size_t");
    if (dst_size < *required)
        return fail(VORN_ERR_INVALID_ARGUMENT, "dst buffer too small for the requested read");
    return VORN_OK;
}

// Every failure of a read is VORN_ERR_READ, whatever its cause: a band, an
// image or a window out of range and images that differ too, as callers
// rely on (the checks of the arguments above are VORN_ERR_INVALID_ARGUMENT).
// It keeps a GDAL failure captured on this thread during the read.
int read_failed(const vorn::Error& error) {
    // The read's own message is stored only when none is there yet, so the more specific one
    // survives. The code is returned either way.
    if (vorn::capi::last_error_empty()) vorn::capi::set_last_error(error.message);
    return VORN_ERR_READ;
}

constexpr const char* BANDS_DISAGREE = "bands and n_bands must agree (both empty or both set)";

}  // namespace

extern "C" {

int vorn_read(const char* path, const vorn_spec* spec, const int* bands, size_t n_bands, int y,
              int h, int x, int w, const char* pattern, int threads, void* dst, size_t dst_size) {
    return vorn::capi::call([&] {
        if (path == nullptr || spec == nullptr || dst == nullptr)
            return fail(VORN_ERR_INVALID_ARGUMENT, "vorn_read: null argument");
        // Refuses a null list with a size and a list with size 0. Without this, null bands with
        // n_bands 2 would quietly select every band, as list_or_sequence looks only at the
        // pointer.
        if ((bands == nullptr) != (n_bands == 0)) return fail(VORN_ERR_INVALID_ARGUMENT, BANDS_DISAGREE);
        const vorn::Header& header = spec->header;
        const auto band_list = list_or_sequence(bands, n_bands, header.band_count);
        // The 1 is the number of images, as this entry point reads a single file. The layout is
        // compiled before the buffer is looked at, so a bad pattern is reported ahead of a buffer
        // that is too small.
        auto layout = vorn::compile_layout(pattern != nullptr ? pattern : "b y x", 1,
                                           static_cast<std::int64_t>(band_list.size()), h, w);
        if (!layout) return fail(VORN_ERR_INVALID_ARGUMENT, layout.error());
        // The size counts the bands selected, not those in the file. The casts are required, since
        // a braced list of 64-bit unsigned values does not accept a plain int.
        if (const int r = check_dst_size({band_list.size(), header.bytes_per_sample,
                                          static_cast<std::uint64_t>(h),
                                          static_cast<std::uint64_t>(w)},
                                         dst_size);
            r != VORN_OK)
            return r;
        auto read = vorn::try_read_window(path, header, band_list, y, h, x, w, *layout,
                                      static_cast<std::byte*>(dst), threads);
        return read ? VORN_OK : read_failed(read.error());
    });
}

int vorn_read_stack(const char* const* paths, const vorn_spec* const* specs, size_t count,
                    const int* n_index, size_t n_n, const int* bands, size_t n_bands, int y, int h,
                    int x, int w, const char* pattern, int threads, void* dst, size_t dst_size) {
    return vorn::capi::call([&] {
        if (paths == nullptr || specs == nullptr || count == 0 || dst == nullptr)
            return fail(VORN_ERR_INVALID_ARGUMENT, "vorn_read_stack: null or empty argument");
        if ((n_index == nullptr) != (n_n == 0))
            return fail(VORN_ERR_INVALID_ARGUMENT,
                        "n_index and n_n must agree (both empty or both set)");
        if ((bands == nullptr) != (n_bands == 0)) return fail(VORN_ERR_INVALID_ARGUMENT, BANDS_DISAGREE);
        // Every entry is checked, also those n_index leaves out, because the headers of all of
        // them are taken below. The index in the message counts from 0, unlike the numbers in
        // n_index.
        for (size_t i = 0; i < count; ++i)
            if (paths[i] == nullptr || specs[i] == nullptr)
                return fail(VORN_ERR_INVALID_ARGUMENT,
                            "vorn_read_stack: null entry at index " + std::to_string(i));
        // The first spec supplies the default band list and the sample size, even when n_index
        // does not select that image.
        const vorn::Header& first = specs[0]->header;
        const auto selection = list_or_sequence(n_index, n_n, count);
        const auto band_list = list_or_sequence(bands, n_bands, first.band_count);
        // The number of images selected decides, not the number passed: five paths with one entry
        // in n_index give "b y x", without an image axis.
        const char* const default_pattern = selection.size() >= 2 ? "n b y x" : "b y x";
        auto layout = vorn::compile_layout(pattern != nullptr ? pattern : default_pattern,
                                           static_cast<std::int64_t>(selection.size()),
                                           static_cast<std::int64_t>(band_list.size()), h, w);
        if (!layout) return fail(VORN_ERR_INVALID_ARGUMENT, layout.error());
        // Only selected images take room in the buffer: two chosen out of ten count as 2 here.
        if (const int r = check_dst_size({selection.size(), first.bytes_per_sample,
                                          band_list.size(), static_cast<std::uint64_t>(h),
                                          static_cast<std::uint64_t>(w)},
                                         dst_size);
            r != VORN_OK)
            return r;
        // One header for each path, in the same order and not narrowed to the selection, whose
        // numbers are positions in the full list.
        std::vector<const vorn::Header*> headers(count);
        for (size_t i = 0; i < count; ++i) headers[i] = &specs[i]->header;
        auto read = vorn::try_read_stack({paths, count}, headers, selection, band_list, y, h, x, w,
                                     *layout, static_cast<std::byte*>(dst), threads);
        return read ? VORN_OK : read_failed(read.error());
    });
}

int vorn_read_windows(const vorn_window_item* items, size_t n_items, int h, int w,
                      const char* pattern, int threads, void* dst, size_t dst_size) {
    return vorn::capi::call([&] {
        if (items == nullptr || n_items == 0 || dst == nullptr)
            return fail(VORN_ERR_INVALID_ARGUMENT, "vorn_read_windows: null or empty argument");
        // All items are checked before anything is built from them, so the second loop can follow
        // their pointers without further tests. Messages number the items from 1, but the entries
        // inside a stack from 0.
        for (size_t k = 0; k < n_items; ++k) {
            const vorn_window_item& item = items[k];
            const std::string name = "item " + std::to_string(k + 1) + ": ";
            if (item.paths == nullptr || item.specs == nullptr || item.count == 0)
                return fail(VORN_ERR_INVALID_ARGUMENT,
                            "vorn_read_windows: " + name + "null or empty stack");
            for (size_t i = 0; i < item.count; ++i)
                if (item.paths[i] == nullptr || item.specs[i] == nullptr)
                    return fail(VORN_ERR_INVALID_ARGUMENT, "vorn_read_windows: " + name +
                                                               "null entry at index " +
                                                               std::to_string(i));
            if ((item.bands == nullptr) != (item.n_bands == 0))
                return fail(VORN_ERR_INVALID_ARGUMENT, name + BANDS_DISAGREE);
        }
        // These vectors get their full length at once and outlive the read. Growing them inside
        // the loop could move the inner lists after a batch entry had been made from them.
        std::vector<std::vector<const vorn::Header*>> headers(n_items);
        std::vector<std::vector<int>> band_lists(n_items);
        std::vector<vorn::WindowItem> batch(n_items);
        for (size_t k = 0; k < n_items; ++k) {
            const vorn_window_item& item = items[k];
            for (size_t i = 0; i < item.count; ++i) headers[k].push_back(&item.specs[i]->header);
            // Each item falls back to the band count of its own first image. Element 0 exists
            // because an item with a count of 0 was refused above.
            band_lists[k] = list_or_sequence(item.bands, item.n_bands, headers[k][0]->band_count);
            batch[k] = {{item.paths, item.count}, headers[k], band_lists[k], item.y, item.x};
        }
        const vorn::Header& first = *headers[0][0];
        // The first item alone gives the image and band counts for the layout. The default keeps
        // the image axis even for stacks of one image, unlike vorn_read_stack.
        auto layout = vorn::compile_layout(pattern != nullptr ? pattern : "n b y x",
                                           static_cast<std::int64_t>(items[0].count),
                                           static_cast<std::int64_t>(band_lists[0].size()), h, w);
        if (!layout) return fail(VORN_ERR_INVALID_ARGUMENT, layout.error());
        // The number of items is one more factor: 4 items of 2 images, with 3 bands of 2-byte
        // samples in 64 by 64 windows, need 4 * 2 * 3 * 2 * 64 * 64 = 196608 bytes.
        if (const int r = check_dst_size({n_items, items[0].count, first.bytes_per_sample,
                                          band_lists[0].size(), static_cast<std::uint64_t>(h),
                                          static_cast<std::uint64_t>(w)},
                                         dst_size);
            r != VORN_OK)
            return r;
        auto read = vorn::try_read_windows(batch, h, w, *layout, static_cast<std::byte*>(dst), threads);
        return read ? VORN_OK : read_failed(read.error());
    });
}

}
