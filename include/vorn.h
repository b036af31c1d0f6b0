/* vorn: fast reads of OpenZL-tiled BigTIFF rasters through a spec blob.
 *
 * The C interface. Every function that can fail returns one of the VORN_
 * result codes below: VORN_OK (0) on success, with its outputs written;
 * otherwise a code and a message for the calling thread in vorn_last_error(),
 * with every output left as the caller put it and nothing allocated. No
 * function prints, and none lets an exception out. Every function may be
 * called from any number of threads at once; the last error is the calling
 * thread's own. Memory that a function hands out is released with
 * vorn_free(); spec handles with vorn_spec_destroy().
 *
 * While a function runs, GDAL's failure messages raised on the calling thread
 * are kept as its last error (a later message of the call replaces them) and
 * nothing of GDAL's reaches the caller's own error handler. Paths go to
 * GDAL's virtual file layer: local files, /vsimem/, /vsicurl/, /vsis3/ and
 * the rest. A local path that is not a regular file (a directory, a FIFO, a
 * device) is refused before it is opened. */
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

/* Result codes. No function returns any other value. */
/* Success; the outputs are written. */
#define VORN_OK 0
/* A required pointer is null or a required count 0, the arguments disagree
 * (a list and its count, a buffer too small, a size that overflows), or a
 * layout pattern or CRS is refused. */
#define VORN_ERR_INVALID_ARGUMENT 1
/* A read failed: a file that cannot be opened, a band or image out of range,
 * a window outside the raster, a tile that cannot be read or decoded. */
#define VORN_ERR_READ 2
/* The spec blob was refused; the message says why ("bad magic", ...). */
#define VORN_ERR_SPEC 3
/* The file is not a conforming file, or could not be opened or read; the
 * message is the first rule it breaks, then the file and the cause. */
#define VORN_ERR_INDEX 4
/* Memory could not be had; the message is "allocation failed". */
#define VORN_ERR_OUT_OF_MEMORY 6
/* Something unexpected (threads that cannot be started, ...); the message
 * is its text, or "unknown exception". */
#define VORN_ERR_INTERNAL 99

/* Spec blob constants (format version 1). */
#define VORN_SPEC_MAGIC 0x333c333cu
#define VORN_SPEC_VERSION 1

/* A parsed spec blob; opaque, immutable, shareable between threads: any
 * number of threads may read through one handle at once. */
typedef struct vorn_spec vorn_spec;

/* The inspectable fields of a spec. The tile count is tiles_across x
 * tiles_down x band_count; the pixel type follows from bits_per_sample and
 * sample_format (TIFF's SampleFormat: 1 unsigned, 2 signed, 3 floating
 * point, 5 complex integer, 6 complex floating point). */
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

/* A destination layout compiled from a pattern such as "n b y x": the axis
 * letters n (image), b (band), y (row), x (column), outermost first, each
 * once; parentheses group axes into one dimension ("n (b y) x"). */
typedef struct vorn_layout {
    int64_t shape[4];   /* one entry per group; entries from ndim on are 0 */
    int32_t ndim;       /* number of groups, 1 to 4 */
    int64_t strides[4]; /* in samples, axis order n, b, y, x */
    int32_t natural_order;
} vorn_layout;

/* Versions and errors. None of these can fail, and none changes the last
 * error but vorn_clear_error. */

/* The version of this C interface: 1. */
VORN_EXPORT int vorn_api_version(void);
/* The library's version, VORN_VERSION_STRING of the header it was built
 * with ("0.8.3"), from static storage. */
VORN_EXPORT const char* vorn_version_string(void);
/* The OpenZL format version the library writes and reads: 24. */
VORN_EXPORT int vorn_openzl_format_version(void);
/* The calling thread's last message, or NULL when there is none (after a
 * success, or vorn_clear_error). Valid until this thread's next call of a
 * function that returns a result code, or of vorn_clear_error, or its end;
 * never freed by the caller. */
VORN_EXPORT const char* vorn_last_error(void);
/* Empties the calling thread's last error. */
VORN_EXPORT void vorn_clear_error(void);
/* Releases memory this interface handed out (an index blob, GeoKey payloads,
 * georeferencing JSON): the C runtime's free. NULL does nothing; memory from
 * anywhere else must not be passed. */
