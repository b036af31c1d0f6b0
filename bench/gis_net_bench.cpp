// Over HTTP as users read, side by side in one run: nginx on 127.0.0.1
// behind a proxy that holds each request for a delay (20 and 80 ms).
//  1. A GIS client reading band by band through the plug-in (QGIS draws
//     each band's window in turn) at 20 ms, against a COG (GDAL's COG
//     driver, ZSTD, its default 512 x 512 tiles and overviews) of the same
//     pixels read by GTiff: an open by name, a 1024 x 768 view at full
//     resolution, a 1/8 view of the whole raster and an identify of one
//     pixel, each of all bands one after another. The packed file has the
//     .ovr `vorn pack` makes (levels 2 to 16, recorded in the file) and its
//     .vornspec beside.
//  2. gdal_translate of the packed file and of the COG over HTTP into memory.
//  3. At 20 and 80 ms, an 8-date stack through the C interface: a 512 x 512
//     window of all bands of the 8 dates, the whole stack, and a cold open
//     and window (GDAL's caches cleared), against the latency bound (1 round
//     warm, 2 cold, plus the same read from local disk); the peak memory of
//     a whole-stack read in a fresh process.
// Requests are counted from nginx's log. Medians of --reps (default 3).
// Peers (tensorstore, zarrs, async-geotiff) are in bench/peer_bench.py.
// Usage: gis_net_bench [--size N] [--reps N] [--dir DIR] [--log yes] [--ovr-interleave BAND|PIXEL] [--parts 123p] [--tile N]
// (needs nginx)
#include "bench_support.hpp"
#include "net_support.hpp"

#include "read/runs.hpp"

#include <vorn.h>
#include <vorn/driver.hpp>

#include <cpl_conv.h>
#include <cpl_vsi.h>
#include <gdal_utils.h>

#include <cmath>

namespace {

using namespace vorn::bench::net;
using vorn::bench::Bytes;

constexpr int GIS_BANDS = 4;
constexpr int DATES = 8;

// levels: the .ovr `vorn pack` makes beside the file at these levels, recorded in it.
std::string pack(const std::string& path, std::uint32_t size, int date, std::uint16_t tile,
                 const std::vector<int>& levels = {}) {
    auto pixels = vorn::bench::make_image(size, std::uint64_t(date), GIS_BANDS);
    vorn::RasterView view{pixels.data(), size, size, GIS_BANDS, GDT_UInt16, 0, 0, 0};
    vorn::WriteOptions options;
    if (tile != 0) options.tile_width = options.tile_height = tile;
    options.overviews.automatic = false;
    options.overviews.levels = levels;
    const auto blob = levels.empty() ? vorn::write_raster(path.c_str(), view, options)
                                     : vorn::write_file(path.c_str(), view, {}, options);
    if (!blob) die("write failed: " + blob.error());
    if (FILE* f = std::fopen((path + ".vornspec").c_str(), "wb")) {
        std::fwrite(blob->data(), 1, blob->size(), f);
        std::fclose(f);
    }
    return std::string(reinterpret_cast<const char*>(blob->data()), blob->size());
}

struct Cell {
    double seconds = 0;
    std::size_t requests = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

GDALDatasetUniquePtr open_by_name(const std::string& url, const char* driver) {
    const char* const drivers[] = {driver, nullptr};
    GDALDatasetUniquePtr ds(GDALDataset::Open(url.c_str(), GDAL_OF_RASTER, drivers, nullptr, nullptr));
    if (!ds) die("open " + url + ": " + CPLGetLastErrorMsg());
    return ds;
}

}  // namespace

int main(int argc, char** argv) {
    auto args = vorn::bench::parse_args(argc, argv);
    if (std::none_of(argv, argv + argc, [](const char* a) { return std::string(a) == "--reps"; }))
        args.reps = 3;
    if (std::none_of(argv, argv + argc, [](const char* a) { return std::string(a) == "--size"; }))
        args.size = 2048;
    const std::uint32_t size = args.size;
    // --log yes: the requests of each phase of the last repetition.
    bool show_log = false;
    std::string ovr_interleave;
    // --tile N: the packed files' tiles (default the writer's).
    std::uint16_t tile = 0;
    // --parts 13: only those sections (1 band by band, 2 gdal_translate, 3 the stack;
    // p the proxy's own cost alone).
    std::string parts = "123";
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--parts") parts = argv[i + 1];
        if (std::string(argv[i]) == "--tile") tile = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--log") show_log = std::string(argv[i + 1]) == "yes";
        if (std::string(argv[i]) == "--ovr-interleave") ovr_interleave = argv[i + 1];
    }
    GDALAllRegister();
    GDALRegister_VORN();
    CPLSetConfigOption("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR");

