// vorn read: a window of one file, or of a stack of files, into a .npy file,
// with a summary of what was read and how long the read took.
#include "cli_support.hpp"
#include "commands.hpp"
#include "npy.hpp"
#include "sample_stats.hpp"
#include "spec/blob_text.hpp"
#include "staged_output.hpp"

#include <vorn.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vorn::cli {

namespace {

// Parses the options, turns each input file into a parsed spec, and reads the requested samples
// into one buffer through vorn's C API. The first file's header supplies the default window and
// bands and the sample type for the whole run. vorn_compile_layout has to come before the read,
// because its shape sizes the buffer and its strides later tell band_stats where a band's samples
// lie. Helpers hand failures back as text, the C API through vorn_last_error, and both end the run
// through report. The .npy file is written last, from the same buffer.
const char* const USAGE =
    "Usage: vorn read FILE [--spec BLOB] [--window y,h,x,w] [--bands 1,3]\n"
    "                 [--layout \"y x b\"] [--threads N] [-o out.npy]\n"
    "       vorn read --stack FILE FILE... [--spec BLOB]... [--select 2,1] [...]\n"
    "\n"
    "Reads a window (default: the whole image) of the chosen bands (default: all)\n"
    "into a NumPy .npy file arranged by the layout pattern (default \"b y x\", or\n"
    "\"n b y x\" for a stack), and prints its shape, per-band minimum, maximum and\n"
    "mean, and the time the read took. Without -o nothing is written.\n"
    "\n"
    "  --spec BLOB     the file's spec blob: a file holding it raw or as base64,\n"
    "                  or the base64 text itself (default: index the file)\n"
    "  --stack         read several files of one geometry along the n axis\n"
    "  --select LIST   1-based images of the stack, in order, repeats allowed\n"
    "  --threads N     decoding threads (default 1)\n";

// Ties a spec handle to vorn_spec_destroy, so the specs already parsed are released when a later
// file fails and run_read returns early.
struct SpecDeleter {
    void operator()(vorn_spec* s) const { vorn_spec_destroy(s); }
};
using Spec = std::unique_ptr<vorn_spec, SpecDeleter>;

// An empty window, bands or select means the option was not given; run_read fills them in once the
// header is known. The layout pointer refers to argv text, which lives as long as the process.
struct Options {
    std::vector<std::string> files;
    std::vector<std::string> spec_args;
    std::vector<int> window;  // y, h, x, w
    std::vector<int> bands;
    std::vector<int> select;
    const char* layout = nullptr;
    int threads = 1;
    std::string out;
    bool stack = false;
};

// "1,3" into numbers within [min, max]; empty on any fault.
std::vector<int> parse_list(const char* text, long min, long max) {
    // The terminating NUL is handled like a comma so that the last item is stored too: for "1,3"
    // the comma stores 1 and the NUL stores 3 and returns. One bad item discards the whole list,
    // which is how callers tell a fault from a result.
    std::vector<int> out;
    std::string item;
    for (const char* p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            const auto v = parse_number(item.c_str(), min, max);
            if (!v) return {};
            out.push_back(static_cast<int>(*v));
            item.clear();
            if (*p == '\0') return out;
        } else {
            item += *p;
        }
    }
}

