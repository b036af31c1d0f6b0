// Reads over HTTP with a round-trip delay, measured side by side in one run:
// nginx on 127.0.0.1 behind a proxy of this program's own that holds every
// request for a fixed delay (20 ms, the time to first byte of object
// storage, and 0 ms). At 1 and 2 threads, for an aligned window, an
// unaligned window and the whole file: the requests and time of vorn's C
// interface and of the plug-in's RasterIO, of GDAL's GTiff on a tiled ZSTD
// copy of the same pixels, and the bound (one round trip for all runs at
// once plus the same read from local disk). Prints the ratios, and the CPU
// time this process spent on vorn's read over HTTP and from disk (the proxy
// and nginx run in processes of their own). Then the bytes a band-by-band
// read fetches against the band's own frames, and the peak memory of a
// whole-file read; and a batch of crops over many files, one read_windows
// against one read_stack per crop.
// Usage: net_bench [--size N] [--reps N] [--dir DIR] [--proxy splice|copy]   (needs nginx)
#include "bench_support.hpp"
#include "net_support.hpp"

#include <vorn.h>
#include <vorn/driver.hpp>

#include <cpl_conv.h>
#include <cpl_vsi.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <new>
#include <random>
#include <set>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using vorn::bench::Bytes;
using vorn::bench::BANDS;
using namespace vorn::bench::net;

struct Window {
    const char* name;
    int x, y, w, h;
};

struct Measure {
    double seconds;
    std::size_t requests;
    double cpu_seconds;  // of this process: user and system, all threads
};

}  // namespace

// In a fresh process, so that nothing of the parent counts: a whole-file read
// over HTTP on 2 threads, and how far it raised the peak resident memory
// beyond its destination.
int memory_child(const std::string& url, const std::string& blob_b64) {
    GDALAllRegister();
    CPLSetConfigOption("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR");
    std::string blob = blob_b64;
    blob.resize(static_cast<std::size_t>(CPLBase64DecodeInPlace(reinterpret_cast<GByte*>(blob.data()))));
    vorn_spec* spec = nullptr;
    if (vorn_spec_parse(blob.data(), blob.size(), &spec) != VORN_OK) return 1;
    vorn_header info{};
    vorn_spec_header(spec, &info);
    const long before = status_kib("VmRSS:");
    Bytes dst(std::size_t{info.band_count} * info.height * info.width * (info.bits_per_sample / 8));
    const int status = vorn_read(url.c_str(), spec, nullptr, 0, 0, int(info.height), 0,
                                 int(info.width), nullptr, 2, dst.data(), dst.size());
    vorn_spec_destroy(spec);
    if (status != VORN_OK) return 1;
    const double grown = (status_kib("VmHWM:") - before) / 1024.0, dst_mib = dst.size() / 1048576.0;
    std::printf("\nmemory: a whole-file read over HTTP on 2 threads (%.0f MiB) grew peak RSS by "
                "%.1f MiB = destination + %.1f MiB\n",
                dst_mib, grown, grown - dst_mib);
    return 0;
}

