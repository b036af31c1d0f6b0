// The GeoTIFF probe parser on arbitrary bytes: keys or a message, and keys
// never hold more bytes than the input.
#include "geo/probe_parser.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = vorn::geo::parse_probe({reinterpret_cast<const std::byte*>(data), size});
    if (!parsed) {
        if (parsed.error().empty()) std::abort();
        return 0;
    }
    const vorn::GeoKeys& k = *parsed;
    if (k.key_directory.empty()) std::abort();
    if (k.key_directory.size() > size || k.double_params.size() > size ||
        k.ascii_params.size() > size)
        std::abort();
    return 0;
}
