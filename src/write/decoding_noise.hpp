// While an overview build runs, GDAL's GTiff decoding threads may report
// failures about the temporary in-memory TIFF each of them decodes a block
// through ("/vsimem/decompress_<address>.tif"): GDAL 3.6 gives that TIFF an
// invalid ExtraSamples value, so libtiff prints "Bad value 3 for
// "ExtraSamples" tag" once per block of a 4-band source, 1000 times and then
// GDAL's "More than 1000 errors" notice. They say nothing of the source or
// the overviews, and come from GDAL's own threads, which report to the
// process-wide handler. This guard puts a filter in front of that handler
// which drops those messages alone and forwards all others unchanged.
#pragma once

namespace vorn {

class DecodingNoiseFilter {
public:
    DecodingNoiseFilter();
    ~DecodingNoiseFilter();
    DecodingNoiseFilter(const DecodingNoiseFilter&) = delete;
    DecodingNoiseFilter& operator=(const DecodingNoiseFilter&) = delete;
};

// Whether a message is one the filter drops.
bool is_decoding_noise(const char* message);

}  // namespace vorn
