// TIFF constants shared by every module that reads or writes a directory.
#pragma once

#include <cstdint>

namespace vorn::tiff {

// Holds the numbers that the TIFF reading and writing code must agree on: header fields, record
// sizes, tags, field types and the width of each type. The sizes feed straight into offset
// arithmetic, so a changed value moves everything laid out behind it. Both bytes of the order mark
// are equal, so it reads the same in either byte order.
constexpr std::uint16_t BYTE_ORDER_II = 0x4949;
constexpr std::uint16_t VERSION_CLASSIC = 42;
constexpr std::uint16_t VERSION_BIG = 43;
constexpr std::uint16_t OFFSET_SIZE = 8;
constexpr std::uint64_t HEADER_BYTES = 16;
// Tag 2, type 2, count 8 and value or offset 8 bytes.
constexpr std::uint64_t ENTRY_BYTES = 20;
// Classic TIFF: an 8-byte header, 12-byte entries with 4 bytes of value.
constexpr std::uint64_t CLASSIC_HEADER_BYTES = 8;
// Tag 2, type 2, count 4 and value or offset 4 bytes.
constexpr std::uint64_t CLASSIC_ENTRY_BYTES = 12;

namespace tag {
constexpr std::uint16_t IMAGE_WIDTH = 256;
constexpr std::uint16_t IMAGE_LENGTH = 257;
constexpr std::uint16_t BITS_PER_SAMPLE = 258;
constexpr std::uint16_t COMPRESSION = 259;
constexpr std::uint16_t PHOTOMETRIC = 262;
constexpr std::uint16_t DOCUMENT_NAME = 269;
constexpr std::uint16_t IMAGE_DESCRIPTION = 270;
constexpr std::uint16_t SAMPLES_PER_PIXEL = 277;
constexpr std::uint16_t MIN_SAMPLE_VALUE = 280;
constexpr std::uint16_t MAX_SAMPLE_VALUE = 281;
constexpr std::uint16_t X_RESOLUTION = 282;
constexpr std::uint16_t Y_RESOLUTION = 283;
constexpr std::uint16_t PLANAR_CONFIGURATION = 284;
constexpr std::uint16_t RESOLUTION_UNIT = 296;
constexpr std::uint16_t SOFTWARE = 305;
constexpr std::uint16_t DATE_TIME = 306;
constexpr std::uint16_t ARTIST = 315;
constexpr std::uint16_t HOST_COMPUTER = 316;
constexpr std::uint16_t PREDICTOR = 317;
constexpr std::uint16_t COLOR_MAP = 320;
constexpr std::uint16_t TILE_WIDTH = 322;
constexpr std::uint16_t TILE_LENGTH = 323;
// Offsets and byte counts are parallel tables: entry i of both describes the same tile.
constexpr std::uint16_t TILE_OFFSETS = 324;
constexpr std::uint16_t TILE_BYTE_COUNTS = 325;
constexpr std::uint16_t SUB_IFDS = 330;
constexpr std::uint16_t EXTRA_SAMPLES = 338;
constexpr std::uint16_t SAMPLE_FORMAT = 339;
constexpr std::uint16_t XMP = 700;
constexpr std::uint16_t COPYRIGHT = 33432;
constexpr std::uint16_t MODEL_PIXEL_SCALE = 33550;
constexpr std::uint16_t MODEL_TIEPOINT = 33922;
constexpr std::uint16_t MODEL_TRANSFORMATION = 34264;
constexpr std::uint16_t ICC_PROFILE = 34675;
constexpr std::uint16_t GEO_KEY_DIRECTORY = 34735;
constexpr std::uint16_t GEO_DOUBLE_PARAMS = 34736;
constexpr std::uint16_t GEO_ASCII_PARAMS = 34737;
constexpr std::uint16_t GDAL_METADATA = 42112;
constexpr std::uint16_t GDAL_NODATA = 42113;
constexpr std::uint16_t RPC_COEFFICIENTS = 50844;
}  // namespace tag

namespace type {
constexpr std::uint16_t BYTE = 1;
constexpr std::uint16_t ASCII = 2;
constexpr std::uint16_t SHORT = 3;
constexpr std::uint16_t LONG = 4;
constexpr std::uint16_t DOUBLE = 12;
constexpr std::uint16_t LONG8 = 16;
}  // namespace type

// Stored as a SHORT, so it must stay within 65535.
constexpr std::uint16_t COMPRESSION_OPENZL = 60000;
// Each band has tiles of its own, so the tile tables hold tiles per band times bands entries.
constexpr std::uint16_t PLANAR_SEPARATE = 2;

// Bytes per value of a field type; 0 for types that cannot be read.
constexpr std::uint64_t type_size(std::uint16_t field_type) {
    switch (field_type) {
        case 1: case 2: case 6: case 7: return 1;        // BYTE ASCII SBYTE UNDEFINED
        case 3: case 8: return 2;                        // SHORT SSHORT
        case 4: case 9: case 11: return 4;               // LONG SLONG FLOAT
        // A RATIONAL (5, 10) is two 4-byte halves but counts as one value.
        case 5: case 10: case 12: case 16: case 17: case 18: return 8;
        // raw_entry divides by this result, so it may be given only the types listed above.
        default: return 0;                               // 0, IFD (13), 14, 15, above 18
    }
}

}  // namespace vorn::tiff