// Returns an empty string on success, else the message for the usage error; o may then be partly
// filled. The checks after the loop need the complete argument list, since --stack may follow the
// files.
std::string parse_options(int argc, char** argv, Options& o) {
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        // Steps i past the value, so the loop does not see it as an argument. It must be called
        // once per option and only where has_value holds.
        const auto value = [&] { return argv[++i]; };
        if (arg == "--stack") {
            o.stack = true;
        } else if (arg == "--spec" && has_value) {
            o.spec_args.push_back(value());
        } else if (arg == "--window" && has_value) {
            // The limits are those of int, so the cast in parse_list loses nothing. The minimum is
            // spelled as a subtraction because 2147483648 does not fit a 32-bit long.
            o.window = parse_list(value(), -2147483647L - 1, 2147483647L);
            if (o.window.size() != 4) return "--window needs four numbers: y,h,x,w";
        } else if (arg == "--bands" && has_value) {
            o.bands = parse_list(value(), -2147483647L - 1, 2147483647L);
            if (o.bands.empty()) return "--bands needs a comma-separated list of band numbers";
        } else if (arg == "--select" && has_value) {
            o.select = parse_list(value(), -2147483647L - 1, 2147483647L);
            if (o.select.empty()) return "--select needs a comma-separated list of image numbers";
        } else if (arg == "--layout" && has_value) {
            o.layout = value();
        } else if (arg == "--threads" && has_value) {
            const auto n = parse_number(value(), 1, 1024);
            if (!n) return "--threads needs a number from 1 to 1024";
            o.threads = static_cast<int>(*n);
        } else if (arg == "-o" && has_value) {
            // An option that lacks its value fails its has_value test and falls through to the
            // next branch, hence "incomplete" in that message. A lone "-" ends there as well.
            o.out = value();
        } else if (arg.starts_with("-")) {
            return "unknown or incomplete option '" + arg + "'";
        } else {
            o.files.push_back(arg);
        }
    }
    if (o.files.empty()) return "no input file";
    if (!o.stack && o.files.size() > 1) return "several files need --stack";
    // Specs pair with files by position, the second --spec with the second file, however the two
    // are interleaved on the command line.
    if (!o.spec_args.empty() && o.spec_args.size() != o.files.size())
        return "give --spec once per file, or not at all";
    if (!o.stack && !o.select.empty()) return "--select needs --stack";
    return {};
}

// The blob behind a --spec argument, or the file indexed when there is none.
std::optional<std::vector<std::byte>> blob_for(const std::string& file, const std::string* spec_arg,
                                               std::string& error) {
    // A null spec_arg selects indexing. On failure the reason is left in error and nullopt is
    // returned.
    if (spec_arg == nullptr) {
        void* blob = nullptr;
        size_t size = 0;
        if (vorn_index_file(file.c_str(), &blob, &size) != VORN_OK) {
            error = vorn_last_error();
            return std::nullopt;
        }
        // The blob comes from the C library's allocation, so it is copied into a vector and given
        // back with vorn_free, not with delete or free.
        std::vector<std::byte> out(size);
        std::memcpy(out.data(), blob, size);
        vorn_free(blob);
        return out;
    }
    if (auto text = read_blob_text(spec_arg->c_str(), OtherCharacters::refuse))
        return std::move(text->bytes);
    error = "--spec " + *spec_arg + ": neither a blob file nor base64 text";
    return std::nullopt;
}

// The separator depends on out being empty, so {1, 3} gives "1,3" and an empty list gives an empty
// string.
std::string join(const std::vector<int>& values) {
    std::string out;
    for (const int v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
    return out;
}

}  // namespace

