/*
 * Builds test inputs: a scratch folder, a raster filled from a formula, and a file written from
 * that raster. make_pattern walks bands, rows and columns, takes a value for the position from
 * field and has encode store it as bytes of the pixel type. write_fixture passes write_raster a
 * view that borrows the pattern's memory, so the pattern must stay alive and unresized while a
 * view is in use. The values depend on nothing but the arguments, so a test can rebuild the same
 * raster.
 */
#include "support/fixtures.hpp"

#include "write/sample_type.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace vorn::test {

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so the template must be a writable string that ends in
    // them.
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

RasterView Pattern::view() const {
    RasterView v;
    v.data = data.data();
    v.width = width;
    v.height = height;
    v.band_count = band_count;
    v.dtype = dtype;
    return v;
}

namespace {

std::uint64_t mix(std::uint64_t x) {  // splitmix64's finaliser
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// In [0.1, 0.95): smooth across the image, shifted per band and component.
double field(std::uint32_t seed, std::uint32_t band, std::uint32_t row, std::uint32_t col,
             int component) {
    const double smooth = 0.3 * std::sin(col * 0.071 + band * 0.9 + component * 1.3) *
                          std::cos(row * 0.053 + seed * 0.7);
    // The fields stay in separate bits while row and column are below 2^20, band below 256 and
    // seed below 2^14, so no two samples of such a raster share a hash input.
    const std::uint64_t h = mix((std::uint64_t{seed} << 48) ^ (std::uint64_t{band} << 40) ^
                                (std::uint64_t{row} << 20) ^ col ^ (std::uint64_t(component) << 62));
    // Dropping 11 bits leaves 53, which a double holds exactly; dividing by 2^53 gives [0, 1).
    const double noise = static_cast<double>(h >> 11) / 9007199254740992.0;
    return 0.5 + smooth + 0.1 * (band % 7) / 7.0 - 0.05 + 0.02 * noise;
}

std::uint16_t to_half(float f) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
    const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000);
    const int exponent = static_cast<int>((x >> 23) & 0xFF) - 127 + 15;
    const std::uint32_t mantissa = x & 0x7FFFFF;
    if (exponent <= 0) return sign;  // too small for a normal half: zero
    if (exponent >= 31) return sign | 0x7C00;
    std::uint32_t h = sign | (std::uint32_t(exponent) << 10) | (mantissa >> 13);
    const std::uint32_t rest = mantissa & 0x1FFF;
    // A carry out of the mantissa runs into the exponent, which gives the next half up. 1 + 2^-11
    // is a tie above the even 0x3C00 and stays there; 1 + 3 * 2^-11 is a tie above the odd 0x3C01
    // and becomes 0x3C02.
    if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h;  // nearest, ties to even
    return static_cast<std::uint16_t>(h);
}

// One component of `bytes` bytes from v in [0, 1).
void encode(double v, std::uint8_t format, std::size_t bytes, std::byte* out) {
    const auto put = [out](auto x) { std::memcpy(out, &x, sizeof x); };
    const bool is_float = format == 3 || format == 6;
    const bool is_signed = format == 2 || format == 5;
    if (is_float) {
        if (bytes == 2) put(to_half(static_cast<float>(v * 200 - 100)));
        if (bytes == 4) put(static_cast<float>(v * 2000 - 1000));
        if (bytes == 8) put(v * 2e6 - 1e6);
        return;
    }
    // The spans stay inside the integer types' ranges, since an out-of-range conversion from
    // double is undefined. For signed 16 bits, v = 0.5 gives 32500 - 32500 = 0.
    const double span = bytes == 1 ? 250.0 : bytes == 2 ? 65000.0 : bytes == 4 ? 4e9 : 1e15;
    const double x = is_signed ? v * span - span / 2 : v * span;
    switch (bytes) {
        case 1: is_signed ? put(static_cast<std::int8_t>(x)) : put(static_cast<std::uint8_t>(x)); break;
        case 2: is_signed ? put(static_cast<std::int16_t>(x)) : put(static_cast<std::uint16_t>(x)); break;
        case 4: is_signed ? put(static_cast<std::int32_t>(x)) : put(static_cast<std::uint32_t>(x)); break;
        default: is_signed ? put(static_cast<std::int64_t>(x)) : put(static_cast<std::uint64_t>(x)); break;
    }
}

}  // namespace

Pattern make_pattern(GDALDataType dtype, std::uint32_t width, std::uint32_t height,
                     std::uint16_t band_count, std::uint32_t seed) {
    const auto type = sample_type_of(dtype);
    if (!type) throw std::invalid_argument("make_pattern: no TIFF sample type for " + type_name(dtype));
    Pattern p{dtype, width, height, band_count, type->bytes(), {}};
    p.data.resize(std::size_t{band_count} * height * width * p.sample_bytes);
    const bool complex = type->sample_format == 5 || type->sample_format == 6;
    const int components = complex ? 2 : 1;
    // A complex sample is two components of half its size, stored one after the other. The loops
    // below run in the order Pattern::sample indexes, so out just moves forward.
    const std::size_t part = p.sample_bytes / components;
    std::byte* out = p.data.data();
    for (std::uint32_t b = 0; b < band_count; ++b)
        for (std::uint32_t r = 0; r < height; ++r)
            for (std::uint32_t c = 0; c < width; ++c)
                for (int k = 0; k < components; ++k, out += part)
                    encode(field(seed, b, r, c, k), type->sample_format, part, out);
    return p;
}

std::vector<std::byte> write_fixture(const std::string& path, const Pattern& pattern,
                                     std::uint16_t tile_width, std::uint16_t tile_height,
                                     int threads) {
    WriteOptions options;
    options.tile_width = tile_width;
    options.tile_height = tile_height;
    options.threads = threads;
    auto blob = write_raster(path.c_str(), pattern.view(), options);
    if (!blob) throw std::runtime_error("write_fixture " + path + ": " + blob.error());
    return std::move(*blob);
}

}  // namespace vorn::test
