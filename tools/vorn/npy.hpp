// NumPy's .npy format (version 1.0): a small text header with the dtype and
// shape, then the raw samples in C order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorn::cli {

// The NumPy dtype of a TIFF sample type, little-endian; complex integers and
// complex halves, which NumPy lacks, as (re, im) records. Empty when unknown.
std::string npy_descr(std::uint8_t bits_per_sample, std::uint8_t sample_format);

// The complete header, padded so the data starts on a 64-byte boundary.
std::string npy_header(const std::string& descr, std::span<const std::int64_t> shape);

// Writes header and data to path; false with errno-style failure when it cannot.
bool write_npy(const std::string& path, const std::string& descr,
               std::span<const std::int64_t> shape, const void* data, std::size_t size);

// A C-ordered array of 2 (rows, columns) or 3 (bands, rows, columns)
// dimensions read whole from a .npy file, with its TIFF sample type.
struct NpyArray {
    std::uint8_t bits_per_sample = 0;
    std::uint8_t sample_format = 0;
    std::vector<std::int64_t> shape;
    std::vector<std::byte> data;
};

// The array, or a message saying why the file cannot serve as a raster.
NpyArray read_npy(const std::string& path, std::string& error);

}  // namespace vorn::cli