    const std::string work = args.dir + "/vorn_gis_net_bench_" + std::to_string(getpid());
    const std::string root = work + "/www";
    VSIMkdirRecursive(root.c_str(), 0755);
    chmod(work.c_str(), 0755);

    // The scene, its .ovr and the COG.
    std::printf("making the files (%u x %u, %d bands of UInt16, %d dates)...\n", size, size,
                GIS_BANDS, DATES);
    std::fflush(stdout);
    // --ovr-interleave BAND or PIXEL: the caller's choice of how the bands
    // of the .ovr share a block.
    if (!ovr_interleave.empty()) CPLSetConfigOption("INTERLEAVE_OVERVIEW", ovr_interleave.c_str());
    std::vector<std::string> blobs;
    for (int d = 0; d < DATES; ++d)
        blobs.push_back(pack(root + "/date" + std::to_string(d) + ".tif", size, d, tile,
                             d == 0 ? std::vector<int>{2, 4, 8, 16} : std::vector<int>{}));
    {
        const std::string date0 = root + "/date0.tif";
        GDALDatasetUniquePtr local = open_by_name(date0, "VORN");  // the COG copies its overviews
        CPLStringList cog_args;
        for (const char* a : {"-of", "COG", "-co", "COMPRESS=ZSTD", "-co", "NUM_THREADS=ALL_CPUS"})
            cog_args.AddString(a);
        GDALTranslateOptions* o = GDALTranslateOptionsNew(cog_args.List(), nullptr);
        GDALDatasetH cog = GDALTranslate((root + "/cog.tif").c_str(), local.get(), o, nullptr);
        GDALTranslateOptionsFree(o);
        if (cog == nullptr) die("COG");
        GDALClose(cog);
    }
    Nginx nginx(root, work);
    LatencyProxy proxy(nginx.port, true);
    const std::string base = "/vsicurl/http://127.0.0.1:" + std::to_string(proxy.port) + "/";
    const std::string scene = base + "date0.tif", cog = base + "cog.tif";
    const int n = static_cast<int>(size);

    // ---- 1. band by band at 20 ms
    proxy.set_delay(20);
    const char* phases[] = {"open", "1024x768 view", "1/8 view", "identify"};
    std::vector<Bytes> buf(GIS_BANDS, Bytes(std::size_t(1024) * 768 * 2));
    const auto band_by_band = [&](const std::string& url, const char* driver) {
        VSICurlClearCache();
        std::vector<Cell> cells(4);
        const auto phase = [&](int i, const std::function<void()>& f) {
            const std::size_t before = nginx.requests();
            cells[i].seconds = vorn::bench::seconds(f);
            cells[i].requests = nginx.requests() - before;
            if (show_log)
                for (const std::string& line : nginx.lines_since(before))
                    std::printf("  [%s %s] %s\n", driver, phases[i], line.c_str());
        };
        GDALDatasetUniquePtr ds;
        phase(0, [&] {
            ds = open_by_name(url, driver);
            double gt[6];
            ds->GetGeoTransform(gt);
            ds->GetSpatialRef();
            ds->GetRasterBand(1)->GetOverviewCount();
        });
        const auto each_band = [&](int x, int y, int w, int h, int bw, int bh) {
            for (int b = 1; b <= GIS_BANDS; ++b)
                if (ds->GetRasterBand(b)->RasterIO(GF_Read, x, y, w, h, buf[b - 1].data(), bw, bh,
                                                   GDT_UInt16, 0, 0, nullptr) != CE_None)
                    die(std::string("read: ") + CPLGetLastErrorMsg());
        };
        phase(1, [&] { each_band(512, 640, 1024, 768, 1024, 768); });
        phase(2, [&] { each_band(0, 0, n, n, n / 8, n / 8); });
        phase(3, [&] { each_band(n - 100, 90, 1, 1, 1, 1); });
        return cells;
    };
    std::vector<std::vector<Cell>> gis[2];
    for (auto& side : gis) side.clear();
    for (int r = 0; r < args.reps + 1 && parts.find('1') != std::string::npos; ++r) {
        auto a = band_by_band(scene, "VORN");
        auto b = band_by_band(cog, "GTiff");
        if (r == 0) continue;  // warm-up: the pool, the page cache
        gis[0].push_back(a);
        gis[1].push_back(b);
    }
    std::printf("\n== 1. band by band through the plug-in, 20 ms a request (median of %d)\n", args.reps);
    std::printf("%-14s | %-18s | %-18s | %-9s %-9s\n", "phase", "vorn plug-in", "COG (GTiff)",
                "req ratio", "time ratio");
    for (int i = 0; i < 4 && !gis[0].empty(); ++i) {
        std::vector<double> t[2], q[2];
        for (int s = 0; s < 2; ++s)
            for (const auto& run : gis[s]) {
                t[s].push_back(run[i].seconds);
                q[s].push_back(double(run[i].requests));
            }
        const double tv = median(t[0]), tc = median(t[1]), qv = median(q[0]), qc = median(q[1]);
        std::printf("%-14s | %4.0f req %7.1f ms | %4.0f req %7.1f ms | %8.2fx %8.2fx\n", phases[i], qv,
                    tv * 1e3, qc, tc * 1e3, qc > 0 ? qv / qc : (qv == 0 ? 1.0 : INFINITY), tv / tc);
    }
    std::fflush(stdout);

