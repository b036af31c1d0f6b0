// The one reading of a "NUM_THREADS" value, as an open option, a creation
// option or GDAL's GDAL_NUM_THREADS configuration option.
#pragma once

namespace vorn {

struct ThreadOption {
    bool all_cpus = false;  // "ALL_CPUS", in any case
    int count = 0;          // otherwise the number atoi reads, saturated to int
};

// Null reads as 0.
ThreadOption parse_thread_option(const char* text);

}  // namespace vorn
