/* vorn: fast reads of OpenZL-tiled BigTIFF rasters through a spec blob.
 *
 * The C interface. Every function that can fail returns one of the VORN_
 * result codes and leaves a message for the calling thread in
 * vorn_last_error(). Memory that a function hands out is released with
 * vorn_free(); spec handles with vorn_spec_destroy(). */
#ifndef VORN_H
#define VORN_H

#include <stddef.h>
#include <stdint.h>

#include <vorn/version.h>

#if defined(_WIN32)
#  define VORN_EXPORT __declspec(dllexport)
#else
#  define VORN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define VORN_OK 0
#define VORN_ERR_INVALID_ARGUMENT 1
#define VORN_ERR_READ 2
#define VORN_ERR_SPEC 3
#define VORN_ERR_INDEX 4
#define VORN_ERR_OUT_OF_MEMORY 6
#define VORN_ERR_INTERNAL 99

/* Spec blob constants (format version 1). */
#define VORN_SPEC_MAGIC 0x333c333cu
#define VORN_SPEC_VERSION 1

/* A parsed spec blob; opaque, immutable, shareable between threads. */
typedef struct vorn_spec vorn_spec;

/* The inspectable fields of a spec. */
typedef struct vorn_header {
    uint32_t width;
    uint32_t height;
    uint16_t tile_width;
    uint16_t tile_height;
    uint16_t band_count;
    uint8_t bits_per_sample;
    uint8_t sample_format;
    uint32_t tiles_across;
    uint32_t tiles_down;
    uint64_t first_tile_offset;
} vorn_header;

/* A destination layout compiled from a pattern such as "n b y x". */
typedef struct vorn_layout {
    int64_t shape[4];   /* one entry per group; entries from ndim on are 0 */
    int32_t ndim;       /* number of groups, 1 to 4 */
    int64_t strides[4]; /* in samples, axis order n, b, y, x */
    int32_t natural_order;
} vorn_layout;

/* Versions and errors. */
VORN_EXPORT int vorn_api_version(void);
VORN_EXPORT const char* vorn_version_string(void);
VORN_EXPORT int vorn_openzl_format_version(void);
VORN_EXPORT const char* vorn_last_error(void);
VORN_EXPORT void vorn_clear_error(void);
VORN_EXPORT void vorn_free(void* p);

/* Specs. */
VORN_EXPORT int vorn_spec_parse(const void* blob, size_t size, vorn_spec** out);
VORN_EXPORT void vorn_spec_destroy(vorn_spec* spec);
VORN_EXPORT int vorn_spec_header(const vorn_spec* spec, vorn_header* out);

/* Indexing a conforming file into its spec blob (release with vorn_free). */
VORN_EXPORT int vorn_index_file(const char* path, void** out_blob, size_t* out_size);

/* Layouts. */
VORN_EXPORT int vorn_compile_layout(const char* pattern, int64_t n, int64_t b, int64_t y,
                                    int64_t x, vorn_layout* out);

/* Reads. The window is y (first row), h (rows), x (first column), w (columns);
 * bands are numbered from 1; a null band list means all bands in order. */

/* threads, in vorn_read, vorn_read_stack and vorn_read_windows alike:
 *   below 2 (0, 1, negative): every tile decodes on the calling thread, in
 *     order; nothing else starts;
 *   n >= 2: at most n tiles decode at once, on the calling thread and n - 1
 *     workers of the library's one pool, which grows to the largest count a
 *     read has asked for and keeps its workers for later reads (made on the
 *     first such read, never when the library loads); n above 1024 counts
 *     as 1024.
 * A call plans every tile of all its images and items first and decodes
 * them in one dispatch. (The Python package's threads=0 and the writer's
 * thread count of 0 mean every core; here 0 means the calling thread.) */
VORN_EXPORT int vorn_read(const char* path, const vorn_spec* spec, const int* bands,
                          size_t n_bands, int y, int h, int x, int w, const char* pattern,
                          int threads, void* dst, size_t dst_size);

VORN_EXPORT int vorn_read_stack(const char* const* paths, const vorn_spec* const* specs,
                                size_t count, const int* n_index, size_t n_n, const int* bands,
                                size_t n_bands, int y, int h, int x, int w,
                                const char* pattern, int threads, void* dst, size_t dst_size);

/* One item of a batch of windows: the window at row y, column x of one stack
 * (count images, specs[i] describing paths[i]), of the given bands (null for
 * all bands in order). */
typedef struct vorn_window_item {
    const char* const* paths;
    const vorn_spec* const* specs;
    size_t count;
    const int* bands;
    size_t n_bands;
    int y;
    int x;
} vorn_window_item;

/* The h x w window of every item, item k at dst + k * (the pattern's size):
 * the pattern (default "n b y x") arranges one item's images and bands, and
 * every item has as many of both, of one sample type. All tiles of all items
 * are decoded in one parallel dispatch, each tile once; messages name the
 * item ("item 3: ..."). */
VORN_EXPORT int vorn_read_windows(const vorn_window_item* items, size_t n_items, int h, int w,
                                  const char* pattern, int threads, void* dst, size_t dst_size);

/* GeoTIFF key payloads (tags 34735, 34736, 34737) for a coordinate reference
 * system; each non-null buffer is released with vorn_free. */
VORN_EXPORT int vorn_geokeys(const char* crs, int pixel_is_point, void** keys, size_t* keys_len,
                             void** doubles, size_t* doubles_len, void** ascii,
                             size_t* ascii_len);

/* A file's georeferencing and GIS metadata as one JSON object (UTF-8, NUL
 * terminated, released with vorn_free). Keys: "crs_wkt", "geotransform" (six
 * numbers in GDAL's order), "area_or_point", "nodata" (one per band), and per
 * band "color_interpretation", "color_table", "descriptions", "scale",
 * "offset", "units", "band_metadata", "band_image_structure"; "metadata",
 * "gcps", "gcp_crs_wkt", "rpc", "warnings". Absent values are null;
 * non-finite numbers are written NaN, Infinity and -Infinity. */
VORN_EXPORT int vorn_georeference(const char* path, char** json_out);

#ifdef __cplusplus
}
#endif

#endif /* VORN_H */
