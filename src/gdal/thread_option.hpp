// The one reading of a "NUM_THREADS" value, as an open option, a creation
// option or GDAL's GDAL_NUM_THREADS configuration option.
#pragma once

namespace vorn {

struct ThreadOption {
    bool all_cpus = false;  // "ALL_CPUS", in any case
    int count = 0;          // otherwise the number atoi reads, saturated to int
    bool well_formed = true;  // "ALL_CPUS", null, or a whole number between blanks
};

// Null reads as 0.
ThreadOption parse_thread_option(const char* text);

// parse_thread_option, with one CE_Warning naming a value that is not well
// formed (as GTiff warns), which still reads as parse_thread_option reads it.
ThreadOption read_thread_option(const char* name, const char* text);

}  // namespace vorn