int run_read(int argc, char** argv) {
    // Help is recognised as the first argument only; later on, parse_options rejects -h as an
    // unknown option.
    if (argc > 0 && is_help(argv[0])) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    Options o;
    if (const auto problem = parse_options(argc, argv, o); !problem.empty())
        return usage_error(USAGE, problem);

    // Before the read, which may take long: not after it.
    if (!o.out.empty())
        if (auto problem = output_problem(o.out))
            return report("read", "could not write " + o.out + ": " + *problem);

    std::vector<Spec> specs;
    // The loop keeps specs in the order of o.files, and the path and handle arrays below rely on
    // equal indices meaning the same file.
    for (std::size_t i = 0; i < o.files.size(); ++i) {
        std::string error;
        const auto blob = blob_for(o.files[i], o.spec_args.empty() ? nullptr : &o.spec_args[i], error);
        if (!blob) return report("read", o.files[i] + ": " + error);
        vorn_spec* spec = nullptr;
        if (vorn_spec_parse(blob->data(), blob->size(), &spec) != VORN_OK)
            return report("read", o.files[i] + ": " + vorn_last_error());
        specs.emplace_back(spec);
    }
    vorn_header h{};
    (void)vorn_spec_header(specs[0].get(), &h);

    // The order is y, height, x, width, so the whole image of a 200 wide, 100 high file becomes 0,
    // 100, 0, 200.
    if (o.window.empty()) o.window = {0, static_cast<int>(h.height), 0, static_cast<int>(h.width)};
    const int y = o.window[0], rows = o.window[1], x = o.window[2], cols = o.window[3];
    // Band and image numbers start at 1, so both defaults count from 1 up to and including the
    // last.
    if (o.bands.empty())
        for (int b = 1; b <= h.band_count; ++b) o.bands.push_back(b);
    if (o.select.empty())
        for (std::size_t k = 1; k <= o.files.size(); ++k) o.select.push_back(static_cast<int>(k));
    // The n axis counts selected images, not files: two files with --select 2,1,2 give n = 3. The
    // default pattern names that axis when n is above 1, so a stack of one image is arranged as "b
    // y x".
    const std::int64_t n = o.stack ? static_cast<std::int64_t>(o.select.size()) : 1;
    const char* pattern = o.layout != nullptr ? o.layout : n > 1 ? "n b y x" : "b y x";

    vorn_layout layout{};
    if (vorn_compile_layout(pattern, n, static_cast<std::int64_t>(o.bands.size()), rows, cols,
                            &layout) != VORN_OK)
        return report("read", std::string("--layout \"") + pattern + "\": " + vorn_last_error());
    const std::string descr = npy_descr(h.bits_per_sample, h.sample_format);
    const std::size_t sample_bytes = h.bits_per_sample / 8u;
    // Multiplies the sample size by each extent of the compiled layout. Three bands of 256 x 256
    // samples at 16 bits need 2 * 3 * 256 * 256 = 393216 bytes.
    std::size_t size = sample_bytes;
    for (int i = 0; i < layout.ndim; ++i) size *= static_cast<std::size_t>(layout.shape[i]);
    std::vector<std::byte> buffer(size);

    // The C API takes arrays of raw pointers. These borrow from o.files and specs, which must not
    // change or go away before the read returns.
    std::vector<const char*> paths;
    std::vector<const vorn_spec*> handles;
    for (std::size_t i = 0; i < o.files.size(); ++i) {
        paths.push_back(o.files[i].c_str());
        handles.push_back(specs[i].get());
    }
    // Indexing, spec parsing and the buffer's allocation are already done, so the reported time
    // covers the read call alone.
    const auto start = std::chrono::steady_clock::now();
    const int rc =
        o.stack ? vorn_read_stack(paths.data(), handles.data(), paths.size(), o.select.data(),
                                  o.select.size(), o.bands.data(), o.bands.size(), y, rows, x,
                                  cols, pattern, o.threads, buffer.data(), buffer.size())
                : vorn_read(paths[0], handles[0], o.bands.data(), o.bands.size(), y, rows, x, cols,
                            pattern, o.threads, buffer.data(), buffer.size());
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (rc != VORN_OK) return report("read", vorn_last_error());

    std::string shape;
    for (int i = 0; i < layout.ndim; ++i) shape += (i ? ", " : "") + std::to_string(layout.shape[i]);
    std::printf("%s: window y=%d h=%d x=%d w=%d, bands %s, layout \"%s\", %d thread%s\n",
                o.stack ? "stack" : o.files[0].c_str(), y, rows, x, cols, join(o.bands).c_str(),
                pattern, o.threads, o.threads == 1 ? "" : "s");
    // One MiB is 1048576 bytes. The 393216 bytes of the example above are 0.375 MiB, and reading
    // them in 1.5 ms is reported as 250 MiB/s.
    std::printf("shape (%s) %s, %.1f MiB read in %.2f ms (%.0f MiB/s)\n", shape.c_str(),
                descr.c_str(), size / 1048576.0, ms, size / 1048576.0 / (ms / 1000.0));
    const SampleType type{h.bits_per_sample, h.sample_format};
    for (std::size_t i = 0; i < o.bands.size(); ++i) {
        // Takes the slot in the buffer, while the printed line names the band number: with --bands
        // 3,1 slot 0 holds band 3. The strides are in n, b, y, x order whatever the pattern, so
        // the same call serves every layout.
        const auto st = band_stats(buffer.data(), type, layout.strides, n, static_cast<std::int64_t>(i),
                                   rows, cols);
        std::printf("band %d: min %.6g  max %.6g  mean %.6g\n", o.bands[i], st.min, st.max, st.mean);
    }
    if (!o.out.empty()) {
        // Cleared first so that a value left by an earlier call is not reported as the cause; if
        // it is still 0 after a failure, the message goes without a reason.
        errno = 0;
        if (!write_npy(o.out, descr, {layout.shape, static_cast<std::size_t>(layout.ndim)},
                       buffer.data(), buffer.size()))
            return report("read", "could not write " + o.out +
                                      (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
        std::printf("wrote %s\n", o.out.c_str());
    }
    return 0;
}

}  // namespace vorn::cli