    // ---- 2. gdal_translate over HTTP into memory
    const auto translate = [&](const std::string& url, const char* driver) {
        VSICurlClearCache();
        const std::size_t before = nginx.requests();
        Cell c;
        c.seconds = vorn::bench::seconds([&] {
            GDALDatasetUniquePtr ds = open_by_name(url, driver);
            CPLStringList targs;
            for (const char* a : {"-of", "GTiff", "-co", "TILED=YES"}) targs.AddString(a);
            GDALTranslateOptions* o = GDALTranslateOptionsNew(targs.List(), nullptr);
            GDALDatasetH out = GDALTranslate("/vsimem/translated.tif", ds.get(), o, nullptr);
            GDALTranslateOptionsFree(o);
            if (out == nullptr) die(std::string("translate: ") + CPLGetLastErrorMsg());
            GDALClose(out);
            VSIUnlink("/vsimem/translated.tif");
        });
        c.requests = nginx.requests() - before;
        if (show_log)
            for (const std::string& line : nginx.lines_since(before))
                std::printf("  [%s translate] %s\n", driver, line.c_str());
        return c;
    };
    if (parts.find('2') != std::string::npos) {
        std::vector<double> t[2], q[2];
        for (int r = 0; r < args.reps + 1; ++r) {
            const Cell a = translate(scene, "VORN"), b = translate(cog, "GTiff");
            if (r == 0) continue;
            t[0].push_back(a.seconds);
            q[0].push_back(double(a.requests));
            t[1].push_back(b.seconds);
            q[1].push_back(double(b.requests));
        }
        std::printf("\n== 2. gdal_translate over HTTP at 20 ms into a GTiff in memory\n");
        std::printf("vorn plug-in %4.0f req %7.1f ms | COG %4.0f req %7.1f ms | requests %.2fx, time %.2fx\n",
                    median(q[0]), median(t[0]) * 1e3, median(q[1]), median(t[1]) * 1e3,
                    median(q[0]) / median(q[1]), median(t[0]) / median(t[1]));
        std::fflush(stdout);
    }

