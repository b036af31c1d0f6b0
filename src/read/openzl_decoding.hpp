// The OpenZL functions that decode and inspect frames, as one table per
// OpenZL build: the baseline x86-64 build, and where the library was built
// with it, an x86-64-v3 build whose vector decoders need AVX2 and BMI2. Both
// write the same bytes; the reader takes the fastest one the CPU runs.
#pragma once

#include <openzl/openzl.h>
#include <openzl/zl_reflection.h>

#include <cstddef>
#include <optional>
#include <string_view>

namespace vorn {

struct OpenzlDecoding {
    const char* name;  // "x86-64-v3" or "baseline"
    ZL_DCtx* (*dctx_create)();
    void (*dctx_free)(ZL_DCtx*);
    ZL_Report (*dctx_set_stream_arena)(ZL_DCtx*, ZL_DataArenaType);
    ZL_Report (*decompress_typed)(ZL_DCtx*, ZL_OutputInfo*, void*, std::size_t, const void*,
                                  std::size_t);
    const char* (*error_code_to_string)(ZL_ErrorCode);
    ZL_ReflectionCtx* (*reflection_create)();
    void (*reflection_free)(ZL_ReflectionCtx*);
    ZL_Report (*reflection_set_compressed_frame)(ZL_ReflectionCtx*, const void*, std::size_t);
    std::size_t (*reflection_codec_count)(const ZL_ReflectionCtx*);
    const ZL_CodecInfo* (*reflection_codec)(const ZL_ReflectionCtx*, std::size_t);
    const char* (*codec_name)(const ZL_CodecInfo*);
};

// The build every x86-64 CPU runs.
const OpenzlDecoding& openzl_baseline_decoding();

// The x86-64-v3 build, when the library holds one and this CPU runs it.
const OpenzlDecoding* openzl_v3_decoding();

// Which build decodes: x86-64-v3 when there is one, unless `baseline_env`
// (the value of VORN_OPENZL_BASELINE, or null) is set to anything but "" or "0".
const OpenzlDecoding& choose_openzl_decoding(const char* baseline_env, const OpenzlDecoding* v3);

// The build this process decodes with, chosen on first use.
const OpenzlDecoding& openzl_decoding();

}  // namespace vorn
