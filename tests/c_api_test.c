/* The C interface as a C11 caller uses it. */
#include <vorn.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;
static int checks = 0;

/* A failed check is counted and printed but does not stop the run, so later checks still execute. */
#define CHECK(cond)                                                   \
    do {                                                              \
        ++checks;                                                     \
        if (!(cond)) {                                                \
            ++failures;                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                             \
    } while (0)

/* memcpy stores the value in host byte order and works at unaligned offsets, such as the 32-bit
   field at 6. */
static void put32(unsigned char* p, uint32_t v) { memcpy(p, &v, 4); }
static void put16(unsigned char* p, uint16_t v) { memcpy(p, &v, 2); }

int main(void) {
    CHECK(vorn_api_version() == 1);
    CHECK(strcmp(vorn_version_string(), "0.8.3") == 0);
    CHECK(vorn_openzl_format_version() == 24);
    CHECK(vorn_last_error() == NULL);

    /* 10 x 10 pixels in 8 x 8 tiles, one band of bytes: 4 tiles. */
    unsigned char blob[26 + 16];
    /* The header fills 26 bytes, and one 32-bit entry per tile follows it, 16 bytes for the 4
       tiles. */
    put32(blob, VORN_SPEC_MAGIC);
    put16(blob + 4, VORN_SPEC_VERSION);
    put32(blob + 6, 10);
    put32(blob + 10, 10);
    put16(blob + 14, 8);
    put16(blob + 16, 8);
    put16(blob + 18, 1);
    blob[20] = 8;
    blob[21] = 1;
    put32(blob + 22, 4096);
    for (int t = 0; t < 4; ++t) put32(blob + 26 + 4 * t, 50);

    vorn_spec* spec = NULL;
    /* One byte short: 41 bytes arrive where the header's tile count calls for 26 + 4 * 4 = 42. */
    CHECK(vorn_spec_parse(blob, sizeof blob - 1, &spec) == VORN_ERR_SPEC);
    CHECK(vorn_last_error() && strcmp(vorn_last_error(), "blob size does not match tile count") == 0);
    /* The failed parse left the pointer as it was, so there is nothing to destroy. */
    CHECK(spec == NULL);
    CHECK(vorn_spec_parse(blob, sizeof blob, &spec) == VORN_OK);
    /* Success also removes the message of the failed call before it. */
    CHECK(vorn_last_error() == NULL);

    vorn_header h;
    CHECK(vorn_spec_header(spec, &h) == VORN_OK);
    /* 10 pixels in tiles of 8 round up to 2 each way. */
    CHECK(h.width == 10 && h.height == 10 && h.tiles_across == 2 && h.tiles_down == 2);
    CHECK(h.band_count == 1 && h.bits_per_sample == 8 && h.sample_format == 1);
    CHECK(h.first_tile_offset == 4096);
    CHECK(vorn_spec_header(NULL, &h) == VORN_ERR_INVALID_ARGUMENT);
    CHECK(vorn_last_error() && strcmp(vorn_last_error(), "vorn_spec_header: null argument") == 0);
    vorn_clear_error();
    CHECK(vorn_last_error() == NULL);

    vorn_spec_destroy(spec);
    vorn_spec_destroy(NULL);
    vorn_free(NULL);

    printf("%d passed, %d failed\n", checks - failures, failures);
    /* The exit status is what tells a test runner about failed checks. */
    return failures == 0 ? 0 : 1;
}