VORN_EXPORT void vorn_free(void* p);

/* Specs. */

/* Parses the size bytes of a spec blob at blob into a new handle stored in
 * *out. The blob is not referenced afterwards.
 * Returns VORN_OK; VORN_ERR_INVALID_ARGUMENT ("vorn_spec_parse: null or
 * empty argument") when blob or out is NULL or size is 0; VORN_ERR_SPEC when
 * the blob is refused, with the reason ("blob shorter than header", "bad
 * magic", "unsupported version", "invalid bits per sample", "invalid sample
 * format", "invalid dimensions", "blob size does not match tile count",
 * "tile count overflows uint32", "tile byte count is zero", "reconstructed
 * offsets overflow"); VORN_ERR_OUT_OF_MEMORY; VORN_ERR_INTERNAL. */
VORN_EXPORT int vorn_spec_parse(const void* blob, size_t size, vorn_spec** out);
/* Releases a handle of vorn_spec_parse; NULL does nothing. A handle still in
 * use on another thread must not be released. */
VORN_EXPORT void vorn_spec_destroy(vorn_spec* spec);
/* Fills *out with the spec's fields.
 * Returns VORN_OK, or VORN_ERR_INVALID_ARGUMENT ("vorn_spec_header: null
 * argument") when spec or out is NULL. */
VORN_EXPORT int vorn_spec_header(const vorn_spec* spec, vorn_header* out);

/* Indexing. */

/* The spec blob of the conforming file at path, read from its header and
 * directory (never its tiles): a new buffer stored in *out_blob (released
 * with vorn_free) and its length, 26 + 4 x the tile count, in *out_size.
 * Returns VORN_OK; VORN_ERR_INVALID_ARGUMENT ("vorn_index_file: null
 * argument") when an argument is NULL; VORN_ERR_INDEX when the file cannot
 * be opened ("could not open: " and the path, then the cause: "could not
 * open: a.tif: No such file or directory"; "could not open: /tmp (a
 * directory, not a regular file)"), cannot be read, or breaks the profile
 * (little-endian BigTIFF, one directory, tiled, band-separate, OpenZL
 * compression, tiles back to back): the message is the first rule broken,
 * then the file, and for a failed read the file's size ("could not read the
 * 16-byte BigTIFF header (in a.tif, which holds 10 bytes)"); at most 255
 * characters; VORN_ERR_OUT_OF_MEMORY; VORN_ERR_INTERNAL. */
VORN_EXPORT int vorn_index_file(const char* path, void** out_blob, size_t* out_size);

/* Layouts. */

/* Compiles a layout pattern for n images, b bands, y rows and x columns into
 * *out: the shape of each group, and per axis (order n, b, y, x) its stride
 * in samples, the innermost axis 1; natural_order is 1 when the axes, read
 * left to right, are exactly n b y x (or b y x without n). The read
 * functions compile their pattern the same way.
 * Returns VORN_OK; VORN_ERR_INVALID_ARGUMENT with "vorn_compile_layout: null
 * argument" when pattern or out is NULL, or with the refusal ("extents n, b,
 * y, x must be positive", "unknown axis 'q' (expected n, b, y, x)", "n > 1
 * needs n in the pattern", "layout size overflows int64", ...);
 * VORN_ERR_OUT_OF_MEMORY; VORN_ERR_INTERNAL. */
VORN_EXPORT int vorn_compile_layout(const char* pattern, int64_t n, int64_t b, int64_t y,
                                    int64_t x, vorn_layout* out);

/* Reads. The window is y (first row), h (rows), x (first column), w (columns);
 * bands are numbered from 1 and images of a stack too; a NULL band list (with
 * a count of 0) means all bands in order. Samples arrive as the file stores
 * them, in its pixel type and the machine's byte order, at the places the
 * pattern gives; bytes of dst beyond the read's size are not touched. After a
 * failed read dst may hold part of the pixels. Each file is opened and closed
 * within the call.
 *
 * Failures common to the reads: VORN_ERR_INVALID_ARGUMENT when a list and
 * its count disagree ("bands and n_bands must agree (both empty or both
 * set)"), the pattern is refused (vorn_compile_layout's messages; so h or w
 * below 1 fails here, before any file is touched), the size overflows
 * ("requested read size overflows size_t") or dst_size is below it ("dst
 * buffer too small for the requested read"); VORN_ERR_READ when a band is
 * out of range ("band 5 out of range [1, 3]"), the window lies outside the
 * raster ("requested window out of bounds"), a file cannot be opened ("could
 * not open: " and the path, then the cause, as for vorn_index_file), or a
 * tile cannot be read or decoded ("vorn: " and the cause, then the file,
 * band, tile, offset and size);
 * VORN_ERR_OUT_OF_MEMORY; VORN_ERR_INTERNAL. */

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

