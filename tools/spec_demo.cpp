// Parses a spec blob (a file, or a built-in sample) and prints its header.
#include <vorn.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    std::vector<unsigned char> blob;
    if (argc > 1) {
        // A file that cannot be opened leaves the blob empty, so the outcome then rests on what
        // vorn_spec_parse says.
        std::ifstream in(argv[1], std::ios::binary);
        blob.assign(std::istreambuf_iterator<char>(in), {});
    } else {
        // 1000 x 1000 pixels in 256 x 256 tiles, 3 bands of 16-bit unsigned samples.
        const unsigned char fixed[26] = {0x3C, 0x33, 0x3C, 0x33, 1, 0, 0xE8, 0x03, 0, 0,
                                         0xE8, 0x03, 0, 0, 0, 1, 0, 1, 3, 0,
                                         16, 1, 16, 0, 0, 0};
        blob.assign(fixed, fixed + 26);
        // One four-byte entry per tile: 1000 pixels need 4 tiles of 256 each way, and 16 positions
        // times 3 bands make 48. Changing the sample's size, tiles or bands changes this count.
        for (int t = 0; t < 48; ++t) blob.insert(blob.end(), {100, 0, 0, 0});
    }
    vorn_spec* spec = nullptr;
    // The error text is fetched straight after the failing call, before any other library call.
    if (vorn_spec_parse(blob.data(), blob.size(), &spec) != VORN_OK) {
        std::fprintf(stderr, "spec rejected: %s\n", vorn_last_error());
        return 1;
    }
    vorn_header h;
    vorn_spec_header(spec, &h);
    std::printf("vorn %s (C API %d, OpenZL format %d)\n", vorn_version_string(),
                vorn_api_version(), vorn_openzl_format_version());
    // The cast makes the offset match %llu whatever 64-bit type the header uses.
    std::printf("size %ux%u, tiles %ux%u (%u across, %u down), %u bands, %u bits, format %u, "
                "first tile at %llu\n",
                h.width, h.height, h.tile_width, h.tile_height, h.tiles_across, h.tiles_down,
                h.band_count, h.bits_per_sample, h.sample_format,
                static_cast<unsigned long long>(h.first_tile_offset));
    // Pairs with the successful parse; the header was filled into a local struct and printed
    // before this.
    vorn_spec_destroy(spec);
    return 0;
}
