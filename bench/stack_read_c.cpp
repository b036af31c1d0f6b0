// The C side of the Python overhead benchmark: the same stack read through
// vorn_read_stack from C++, timed one read at a time.
//   stack_read_c THREADS REPS FILE...   prints one time in seconds per line
#include <vorn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: stack_read_c THREADS REPS FILE...\n");
        return 2;
    }
    const int threads = std::atoi(argv[1]);
    const int reps = std::atoi(argv[2]);
    std::vector<const char*> paths(argv + 3, argv + argc);
    // Indexing and parsing happen once per file here, outside the timed loop, so the printed times
    // cover vorn_read_stack alone.
    std::vector<vorn_spec*> specs;
    for (const char* p : paths) {
        void* blob = nullptr;
        size_t size = 0;
        vorn_spec* spec = nullptr;
        if (vorn_index_file(p, &blob, &size) != VORN_OK ||
            vorn_spec_parse(blob, size, &spec) != VORN_OK) {
            std::fprintf(stderr, "%s: %s\n", p, vorn_last_error());
            return 1;
        }
        vorn_free(blob);
        specs.push_back(spec);
    }
    vorn_header h;
    vorn_spec_header(specs[0], &h);
    // The first file's header sizes the whole stack, so the files must share its dimensions, band
    // count and sample width. Two files of 3 bands, 256 x 256 pixels and 16 bits need 2 * 3 * 256
    // * 256 * 2 = 786432 bytes.
    const size_t bytes = paths.size() * h.band_count * size_t{h.height} * h.width *
                         (h.bits_per_sample / 8);
    // The vector zero-fills its memory, so its pages are touched before the first timing, and
    // every repetition reuses them.
    std::vector<unsigned char> dst(bytes);
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = vorn_read_stack(paths.data(), specs.data(), paths.size(), nullptr, 0,
                                       nullptr, 0, 0, static_cast<int>(h.height), 0,
                                       static_cast<int>(h.width), "n b y x", threads, dst.data(),
                                       dst.size());
        // The clock stops before the result is checked or printed, which keeps output out of the
        // measurement.
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (rc != VORN_OK) {
            std::fprintf(stderr, "read failed: %s\n", vorn_last_error());
            return 1;
        }
        std::printf("%.6f\n", s);
        std::fflush(stdout);
    }
    for (auto* s : specs) vorn_spec_destroy(s);
    return 0;
}