// Band by band, as GIS clients read: a zoomed-out view of each band of a
// whole raster on its own, through the plug-in over HTTP, from a Byte file
// whose frames (a few KiB to tens of KiB) lie closer together than a
// round trip's worth of bytes. What each band's read fetched against the
// sum of that band's frames.
void band_by_band(const std::string& root, const std::string& base, const Nginx& nginx,
                  std::uint32_t size) {
    const auto wide = vorn::bench::make_field(size);
    std::vector<std::uint8_t> field(wide.size());
    std::transform(wide.begin(), wide.end(), field.begin(),
                   [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); });
    vorn::RasterView view{field.data(), size, size, BANDS, GDT_Byte, 0, 0, 0};
    vorn::WriteOptions options;
    const auto blob = vorn::write_raster((root + "/bytes.tif").c_str(), view, options);
    if (!blob) die("write failed: " + blob.error());
    const auto header = vorn::parse_blob(*blob);
    if (!header) die("blob");
    char* b64 = CPLBase64Encode(int(blob->size()), reinterpret_cast<const GByte*>(blob->data()));
    const std::string option = std::string("VORN_HEADER=") + b64;
    CPLFree(b64);
    const char* const oo[] = {option.c_str(), "NUM_THREADS=2", nullptr};
    const char* const drivers[] = {"VORN", nullptr};
    GDALDatasetUniquePtr ds(GDALDataset::Open((base + "bytes.tif").c_str(), GDAL_OF_RASTER,
                                              drivers, oo, nullptr));
    if (!ds) die("open bytes.tif");
    const int n = static_cast<int>(size), out = std::max(1, n / 8);
    std::vector<std::uint8_t> dst(std::size_t(out) * out);
    std::printf("\nband by band: %u x %u, %d bands of Byte in %u x %u tiles, each band read "
                "whole into %d x %d through the plug-in\n",
                size, size, BANDS, header->tile_width, header->tile_height, out, out);
    for (int b = 1; b <= BANDS; ++b) {
        // The band's frames, and what runs bridging gaps of up to 64 KiB (the
        // earlier threshold; runs still stop at 1 MiB) would have fetched.
        std::uint64_t frames = 0, bridged = 0, run_start = 0, run_end = 0;
        for (std::size_t t = std::size_t(b - 1); t < header->tile_count; t += BANDS) {
            const std::uint64_t at = header->tile_offsets[t], end = at + header->tile_byte_counts[t];
            frames += end - at;
            if (run_end != 0 && at <= run_end + 65536 && end - run_start <= 1048576) {
                run_end = end;
                continue;
            }
            bridged += run_end - run_start;
            run_start = at;
            run_end = end;
        }
        bridged += run_end - run_start;
        const std::size_t requests = nginx.requests();
        const std::uint64_t sent = nginx.bytes_sent();
        if (ds->GetRasterBand(b)->RasterIO(GF_Read, 0, 0, n, n, dst.data(), out, out, GDT_Byte,
                                           0, 0, nullptr) != CE_None)
            die("band read failed");
        const std::uint64_t fetched = nginx.bytes_sent() - sent;
        std::printf("  band %d: %zu requests, %.2f MiB fetched for %.2f MiB of its frames = "
                    "%.3fx (bridging 64 KiB gaps: %.3fx)\n",
                    b, nginx.requests() - requests, fetched / 1048576.0, frames / 1048576.0,
                    double(fetched) / double(frames), double(bridged) / double(frames));
    }
    ds.reset();
    VSIUnlink((root + "/bytes.tif").c_str());
}

