// vorn pack: any GDAL-readable raster into a conforming file, with its spec
// blob beside it (DST.vornspec) and in base64 on stdout.
#include "cli_support.hpp"
#include "commands.hpp"
#include "npy.hpp"
#include "staged_output.hpp"

#include <vorn/vorn.hpp>

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vorn::cli {

namespace {

// Turns the command line into WriteOptions and two paths, then sends the source down one of two
// routes: pack_npy for a name ending in .npy, pack_source for the rest. Both write under the names
// StagedOutput supplies and hand back the spec blob or an error text. GDAL failures raised on the
// way are collected by HeldFailures and printed when the route succeeded. The order at the end
// matters: the staged files must be complete before commit, and the blob goes to stdout after it,
// so a failed pack prints no blob.
constexpr const char* USAGE =
    "Usage: vorn pack [--help] [--tile-size <n>] [--threads <n>] [-q]\n"
    "                 [--profile fast|default|small] [--no-checksums]\n"
    "                 [--overviews auto|none|<levels>] [--overview-resampling <name>]\n"
    "                 <src_dataset> <dst_filename>\n"
    "\n"
    "Converts any raster GDAL can read into a conforming file: a little-endian\n"
    "BigTIFF whose band-separate tiles are OpenZL frames. Writes the file's spec\n"
    "blob to <dst_filename>.vornspec and prints it in base64. Georeferencing,\n"
    "nodata, colour interpretation, palette, descriptions, scale/offset/unit and\n"
    "metadata are kept as GDAL's GTiff driver stores them, a mask of the source's\n"
    "own as GDAL keeps one beside a file (<dst_filename>.msk); a warning names\n"
    "what cannot be kept (attribute tables, subdatasets, the source's overviews\n"
    "when none are built).\n"
    "Overviews are built beside the file, where GDAL reads them\n"
    "(<dst_filename>.ovr, and .msk.ovr for the mask): by default for a raster\n"
    "larger than 1024 pixels on a side, levels 2, 4, 8, ... until the smallest\n"
    "fits in one tile (as GDAL's COG driver), a tiled pixel-interleaved GTiff\n"
    "compressed with ZSTD level 2 and a predictor (DEFLATE where libtiff lacks\n"
    "ZSTD; COMPRESS_OVERVIEW, INTERLEAVE_OVERVIEW, ZSTD_LEVEL_OVERVIEW and\n"
    "gdaladdo's other settings, set in the environment, still apply). They are\n"
    "built while the file is packed, by GDAL's overview builder from the rows\n"
    "the pack reads: the .ovr gdaladdo would build on the packed file.\n"
    "A .npy source gets none.\n"
    "All files are written under temporary names and renamed into place once\n"
    "complete; companions of an older file that this pack does not write\n"
    "(.msk, .ovr, .msk.ovr, .aux.xml) are removed, the older overviews before\n"
    "the file is replaced. A destination that is the source file is refused.\n"
    "Temporary files of the same destination left by packs whose process is\n"
    "gone (killed, crashed) are removed first.\n"
    "A source ending in .npy is a NumPy array of (y, x) or (b, y, x) samples,\n"
    "in any type vorn stores (complex integers as ('re', 'im') records).\n"
    "\n"
    "Options:\n"
    "  --tile-size <n>  tile width and height in pixels, 1 to 65535 (default 256)\n"
    "  --threads <n>    compression threads, 0 for every core (default 0)\n"
    "  --profile <p>    where the file sits between size and decode speed: fast,\n"
    "                   default or small (below)\n"
    "  --no-checksums   frames without their checksum: 5 bytes smaller each, but\n"
    "                   a damaged tile may decode into wrong pixels\n"
    "  --overviews <l>  auto (default), none, or levels such as 2,4,8\n"
    "  --overview-resampling <name>\n"
    "                   GDAL's resampling for the overviews (default NEAREST for\n"
    "                   paletted rasters, else AVERAGE; masks always NEAREST)\n"
    "  -q, --quiet      no progress bar, no summary line on stderr\n"
    "  -h, --help       this help\n";

// Lets a unique_ptr<void> own a GDAL dataset handle, which in the C API is a plain void pointer.
// unique_ptr skips the deleter for null, so GDALClose gets a real handle.
struct DatasetCloser {
    void operator()(void* ds) const { GDALClose(ds); }
};


// The callback behind options.warning. It writes to stderr to leave stdout to the blob, and
// run_pack installs it whether or not --quiet is given.
void print_warning(const char* message, void*) {
    std::fprintf(stderr, "vorn pack: warning: %s\n", message);
}

// GDAL's failures raised while this thread packs. The pack's own error ends
// with GDAL's last message, so when the pack fails they would only print the
// cause a second time (and a failed read of a GTiff source five times, one
// line per layer of libtiff and GDAL); they are shown only when the pack
// succeeds anyway. Warnings and debug output pass as before.
class HeldFailures {
public:
    // GDAL keeps this object's address as the handler's user data, so the object must stay where
    // it is while installed; that is why copying is deleted.
    HeldFailures() { CPLPushErrorHandlerEx(&hold, this); }
    // Pops whatever handler is on top of this thread's stack, so a handler pushed later must be
    // popped before this object dies.
    ~HeldFailures() { CPLPopErrorHandler(); }
    HeldFailures(const HeldFailures&) = delete;
    HeldFailures& operator=(const HeldFailures&) = delete;

    // Calls the default handler directly rather than CPLError, so it works while hold is still
    // installed and adds nothing to the vector it is walking.
    void show() const {
        for (const auto& [number, message] : failures)
            CPLDefaultErrorHandler(CE_Failure, number, message.c_str());
    }

private:
    static void CPL_STDCALL hold(CPLErr level, CPLErrorNum number, const char* message) {
        // CPLErr values rise with severity, so this lets debug output and warnings through at once
        // and holds failures.
        if (level < CE_Failure) {
            CPLDefaultErrorHandler(level, number, message);
            return;
        }
        // GDAL calls this from its own code, which an exception must not unwind through. If memory
        // runs out while storing, that one message is dropped and the pack goes on. The text is
        // copied because GDAL's buffer does not outlast the call.
        try {
            static_cast<HeldFailures*>(CPLGetErrorHandlerUserData())
                ->failures.emplace_back(number, message != nullptr ? message : "");
        } catch (...) {
        }
    }

    std::vector<std::pair<CPLErrorNum, std::string>> failures;
};

// The size test comes first because the subtraction is unsigned and would wrap for a short text.
// For "a.npy" it compares the 4 characters from position 1. Case counts: "a.NPY" does not match
// ".npy" and is opened through GDAL.
bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::expected<std::vector<std::byte>, std::string> pack_npy(const char* src, const char* dst,
                                                            const std::string& staged,
                                                            const WriteOptions& options) {
    // Compares the source with the final destination, not with the staged name, since it is the
    // final name that will be replaced.
    if (auto problem = same_file_problem({src}, dst)) return std::unexpected(*problem);
    std::string error;
    const NpyArray array = read_npy(src, error);
    if (!error.empty()) return std::unexpected(error);
    // read_npy yields 2 or 3 dimensions, so counting from the end finds rows and columns in both
    // cases: (3, 100, 200) gives 3 bands of 100 by 200, and (100, 200) gives one band of the same
    // size.
    const auto dims = array.shape.size();
    RasterView view;
    // The view borrows the samples; array must stay alive until write_raster returns.
    view.data = array.data.data();
    view.band_count = static_cast<std::uint16_t>(dims == 3 ? array.shape[0] : 1);
    view.height = static_cast<std::uint32_t>(array.shape[dims - 2]);
    view.width = static_cast<std::uint32_t>(array.shape[dims - 1]);
    view.dtype = infer_gdal_type(array.bits_per_sample, array.sample_format);
    // The casts above may already have wrapped, for instance 65536 bands to 0, so this tests the
    // 64-bit shape itself and returns before the view is used. Rows and columns are held to the
    // int range GDAL uses for raster sizes.
    if ((dims == 3 && array.shape[0] > 65535) || array.shape[dims - 2] > 0x7FFFFFFF ||
        array.shape[dims - 1] > 0x7FFFFFFF)
        return std::unexpected("array too large for a raster");
    return write_raster(staged.c_str(), view, options);
}

// The file, its spec blob and the source's mask beside it, as the driver's
// CreateCopy writes them.
std::expected<std::vector<std::byte>, std::string> pack_source(const char* src, const char* dst,
                                                               const StagedOutput& output,
                                                               const WriteOptions& options) {
    auto opened = open_raster_source(src);
    if (!opened) return std::unexpected(opened.error());
    // Takes ownership at once, so each return below closes the dataset. It also stays open through
    // pack_dataset, whose result is computed before the local is destroyed.
    std::unique_ptr<void, DatasetCloser> source(*opened);
    // A dataset may consist of several files, so the destination is checked against the list
    // source_files gives for the open dataset, not just against src.
    if (auto problem = same_file_problem(source_files(source.get(), src), dst))
        return std::unexpected(*problem);
    return pack_dataset(source.get(), output.files(), options, src);
}

// On stderr, so stdout stays the blob alone for scripts.
void print_pack_summary(const std::vector<std::byte>& blob, const WriteOptions& options) {
    // By now the files are in place and the blob is printed, so a blob that does not parse costs
    // the summary line and leaves the exit code at 0.
    const auto h = parse_blob(blob);
    if (!h) return;
    std::uint64_t stored = 0;
    for (const auto count : h->tile_byte_counts) stored += count;
    // Starting with a double makes the whole product floating point, so large rasters do not
    // overflow 32 bits. With 1000 x 1000 pixels, 3 bands and 2-byte samples, raw is 6000000;
    // 2400000 stored bytes then give a ratio of 2.500. Stored counts tile bytes alone, without the
    // file's headers.
    const double raw = double(h->width) * h->height * h->band_count * h->bytes_per_sample;
    std::fprintf(stderr, "Profile: %s%s; compression ratio %.3f (%.0f raw bytes in %llu)\n",
                 profile_name(options.profile), options.checksums ? "" : ", no checksums",
                 stored != 0 ? raw / double(stored) : 0.0, raw,
                 static_cast<unsigned long long>(stored));
}

}  // namespace

// Parses left to right and stops at the first fault, so nothing touches the disk until the whole
// command line has been accepted.
int run_pack(int argc, char** argv) {
    WriteOptions options;
    options.threads = 0;
    bool quiet = false;
    std::vector<const char*> paths;
    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i];
        // Help wins wherever it stands, unless an earlier argument was already refused or took it
        // as its value.
        if (is_help(a)) {
            std::fputs(USAGE, stdout);
            std::fputs("\nProfiles:\n", stdout);
            for (const auto p : {CompressionProfile::fast, CompressionProfile::default_,
                                 CompressionProfile::small})
                std::printf("  %s: %s\n", profile_name(p), profile_summary(p));
            return 0;
        }
        const bool tile = std::strcmp(a, "--tile-size") == 0;
        if (tile || std::strcmp(a, "--threads") == 0) {
            if (i + 1 == argc) return usage_error(USAGE, std::string(a) + " needs a value");
            // Just one branch of the conditional runs, so i advances once and argv[i] below still
            // names the refused value. The upper limit 65535 is what makes the cast to 16 bits
            // lossless.
            const auto n = tile ? parse_number(argv[++i], 1, 65535) : parse_number(argv[++i], 0, 1024);
            if (!n)
                return usage_error(USAGE, std::string("invalid ") + a + " '" + argv[i] + "': expected " +
                                              (tile ? "1 to 65535" : "0 to 1024"));
            if (tile)
                options.tile_width = options.tile_height = static_cast<std::uint16_t>(*n);
            else
                options.threads = static_cast<int>(*n);
        } else if (std::strcmp(a, "--profile") == 0) {
            if (i + 1 == argc) return usage_error(USAGE, "--profile needs a value");
            const auto profile = profile_from_name(argv[++i]);
            if (!profile)
                return usage_error(USAGE, std::string("invalid --profile '") + argv[i] +
                                              "': expected fast, default or small");
            options.profile = *profile;
        } else if (std::strcmp(a, "--overviews") == 0) {
            if (i + 1 == argc) return usage_error(USAGE, "--overviews needs a value");
            auto levels = parse_overview_levels(argv[++i]);
            if (!levels) return usage_error(USAGE, "invalid --overviews: " + levels.error());
            // The parsed levels replace the whole overviews setting, so a resampling name given
            // earlier is carried over first. This makes the two options work in either order.
            levels->resampling = options.overviews.resampling;
            options.overviews = std::move(*levels);
        } else if (std::strcmp(a, "--overview-resampling") == 0) {
            if (i + 1 == argc) return usage_error(USAGE, "--overview-resampling needs a value");
            options.overviews.resampling = argv[++i];
        } else if (std::strcmp(a, "--no-checksums") == 0) {
            options.checksums = false;
        } else if (std::strcmp(a, "-q") == 0 || std::strcmp(a, "--quiet") == 0) {
            // A lone "-" fails the test after this one and counts as a path.
            quiet = true;
        } else if (a[0] == '-' && a[1] != '\0') {
            return usage_error(USAGE, std::string("unknown option ") + a);
        } else {
            paths.push_back(a);
        }
    }
    if (paths.size() != 2) return usage_error(USAGE, "expected a source and a destination");

    // GDALTermProgress draws on stdout, where the blob goes too. Requiring a terminal keeps the
    // bar out of pipes and redirected files.
    if (!quiet && isatty(STDOUT_FILENO)) options.progress = GDALTermProgress;
    options.warning = print_warning;
    // As the library's pack and write refuse it: before any pixel is read.
    if (auto problem = directory_problem(paths[1])) return report("pack", *problem);
    // Drivers must be registered before pack_source opens anything.
    GDALAllRegister();
    StagedOutput output(paths[1]);
    const bool npy = ends_with(paths[0], ".npy");
    // Declared outside the block so that it outlives the held failures; the handler is popped
    // before any error is reported or file committed.
    std::expected<std::vector<std::byte>, std::string> blob;
    {
        const HeldFailures held;
        blob = npy ? pack_npy(paths[0], paths[1], output.data_path(), options)
                   : pack_source(paths[0], paths[1], output, options);
        if (blob) held.show();
    }
    // The routes were given staged names, so their error text passes through with_final_names
    // before the user sees it.
    if (!blob) return report("pack", output.files().with_final_names(blob.error()));
    // pack_npy writes the raster alone, so its blob is stored here; pack_source has pack_dataset
    // store it. It has to happen before commit, which puts the staged files in place.
    if (npy && !write_file(output.spec_path(), *blob))
        return report("pack", "could not write " + output.spec_path());
    if (auto failed = output.commit()) return report("pack", *failed);
    std::printf("%s\n", to_base64(*blob).c_str());
    if (!quiet) print_pack_summary(*blob, options);
    return 0;
}


}  // namespace vorn::cli
