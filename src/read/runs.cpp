#include "read/runs.hpp"

#include <algorithm>
#include <numeric>

namespace vorn {

RunPlan plan_runs(std::span<const TileJob> jobs) {
    RunPlan p;
    p.order.resize(jobs.size());
    std::iota(p.order.begin(), p.order.end(), 0u);
    std::stable_sort(p.order.begin(), p.order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const TileJob &x = jobs[a], &y = jobs[b];
        if (x.reader != y.reader) return std::less<>()(x.reader, y.reader);
        return x.offset < y.offset;
    });
    for (std::uint32_t i = 0; i < p.order.size(); ++i) {
        const TileJob& job = jobs[p.order[i]];
        const std::uint64_t end = job.offset + job.compressed_bytes;
        if (!p.runs.empty()) {
            Run& last = p.runs.back();
            const std::uint64_t last_end = last.offset + last.size;
            // Jobs of one tile (a repeated band) or overlapping ranges join
            // whatever their size; otherwise a small gap is bridged while
            // the run stays within its bound.
            const bool joins = last.reader == job.reader && job.offset <= last_end + RUN_MERGE_GAP &&
                               (job.offset < last_end ||
                                std::max(end, last_end) - last.offset <= RUN_MAX_BYTES);
            if (joins) {
                last.size = std::max(end, last_end) - last.offset;
                ++last.count;
                continue;
            }
        }
        p.runs.push_back({job.reader, job.offset, job.compressed_bytes, i, 1});
    }
    return p;
}

}  // namespace vorn