// A batch of 32 random 256 x 256 crops over 8 files (2048 x 2048, 3 UInt16
// bands, 512 x 512 tiles) at 20 and 80 ms a request: one read_windows (the
// whole batch one plan, so its runs go out in one round and a tile two crops
// share is fetched once) against one read_stack call per crop (a round per
// crop), and the bound: one round trip plus the same batch from local disk.
void batch_of_crops(const std::string& root, const std::string& base, const Nginx& nginx,
                    LatencyProxy& proxy, int reps) {
    constexpr int FILES = 8, CROPS = 32, CROP = 256, THREADS = 4;
    constexpr std::uint32_t SIDE = 2048;
    const auto field = vorn::bench::make_field(SIDE);
    std::vector<std::string> local, remote;
    std::vector<vorn::Header> headers;
    vorn::WriteOptions options;
    options.tile_width = options.tile_height = 512;
    for (int k = 0; k < FILES; ++k) {
        const std::string name = "batch" + std::to_string(k) + ".tif";
        local.push_back(root + "/" + name);
        remote.push_back(base + name);
        // Each file its own pixels: the field shifted by k rows.
        const vorn::RasterView view{field.data() + std::size_t(k) * SIDE * 8, SIDE, SIDE - 64,
                                    BANDS, GDT_UInt16, 2, 2 * SIDE, 2 * std::int64_t{SIDE} * SIDE};
        const auto blob = vorn::write_raster(local.back().c_str(), view, options);
        if (!blob) die("write failed: " + blob.error());
        headers.push_back(*vorn::parse_blob(*blob));
    }
    std::vector<const char*> local_paths, remote_paths;
    std::vector<const vorn::Header*> header_ptrs;
    for (int k = 0; k < FILES; ++k) {
        local_paths.push_back(local[k].c_str());
        remote_paths.push_back(remote[k].c_str());
        header_ptrs.push_back(&headers[k]);
    }
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> at(0, static_cast<int>(SIDE) - 64 - CROP);
    std::vector<std::pair<int, int>> crops;
    for (int i = 0; i < CROPS; ++i) crops.emplace_back(at(rng), at(rng));
    // The distinct tiles' bytes.
    std::uint64_t distinct = 0;
    const vorn::Header& h = headers[0];
    {
        std::set<std::pair<int, std::uint32_t>> tiles;
        for (const auto& [y, x] : crops)
            for (int ty = y / 512; ty <= (y + CROP - 1) / 512; ++ty)
                for (int tx = x / 512; tx <= (x + CROP - 1) / 512; ++tx)
                    for (int k = 0; k < FILES; ++k)
                        for (int b = 0; b < BANDS; ++b)
                            tiles.emplace(k, (ty * h.tiles_across + tx) * BANDS + b);
        for (const auto& [k, t] : tiles) distinct += headers[k].tile_byte_counts[t];
    }
    const int bands[] = {1, 2, 3};
    const auto layout = vorn::compile_layout("n b y x", FILES, BANDS, CROP, CROP);
    if (!layout) die(layout.error());
    const std::size_t item = std::size_t{FILES} * BANDS * CROP * CROP * 2;
    Bytes dst(item * CROPS);
    const auto windows = [&](const std::vector<const char*>& paths) {
        std::vector<vorn::WindowItem> items;
        for (const auto& [y, x] : crops) items.push_back({paths, header_ptrs, bands, y, x});
        if (auto r = vorn::read_windows(items, CROP, CROP, *layout, dst.data(), THREADS); !r)
            die(r.error());
    };
    const auto stacks = [&](const std::vector<const char*>& paths) {
        const int all[FILES] = {1, 2, 3, 4, 5, 6, 7, 8};
        for (std::size_t i = 0; i < crops.size(); ++i)
            if (auto r = vorn::read_stack(paths, header_ptrs, all, bands, crops[i].first, CROP,
                                          crops[i].second, CROP, *layout, dst.data() + i * item,
                                          THREADS);
                !r)
                die(r.error());
    };
    std::printf("\nbatch: %d random %dx%d crops over %d files (%u x %u, %d UInt16 bands, 512 x 512 "
                "tiles, %.1f MiB of distinct tiles), %d threads; median of %d\n",
                CROPS, CROP, CROP, FILES, SIDE, SIDE - 64, BANDS, distinct / 1048576.0, THREADS, reps);
    for (const int delay : {20, 80}) {
        proxy.set_delay(delay);
        std::vector<double> tw, ts, tl;
        std::size_t requests = 0, stack_requests = 0;
        std::uint64_t fetched = 0;
        for (int r = 0; r <= reps; ++r) {  // the first is a warm-up
            VSICurlClearCache();
            const std::size_t before = nginx.requests();
            const std::uint64_t sent = nginx.bytes_sent();
            const double w = vorn::bench::seconds([&] { windows(remote_paths); });
            requests = nginx.requests() - before;
            fetched = nginx.bytes_sent() - sent;
            VSICurlClearCache();
            const std::size_t before_stacks = nginx.requests();
            const double st = vorn::bench::seconds([&] { stacks(remote_paths); });
            stack_requests = nginx.requests() - before_stacks;
            const double l = vorn::bench::seconds([&] { windows(local_paths); });
            if (r == 0) continue;
            tw.push_back(w);
            ts.push_back(st);
            tl.push_back(l + delay / 1000.0);
        }
        const auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const double w = median(tw), st = median(ts), bound = median(tl);
        std::printf("  %2d ms: read_windows %4zu req %7.1f ms (%.2fx the bound of %.1f ms; fetched "
                    "%.3fx the distinct tiles) | %d read_stack calls %4zu req %7.1f ms (%.2fx "
                    "read_windows)\n",
                    delay, requests, w * 1e3, w / bound, bound * 1e3, double(fetched) / double(distinct),
                    CROPS, stack_requests, st * 1e3, st / w);
        std::fflush(stdout);
    }
    proxy.set_delay(0);
    for (const auto& p : local) VSIUnlink(p.c_str());
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--memory-child") return memory_child(argv[2], argv[3]);
    auto args = vorn::bench::parse_args(argc, argv);
    if (std::none_of(argv, argv + argc, [](const char* a) { return std::string(a) == "--reps"; }))
        args.reps = 3;
    const std::uint32_t size = args.size;
    GDALAllRegister();
    GDALRegister_VORN();
    CPLSetConfigOption("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR");

    const std::string work = args.dir + "/vorn_net_bench_" + std::to_string(getpid());
    const std::string root = work + "/www";
    VSIMkdirRecursive(root.c_str(), 0755);
    chmod(work.c_str(), 0755);

    auto field = vorn::bench::make_field(size);
    vorn::RasterView view{field.data(), size, size, BANDS, GDT_UInt16, 0, 0, 0};
    vorn::WriteOptions options;
    options.tile_width = options.tile_height = 512;
    const auto blob = vorn::write_raster((root + "/img.tif").c_str(), view, options);
    if (!blob) die("write failed: " + blob.error());
    if (!vorn::bench::write_gtiff(root + "/gtiff.tif", size, 512, field)) die("GTiff write failed");
    field = {};
    char* b64 = CPLBase64Encode(int(blob->size()), reinterpret_cast<const GByte*>(blob->data()));
    const std::string header = std::string("VORN_HEADER=") + b64;
    CPLFree(b64);
    vorn_spec* spec = nullptr;
    if (vorn_spec_parse(blob->data(), blob->size(), &spec) != VORN_OK) die("spec");

    Nginx nginx(root, work);
    bool splice_answers = true;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--proxy") splice_answers = std::string(argv[i + 1]) != "copy";
    LatencyProxy proxy(nginx.port, splice_answers);
    const std::string base = "/vsicurl/http://127.0.0.1:" + std::to_string(proxy.port) + "/";
    const std::string vorn_url = base + "img.tif", gtiff_url = base + "gtiff.tif";
    const std::string vorn_local = root + "/img.tif";

    const int n = static_cast<int>(size);
    const Window windows[] = {{"aligned 1024x1024", 1024, 1024, 1024, 1024},
                              {"unaligned 1000x1000", 700, 900, 1000, 1000},
                              {"whole file", 0, 0, n, n}};
    Bytes dst(std::size_t{BANDS} * size * size * 2);

    const auto counted = [&](const std::function<void()>& read) {
        const std::size_t before = nginx.requests();
        const double cpu = cpu_seconds();
        const double s = vorn::bench::seconds(read);
        return Measure{s, nginx.requests() - before, cpu_seconds() - cpu};
    };
    const auto c_read = [&](const std::string& path, const Window& w, int threads) {
        if (vorn_read(path.c_str(), spec, nullptr, 0, w.y, w.h, w.x, w.w, nullptr, threads,
                      dst.data(), dst.size()) != VORN_OK)
            die(std::string("vorn_read: ") + vorn_last_error());
    };
    const auto open = [&](const char* driver, const std::string& path,
                          std::vector<std::string> oo) {
        std::vector<const char*> list;
        for (auto& o : oo) list.push_back(o.c_str());
        list.push_back(nullptr);
        const char* const drivers[] = {driver, nullptr};
        GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER, drivers,
                                                  list.data(), nullptr));
        if (!ds) die(std::string("open ") + path + ": " + CPLGetLastErrorMsg());
        return ds;
    };
    const auto ds_read = [&](GDALDataset& ds, const Window& w) {
        if (ds.RasterIO(GF_Read, w.x, w.y, w.w, w.h, dst.data(), w.w, w.h, GDT_UInt16, BANDS,
                        nullptr, 0, 0, 0, nullptr) != CE_None)
            die("RasterIO failed");
    };

    std::printf("file: %u x %u, %d bands of UInt16 in 512 x 512 tiles; median of %d; requests "
                "are those of the read (opens outside the clock)\n",
                size, size, BANDS, args.reps);
    for (const int delay : {20, 0}) {
        proxy.set_delay(delay);
        std::printf("\n== %d ms per request\n", delay);
        std::printf("%-22s %3s | %-15s | %-15s | %-15s | %-9s | %-10s %-10s %-10s | %-10s %-10s\n",
                    "read", "thr", "vorn C", "plug-in", "GTiff ZSTD", "bound", "C/bound",
                    "plug/bound", "GTiff/C", "C cpu", "local cpu");
        for (const int threads : {1, 2}) {
            const std::string nt = "NUM_THREADS=" + std::to_string(threads);
            for (const Window& w : windows) {
                std::vector<Measure> med(4);
                std::vector<std::vector<Measure>> all(4);
                const std::function<Measure()> alts[] = {
                    [&] { return counted([&] { c_read(vorn_url, w, threads); }); },
                    [&] {
                        auto ds = open("VORN", vorn_url, {header, nt});
                        return counted([&] { ds_read(*ds, w); });
                    },
                    [&] {
                        VSICurlPartialClearCache(gtiff_url.c_str());
                        auto ds = open("GTiff", gtiff_url, {nt});
                        return counted([&] { ds_read(*ds, w); });
                    },
                    [&] {
                        const double cpu = cpu_seconds();
                        const double local = vorn::bench::seconds([&] { c_read(vorn_local, w, threads); });
                        return Measure{local + delay / 1000.0, 0, cpu_seconds() - cpu};
                    },
                };
                for (auto& a : alts) a();  // warm-up: file properties, pool, page cache
                for (int r = 0; r < args.reps; ++r)
                    for (std::size_t i = 0; i < 4; ++i) all[i].push_back(alts[i]());
                for (std::size_t i = 0; i < 4; ++i) {
                    std::sort(all[i].begin(), all[i].end(),
                              [](const Measure& a, const Measure& b) { return a.seconds < b.seconds; });
                    med[i] = all[i][all[i].size() / 2];
                }
                const auto cell = [](const Measure& m) {
                    char s[32];
                    std::snprintf(s, sizeof s, "%4zu req %6.1f ms", m.requests, m.seconds * 1e3);
                    return std::string(s);
                };
                // CPU time: the median over the repetitions, on its own.
                const auto cpu = [&](std::size_t i) {
                    std::vector<double> c;
                    for (const Measure& m : all[i]) c.push_back(m.cpu_seconds);
                    std::sort(c.begin(), c.end());
                    return c[c.size() / 2] * 1e3;
                };
                std::printf("%-22s %3d | %s | %s | %s | %6.1f ms | %8.2fx %9.2fx %9.2fx | %7.1f ms %7.1f ms\n",
                            w.name, threads, cell(med[0]).c_str(), cell(med[1]).c_str(),
                            cell(med[2]).c_str(), med[3].seconds * 1e3,
                            med[0].seconds / med[3].seconds, med[1].seconds / med[3].seconds,
                            med[2].seconds / med[0].seconds, cpu(0), cpu(3));
                std::fflush(stdout);
            }
        }
    }
    proxy.set_delay(0);
    batch_of_crops(root, base, nginx, proxy, args.reps);
    band_by_band(root, base, nginx, size);
    std::fflush(stdout);
    if (const pid_t pid = fork(); pid == 0) {
        const std::string blob_b64 = header.substr(header.find('=') + 1);
        execl("/proc/self/exe", argv[0], "--memory-child", vorn_url.c_str(), blob_b64.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    } else {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the memory measurement failed");
    }
    vorn_spec_destroy(spec);
    VSIUnlink((root + "/img.tif").c_str());
    VSIUnlink((root + "/gtiff.tif").c_str());
    return 0;
}
