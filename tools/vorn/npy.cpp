/*
 * Writes and reads .npy files. On the way out, write_npy has npy_header build the padded text
 * header and puts the samples straight after it. On the way in, read_npy goes through the file in
 * order, magic, length, dict, samples, and stops at the first thing it cannot accept. dict_value
 * and parse_shape find the values by searching the text, not by parsing Python.
 */
#include "npy.hpp"

#include "spec/pixel_types.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace vorn::cli {

std::string npy_descr(std::uint8_t bits_per_sample, std::uint8_t sample_format) {
    const PixelType* t = find_pixel_type(bits_per_sample, sample_format);
    return t != nullptr ? std::string(t->npy_descr) : std::string();
}

std::string npy_header(const std::string& descr, std::span<const std::int64_t> shape) {
    // A record dtype is a Python list and goes in bare, while a simple dtype needs quotes.
    const bool record = !descr.empty() && descr.front() == '[';
    std::string dict = "{'descr': " + (record ? descr : "'" + descr + "'") +
                       ", 'fortran_order': False, 'shape': (";
    for (std::size_t i = 0; i < shape.size(); ++i)
        dict += (i > 0 ? ", " : "") + std::to_string(shape[i]);
    if (shape.size() == 1) dict += ',';  // a tuple of one: "(3,)"
    dict += "), }";
    // Magic, version 1.0, a two-byte length, the dict, spaces, a newline.
    const std::size_t unpadded = 10 + dict.size() + 1;
    dict.append((64 - unpadded % 64) % 64, ' ');
    dict += '\n';
    // The explicit length keeps the final zero byte, at which a plain C string would end. The
    // dict's length follows with its low byte first.
    std::string header("\x93NUMPY\x01\x00", 8);
    header += static_cast<char>(dict.size() & 0xFF);
    header += static_cast<char>(dict.size() >> 8);
    return header + dict;
}

bool write_npy(const std::string& path, const std::string& descr,
               std::span<const std::int64_t> shape, const void* data, std::size_t size) {
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> f(std::fopen(path.c_str(), "wb"));
    if (!f) return false;
    const std::string header = npy_header(descr, shape);
    const bool written = std::fwrite(header.data(), 1, header.size(), f.get()) == header.size() &&
                         std::fwrite(data, 1, size, f.get()) == size;
    // Closing flushes the buffer and can fail, so its result counts too. release() comes first to
    // keep Closer from closing the file a second time; Closer serves the case where an exception
    // leaves the function early.
    return std::fclose(f.release()) == 0 && written;
}

namespace {

// The text of a header dict's value for key: a quoted string, a bracketed
// list, or a parenthesised tuple. Empty when absent.
std::string dict_value(const std::string& dict, const std::string& key) {
    const auto at = dict.find("'" + key + "'");
    if (at == std::string::npos) return "";
    auto start = dict.find(':', at);
    if (start == std::string::npos) return "";
    start = dict.find_first_not_of(' ', start + 1);
    if (start == std::string::npos) return "";
    const char open = dict[start];
    // A record dtype and a shape contain commas, so they end at their own bracket. A bare word
    // ends at the comma, which is left out: "False, 'shape'" gives "False". Brackets and quotes
    // stay in the result.
    const char close = open == '[' ? ']' : open == '(' ? ')' : open == '\'' ? '\'' : ',';
    const auto end = dict.find(close, start + 1);
    if (end == std::string::npos) return "";
    return dict.substr(start, end - start + (close == ',' ? 0 : 1));
}

std::vector<std::int64_t> parse_shape(const std::string& tuple) {
    std::vector<std::int64_t> shape;
    // -1 means that no digit has been seen since the last separator, so the closing bracket of
    // "(3,)" adds no second entry.
    std::int64_t value = -1;
    for (char c : tuple) {
        if (c >= '0' && c <= '9') {
            // Stops before value * 10 + 9 could overflow. The empty result then fails the caller's
            // test for 2 or 3 dimensions.
            if (value > (INT64_MAX - 9) / 10) return {};
            value = (value < 0 ? 0 : value * 10) + (c - '0');
        } else if (c == ',' || c == ')') {
            if (value >= 0) shape.push_back(value);
            value = -1;
        } else if (c != ' ' && c != '(' && c != 'L') {
            return {};
        }
    }
    return shape;
}

}  // namespace

// Failures are told through error alone, which is not cleared here, so the caller must pass an
// empty string. The array returned with an error may be partly filled.
NpyArray read_npy(const std::string& path, std::string& error) {
    NpyArray array;
    std::ifstream in(path, std::ios::binary);
    char magic[8];
    if (!in.read(magic, 8) || std::memcmp(magic, "\x93NUMPY", 6) != 0) {
        error = "not a .npy file: " + path;
        return array;
    }
    const int major = static_cast<unsigned char>(magic[6]);
    unsigned char len_bytes[4] = {};
    // Version 1 stores the header length in two bytes, versions 2 and 3 in four.
    const int len_size = major == 1 ? 2 : 4;
    if (major < 1 || major > 3 || !in.read(reinterpret_cast<char*>(len_bytes), len_size)) {
        error = "unsupported .npy version in " + path;
        return array;
    }
    std::uint32_t header_len = 0;
    // A two-byte length fills the lower half of the zeroed integer, which gives the right value on
    // a little-endian host.
    std::memcpy(&header_len, len_bytes, len_size);
    std::string dict(header_len, ' ');
    if (header_len > (1u << 20) || !in.read(dict.data(), header_len)) {
        error = "truncated .npy header in " + path;
        return array;
    }
    if (dict_value(dict, "fortran_order") != "False") {
        error = "Fortran-ordered arrays are not supported; save a C-ordered one";
        return array;
    }
    std::string descr = dict_value(dict, "descr");
    if (descr.size() >= 2 && descr.front() == '\'') descr = descr.substr(1, descr.size() - 2);
    // Looks the dtype up backwards, by spelling each candidate type and comparing text. The empty
    // test matters because npy_descr also returns an empty string for pairs it does not know. No
    // match leaves bits_per_sample at 0.
    for (int format : {1, 2, 3, 5, 6})
        for (int bits : {8, 16, 32, 64, 128})
            if (!descr.empty() && npy_descr(bits, format) == descr) {
                array.bits_per_sample = static_cast<std::uint8_t>(bits);
                array.sample_format = static_cast<std::uint8_t>(format);
            }
    if (array.bits_per_sample == 0) {
        error = "unsupported .npy dtype " + descr;
        return array;
    }
    array.shape = parse_shape(dict_value(dict, "shape"));
    if (array.shape.size() != 2 && array.shape.size() != 3) {
        error = "a raster array has 2 (y, x) or 3 (b, y, x) dimensions";
        return array;
    }
    unsigned __int128 bytes = array.bits_per_sample / 8;
    for (auto d : array.shape) bytes *= static_cast<std::uint64_t>(d);
    // Refuses a zero-length dimension and caps the allocation below at 1 TiB. A 3 x 100 x 200
    // array of 32-bit samples comes to 240000 bytes.
    if (bytes == 0 || bytes > (std::uint64_t{1} << 40)) {
        error = "empty or oversized array in " + path;
        return array;
    }
    array.data.resize(static_cast<std::size_t>(bytes));
    if (!in.read(reinterpret_cast<char*>(array.data.data()),
                 static_cast<std::streamsize>(array.data.size()))) {
        error = "truncated .npy data in " + path;
        array.data.clear();
    }
    return array;
}

}  // namespace vorn::cli
