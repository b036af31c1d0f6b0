/*
 * Turns one survey of a file's tiles into text: a line for each graph, a line for unreadable tiles
 * when there are some, and a single verdict on checksums drawn from the survey's counts. A failed
 * survey becomes a line of output and an early return, so the caller does not learn of it.
 */
#include "codec_print.hpp"

#include <cstdio>

namespace vorn::cli {

void print_tile_codecs(const char* path, const Header& header) {
    const auto survey = survey_tile_codecs(path, header);
    if (!survey) {
        std::printf("Tile graphs: unknown (%s)\n", survey.error().c_str());
        return;
    }
    std::printf("Tile graphs:\n");
    for (const auto& [graph, tiles] : survey->graphs)
        std::printf("  %s: %llu\n", graph.c_str(), static_cast<unsigned long long>(tiles));
    if (survey->unreadable != 0)
        std::printf("  unreadable: %llu\n", static_cast<unsigned long long>(survey->unreadable));
    const std::uint64_t surveyed = header.tile_count - survey->unreadable;
    // Unreadable tiles are left out of the comparison: of 10 tiles with 2 unreadable, 8 with a
    // stored checksum still count as all. The zero test keeps 0 == 0 from passing as a yes.
    const auto on_all = [&](std::uint64_t tiles) { return tiles == surveyed && surveyed != 0; };
    const char* kinds = on_all(survey->with_stored_checksum) && on_all(survey->with_content_checksum)
                            ? "yes, over the stored bytes and the decoded samples"
                        : on_all(survey->with_stored_checksum) && survey->with_content_checksum == 0
                            ? "yes, over the stored bytes"
                        : on_all(survey->with_content_checksum) && survey->with_stored_checksum == 0
                            ? "yes, over the decoded samples"
                        : survey->with_checksums == 0 ? "no"
                                                      : "some tiles";
    std::printf("Frame checksums: %s\n", kinds);
}

}  // namespace vorn::cli
