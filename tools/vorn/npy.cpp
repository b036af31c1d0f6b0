#include "npy.hpp"

#include <cstdio>
#include <memory>

namespace vorn::cli {

std::string npy_descr(std::uint8_t bits_per_sample, std::uint8_t sample_format) {
    const std::string bytes = std::to_string(bits_per_sample / 8);
    const std::string half = std::to_string(bits_per_sample / 16);
    const char* order = bits_per_sample == 8 ? "|" : "<";
    switch (sample_format) {
        case 1: return bits_per_sample <= 64 ? order + std::string("u") + bytes : "";
        case 2: return bits_per_sample <= 64 ? order + std::string("i") + bytes : "";
        case 3: return bits_per_sample >= 16 && bits_per_sample <= 64 ? "<f" + bytes : "";
        case 5:
            if (bits_per_sample != 32 && bits_per_sample != 64) return "";
            return "[('re', '<i" + half + "'), ('im', '<i" + half + "')]";
        case 6:
            if (bits_per_sample == 32) return "[('re', '<f2'), ('im', '<f2')]";
            if (bits_per_sample == 64 || bits_per_sample == 128) return "<c" + bytes;
            return "";
        default: return "";
    }
}

std::string npy_header(const std::string& descr, std::span<const std::int64_t> shape) {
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
    return std::fclose(f.release()) == 0 && written;
}

}  // namespace vorn::cli
