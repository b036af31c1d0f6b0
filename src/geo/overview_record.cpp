/*
 * Turns reduction factors into level sizes, and sizes into a record's text and back. The parser
 * takes back what the writer makes of a non-empty list of positive sizes, and refuses the whole
 * text at its first fault.
 */
#include "geo/overview_record.hpp"

#include <charconv>

namespace vorn::geo {

std::vector<OverviewSize> overview_sizes(std::uint64_t width, std::uint64_t height,
                                         const std::vector<int>& factors) {
    std::vector<OverviewSize> sizes;
    for (const int f : factors) {
        const auto d = static_cast<std::uint64_t>(f);
        // Width 1025 at factor 2 gives (1025 + 1) / 2 = 513. A factor of 0 would divide by zero.
        sizes.push_back({static_cast<int>((width + d - 1) / d), static_cast<int>((height + d - 1) / d)});
    }
    return sizes;
}

std::string overview_record_text(const std::vector<OverviewSize>& sizes) {
    std::string text;
    for (const OverviewSize& s : sizes) {
        if (!text.empty()) text += ',';
        text += std::to_string(s.width) + "x" + std::to_string(s.height);
    }
    return text;
}

std::optional<std::vector<OverviewSize>> parse_overview_record(std::string_view text) {
    std::vector<OverviewSize> sizes;
    if (text.empty()) return std::nullopt;
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (true) {
        OverviewSize s;
        auto [x, ex] = std::from_chars(at, end, s.width);
        if (ex != std::errc{} || x == end || *x != 'x') return std::nullopt;
        auto [next, ey] = std::from_chars(x + 1, end, s.height);
        if (ey != std::errc{} || s.width <= 0 || s.height <= 0) return std::nullopt;
        sizes.push_back(s);
        if (next == end) return sizes;
        if (*next != ',') return std::nullopt;
        // A size must follow the comma: for "8x4," at equals end, from_chars fails and the text is
        // refused.
        at = next + 1;
    }
}

}  // namespace vorn::geo