/* Reads the window of the given bands of the file at path, described by
 * spec, into dst (dst_size bytes, at least bands x bytes per sample x h x w).
 * pattern NULL means "b y x".
 * Returns VORN_OK, a failure above, or VORN_ERR_INVALID_ARGUMENT ("vorn_read:
 * null argument") when path, spec or dst is NULL. */
VORN_EXPORT int vorn_read(const char* path, const vorn_spec* spec, const int* bands,
                          size_t n_bands, int y, int h, int x, int w, const char* pattern,
                          int threads, void* dst, size_t dst_size);

/* Reads the same window of the same bands of count images (paths[i] described
 * by specs[i], all of one size, tile size, band count and pixel type), of the
 * images n_index selects (n_n numbers from 1; NULL and 0: all, in order),
 * image k of the selection in the pattern's k-th n slot. pattern NULL means
 * "n b y x" for two or more selected images, "b y x" for one. dst_size is at
 * least selected images x bytes per sample x bands x h x w.
 * Returns VORN_OK, a failure above (prefixed with the image: "image 2: could
 * not open: ..."), or: VORN_ERR_INVALID_ARGUMENT with "vorn_read_stack: null
 * or empty argument" (paths, specs or dst NULL, or count 0), "n_index and n_n
 * must agree (both empty or both set)", "vorn_read_stack: null entry at index
 * " and the 0-based index; VORN_ERR_READ when an image differs from the
 * first ("image 2: band count mismatch") or a selected number is out of
 * range ("n=4 out of range [1, 3]"). */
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
 * the pattern (NULL means "n b y x") arranges one item's images and bands,
 * and every item has as many of both, of one sample type. dst_size is at
 * least items x images x bytes per sample x bands x h x w. All tiles of all
 * items are planned together, and each tile is decoded once however many
 * items need it.
 * Returns VORN_OK, a failure above prefixed with the item ("item 3: image 1:
 * requested window out of bounds"), or VORN_ERR_INVALID_ARGUMENT with
 * "vorn_read_windows: null or empty argument" (items or dst NULL, or n_items
 * 0), "vorn_read_windows: item 3: null or empty stack", "vorn_read_windows:
 * item 3: null entry at index " and the 0-based index, or "item 3: bands and
 * n_bands must agree (both empty or both set)". */
VORN_EXPORT int vorn_read_windows(const vorn_window_item* items, size_t n_items, int h, int w,
                                  const char* pattern, int threads, void* dst, size_t dst_size);

/* GeoTIFF key payloads (tags 34735, 34736, 34737) for a coordinate reference
 * system given in any form GDAL accepts ("EPSG:32633", WKT, PROJJSON, ...),
 * raster type PixelIsPoint when pixel_is_point is non-zero, else PixelIsArea:
 * three new buffers and their lengths in bytes, each released with vorn_free;
 * an empty payload is handed out as NULL with length 0.
 * Returns VORN_OK; VORN_ERR_INVALID_ARGUMENT with "vorn_geokeys: null
 * argument" when a pointer argument is NULL, or with the refusal
 * ("unrecognised CRS: " and the text, "GTiff driver unavailable", ...);
 * VORN_ERR_OUT_OF_MEMORY. */
VORN_EXPORT int vorn_geokeys(const char* crs, int pixel_is_point, void** keys, size_t* keys_len,
                             void** doubles, size_t* doubles_len, void** ascii,
                             size_t* ascii_len);

/* A file's georeferencing and GIS metadata as one JSON object (UTF-8, NUL
 * terminated, a new buffer stored in *json_out and released with vorn_free),
 * read from the tags of its first directory as GDAL's GTiff driver reads
 * them. Returns VORN_OK; VORN_ERR_INVALID_ARGUMENT ("vorn_georeference: null
 * argument") when an argument is NULL; VORN_ERR_READ when the file cannot be
 * opened or its directory read; VORN_ERR_OUT_OF_MEMORY; VORN_ERR_INTERNAL.
 * Keys: "crs_wkt", "geotransform" (six
 * numbers in GDAL's order), "area_or_point", "nodata" (one per band), and per
 * band "color_interpretation", "color_table", "descriptions", "scale",
 * "offset", "units", "band_metadata", "band_image_structure"; "metadata",
 * "gcps", "gcp_crs_wkt", "rpc", "warnings". Absent values are null;
 * non-finite numbers are written NaN, Infinity and -Infinity. */
VORN_EXPORT int vorn_georeference(const char* path, char** json_out);

/* ---------------------------------------------------------------- writing
 * Packing a raster into a conforming file, as `vorn pack` does: every file
 * (the raster, its spec blob DST.vornspec, overviews DST.ovr) is written
 * under a temporary name beside its final one and renamed into place once
 * complete, so a failure leaves nothing behind and any older file intact;
 * staging files of packs whose process is gone are removed first. On success
 * the file's spec blob is stored in *out_blob (release with vorn_free) and
 * its size in *out_size. Result codes: VORN_OK; VORN_ERR_INVALID_ARGUMENT
 * for a null pointer or an option, raster or description that cannot be
 * honoured (nothing is written); VORN_ERR_WRITE when the pack fails (the
 * message names the destination or source and the system's cause, e.g.
 * "could not write out.tif, tile 216: No space left on device", or refuses
 * a destination that is one of the source's files); VORN_ERR_OUT_OF_MEMORY;
 * VORN_ERR_INTERNAL. */
#define VORN_ERR_WRITE 7

/* Pack options. All zero (NULL) is the default of `vorn pack`. */
typedef struct vorn_write_options {
    int tile_size;      /* tile width and height, 1 to 65535; 0: 256 */
    int threads;        /* compression threads; 0: every core */
    const char* profile; /* "fast", "default" or "small"; NULL: "default" */
    int no_checksums;   /* non-zero: frames without their checksum */
    const char* overviews; /* "auto", "none" or levels such as "2,4,8"; NULL: "auto" */
    const char* overview_resampling; /* a GDAL resampling name; NULL: NEAREST for
                                        paletted rasters, else AVERAGE */
} vorn_write_options;

/* A caller's samples: sample (band, row, col) lies at data + band *
 * band_stride + row * line_stride + col * pixel_stride (bytes, any sign);
 * all three strides 0 means packed band-sequential. The type is a stored
 * type as in vorn_header (bits_per_sample, sample_format: 1 unsigned, 2
 * signed, 3 float, 5 complex integer, 6 complex float). */
typedef struct vorn_raster {
    const void* data;
    uint32_t width;
    uint32_t height;
    uint16_t band_count;
    uint8_t bits_per_sample;
    uint8_t sample_format;
    int64_t pixel_stride;
    int64_t line_stride;
    int64_t band_stride;
} vorn_raster;

/* What a written raster carries besides its pixels; every field may be NULL. */
typedef struct vorn_description {
    const char* crs;                       /* any text GDAL understands (EPSG:32633, WKT, PROJJSON) */
    const double* geotransform;            /* six numbers in GDAL's order */
    const char* nodata;                    /* one value for all bands: "nan", "-9999", ... */
    const char* const* band_descriptions;  /* band_count names (a NULL entry: none) */
    const char* const* metadata;           /* "KEY=VALUE" items, NULL-terminated */
} vorn_description;

/* Packs any raster GDAL can read. */
VORN_EXPORT int vorn_pack(const char* src, const char* dst, const vorn_write_options* options,
                          void** out_blob, size_t* out_size);

/* Packs a caller's samples with their description (NULL: none); overviews
 * as for vorn_pack where GDAL can resample the type. */
VORN_EXPORT int vorn_write(const char* dst, const vorn_raster* raster,
                           const vorn_description* description,
                           const vorn_write_options* options, void** out_blob, size_t* out_size);

#ifdef __cplusplus
}
#endif

#endif /* VORN_H */