    // ---- 3. the stack through the C interface
    std::vector<vorn_spec*> specs(DATES);
    for (int d = 0; d < DATES; ++d)
        if (vorn_spec_parse(blobs[d].data(), blobs[d].size(), &specs[d]) != VORN_OK) die("spec");
    std::vector<std::string> urls, locals;
    for (int d = 0; d < DATES; ++d) {
        urls.push_back(base + "date" + std::to_string(d) + ".tif");
        locals.push_back(root + "/date" + std::to_string(d) + ".tif");
    }
    const auto c_paths = [](const std::vector<std::string>& v) {
        std::vector<const char*> p;
        for (const auto& s : v) p.push_back(s.c_str());
        return p;
    };
    const auto remote_paths = c_paths(urls), local_paths = c_paths(locals);
    const auto cleanup = [&] {
        for (vorn_spec* s : specs) vorn_spec_destroy(s);
        for (const auto& p : locals) {
            VSIUnlink(p.c_str());
            VSIUnlink((p + ".vornspec").c_str());
        }
        VSIUnlink((root + "/date0.tif.ovr").c_str());
        VSIUnlink((root + "/cog.tif").c_str());
        return 0;
    };
    Bytes dst(std::size_t(DATES) * GIS_BANDS * size * size * 2);
    const auto stack = [&](const std::vector<const char*>& paths, int y, int h, int x, int w) {
        if (vorn_read_stack(paths.data(), specs.data(), DATES, nullptr, 0, nullptr, 0, y, h, x, w,
                            nullptr, 8, dst.data(), dst.size()) != VORN_OK)
            die(std::string("vorn_read_stack: ") + vorn_last_error());
    };
    const auto one = [&](const char* path, int y, int h, int x, int w) {
        if (vorn_read(path, specs[0], nullptr, 0, y, h, x, w, nullptr, 8, dst.data(), dst.size()) != VORN_OK)
            die(std::string("vorn_read: ") + vorn_last_error());
    };
    // What the proxy itself costs: the whole stack straight from nginx and
    // through the proxy holding nothing (the bound's local read beside).
    // --parts p: this alone (a target to profile).
    if (parts.find('3') != std::string::npos || parts.find('p') != std::string::npos) {
        std::vector<std::string> direct_urls;
        for (int d = 0; d < DATES; ++d)
            direct_urls.push_back("/vsicurl/http://127.0.0.1:" + std::to_string(nginx.port) + "/date" +
                                  std::to_string(d) + ".tif");
        const auto direct_paths = c_paths(direct_urls);
        proxy.set_delay(0);
        std::vector<double> t[3];
        for (int r = 0; r < args.reps + 2; ++r) {
            const double a = vorn::bench::seconds([&] { stack(direct_paths, 0, n, 0, n); });
            const double b = vorn::bench::seconds([&] { stack(remote_paths, 0, n, 0, n); });
            const double c = vorn::bench::seconds([&] { stack(local_paths, 0, n, 0, n); });
            if (r == 0) continue;
            t[0].push_back(a);
            t[1].push_back(b);
            t[2].push_back(c);
        }
        std::printf("\n== the proxy's own cost: the whole stack at 0 ms, 8 threads: nginx directly %.1f ms, "
                    "through the proxy %.1f ms, local files %.1f ms\n",
                    median(t[0]) * 1e3, median(t[1]) * 1e3, median(t[2]) * 1e3);
    }
    if (parts.find('3') == std::string::npos) return cleanup();
    std::printf("\n== 3. the %d-date stack through the C interface, 8 threads (median of %d)\n", DATES,
                args.reps);
    std::printf("%-5s %-26s | %-18s | %-9s | %-9s\n", "delay", "read", "vorn", "bound", "vorn/bound");
    for (const int delay : {20, 80}) {
        proxy.set_delay(delay);
        struct Workload {
            const char* name;
            int rounds;
            std::function<void()> remote, local;
            bool cold;
        };
        const Workload loads[] = {
            {"window 512x512, 8 dates", 1, [&] { stack(remote_paths, 1024, 512, 1024, 512); },
             [&] { stack(local_paths, 1024, 512, 1024, 512); }, false},
            {"whole stack", 1, [&] { stack(remote_paths, 0, n, 0, n); }, [&] { stack(local_paths, 0, n, 0, n); },
             false},
            {"cold open + window 512x512", 2, [&] { one(remote_paths[0], 1024, 512, 1024, 512); },
             [&] { one(local_paths[0], 1024, 512, 1024, 512); }, true},
        };
        for (const Workload& w : loads) {
            std::vector<double> t, tl, q;
            for (int r = 0; r < args.reps + 1; ++r) {
                if (w.cold) VSICurlClearCache();
                const std::size_t before = nginx.requests();
                const double s = vorn::bench::seconds(w.remote);
                const double l = vorn::bench::seconds(w.local);
                if (r == 0) continue;
                t.push_back(s);
                tl.push_back(l);
                q.push_back(double(nginx.requests() - before));
            }
            const double bound = w.rounds * delay / 1000.0 + median(tl);
            std::printf("%3d ms %-26s | %4.0f req %7.1f ms | %6.1f ms | %8.2fx\n", delay, w.name, median(q),
                        median(t) * 1e3, bound * 1e3, median(t) / bound);
            std::fflush(stdout);
        }
    }
    // Peak memory of a whole-stack read over HTTP, in a fresh process.
    proxy.set_delay(20);
    std::fflush(stdout);
    if (const pid_t pid = fork(); pid == 0) {
        const long before = status_kib("VmRSS:");
        Bytes fresh(dst.size());
        std::memset(fresh.data(), 0, fresh.size());
        const long with_dst = status_kib("VmRSS:");
        if (vorn_read_stack(remote_paths.data(), specs.data(), DATES, nullptr, 0, nullptr, 0, 0, n, 0, n,
                            nullptr, 8, fresh.data(), fresh.size()) != VORN_OK)
            _exit(1);
        const double grown = (status_kib("VmHWM:") - with_dst) / 1024.0;
        std::printf("\nmemory: a whole-stack read over HTTP (destination %.0f MiB, RSS before %.0f MiB) "
                    "raised peak RSS by %.1f MiB beyond its destination (budget %llu MiB of fetched "
                    "bytes; GDAL's own response buffers at most as much again)\n",
                    fresh.size() / 1048576.0, before / 1024.0, grown,
                    static_cast<unsigned long long>(vorn::FetchCosts::current().budget >> 20));
        std::fflush(stdout);
        _exit(0);
    } else {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("memory measurement failed\n");
    }
    return cleanup();
}
