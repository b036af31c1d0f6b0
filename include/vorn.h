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
                                        paletted rasters, else CUBIC */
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
