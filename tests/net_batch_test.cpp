// A batch of crops over HTTP against nginx started here on 127.0.0.1: the
// whole batch is one plan, fetched in one round of requests (no more runs
// than requests in flight at once), each byte of the files at most once,
// and the pixels are those of the same batch read from disk.
#include "read/executor_counts.hpp"
#include "read/fetch.hpp"
#include "read/runs.hpp"
#include "support/gdal_driver.hpp"
#include "support/read_check.hpp"

#include <vorn/vorn.hpp>

#include <cpl_conv.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vorn::test::Bytes;

int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

bool port_open(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// nginx serving root, logging each GET's Range header; stopped by its pid.
class Nginx {
public:
    Nginx(const std::string& program, const std::string& root, const std::string& work)
        : port(free_port()), log(work + "/access.log") {
        const std::string conf = work + "/nginx.conf";
        std::ofstream(conf) << "worker_processes 1;\ndaemon off;\npid " << work
                            << "/nginx.pid;\nerror_log " << work
                            << "/error.log;\nevents { worker_connections 256; }\nhttp {\n"
                            << "  log_format ranges '$request_method $uri \"$http_range\" $status';\n"
                            << "  access_log " << log << " ranges;\n"
                            << "  client_body_temp_path " << work << "; proxy_temp_path " << work
                            << "; fastcgi_temp_path " << work << ";\n  uwsgi_temp_path " << work
                            << "; scgi_temp_path " << work << ";\n"
                            << "  server { listen 127.0.0.1:" << port << "; root " << root
                            << "; }\n}\n";
        pid = fork();
        if (pid == 0) {
            execl(program.c_str(), program.c_str(), "-c", conf.c_str(), "-p", work.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 400 && !port_open(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ~Nginx() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    bool up() const { return pid > 0 && port_open(port); }
    std::string url(const std::string& name) const {
        return "/vsicurl/http://127.0.0.1:" + std::to_string(port) + "/" + name;
    }
    std::vector<std::string> lines() const {
        std::ifstream in(log);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

private:
    int port;
    std::string log;
    pid_t pid = -1;
};

std::string nginx_program() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
        if (access(p, X_OK) == 0) return p;
    return {};
}

// UInt16 noise of 512 x 512 (it hardly compresses: tiles of 128 x 128 take
// 32 KiB).
vorn::test::Pattern noise_of(std::uint16_t bands, std::uint64_t seed) {
    auto pattern = vorn::test::make_pattern(GDT_UInt16, 512, 512, bands);
    std::mt19937_64 noise(seed);
    for (auto& b : pattern.data) b = static_cast<std::byte>(noise());
    return pattern;
}

// A folder nginx may serve (its workers may run as another user).
class NetworkBatch : public testing::Test {
protected:
    void SetUp() override {
        if (VSIIsLocal("/vsicurl/http://127.0.0.1:9/x")) GTEST_SKIP() << "GDAL without curl";
        if (program.empty()) GTEST_SKIP() << "nginx not installed";
        ASSERT_EQ(VSIMkdir(root.c_str(), 0755), 0);
        chmod(dir.path().c_str(), 0755);
    }
    const std::string program = nginx_program();
    vorn::test::TempDir dir;
    const std::string root = dir.file("www");
};

TEST_F(NetworkBatch, ABatchOverHttpIsOneRoundWithEachTileFetchedOnce) {
    // Three files of noise, one band each, in 128 x 128 tiles.
    std::vector<std::string> names, local, remote;
    std::vector<vorn::Header> headers;
    for (int i = 0; i < 3; ++i) {
        const auto pattern = noise_of(1, 40 + i);
        names.push_back("noise" + std::to_string(i) + ".tif");
        local.push_back(root + "/" + names.back());
        headers.push_back(vorn::test::header_of(vorn::test::write_fixture(local.back(), pattern, 128, 128)));
    }
    Nginx server(program, root, dir.path());
    ASSERT_TRUE(server.up());
    for (const auto& n : names) remote.push_back(server.url(n));
    const CPLConfigOptionSetter no_listing("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR", false);

    // Eight items of the three files, crops of 150 x 150 that overlap, so
    // items share tiles.
    const int side = 150;
    const std::pair<int, int> at[] = {{0, 0},     {60, 40},   {100, 100}, {300, 310},
                                      {330, 300}, {200, 0},   {0, 362},   {362, 362}};
    const int band[] = {1};
    std::vector<const char*> local_paths, remote_paths;
    std::vector<const vorn::Header*> header_ptrs;
    for (int i = 0; i < 3; ++i) {
        local_paths.push_back(local[i].c_str());
        remote_paths.push_back(remote[i].c_str());
        header_ptrs.push_back(&headers[i]);
    }
    const auto items_of = [&](const std::vector<const char*>& paths) {
        std::vector<vorn::WindowItem> items;
        for (const auto& [y, x] : at) items.push_back({paths, header_ptrs, band, y, x});
        return items;
    };
    const auto layout = vorn::test::layout_of("n b y x", 3, 1, side, side);
    const std::size_t item_bytes = 3 * side * side * 2;
    Bytes want(std::size(at) * item_bytes), got(want.size());
    ASSERT_TRUE(vorn::read_windows(items_of(local_paths), side, side, layout, want.data(), 4));

    // The distinct tiles of the batch, and the bytes they hold, per file.
    std::map<int, std::set<std::uint32_t>> tiles;
    for (const auto& [y, x] : at)
        for (int ty = y / 128; ty <= (y + side - 1) / 128; ++ty)
            for (int tx = x / 128; tx <= (x + side - 1) / 128; ++tx)
                for (int i = 0; i < 3; ++i) tiles[i].insert(static_cast<std::uint32_t>(ty * 4 + tx));
    std::uint64_t distinct_bytes = 0;
    for (const auto& [i, ts] : tiles)
        for (const std::uint32_t t : ts) distinct_bytes += headers[i].tile_byte_counts[t];

    for (const int threads : {1, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const std::size_t mark = server.lines().size();
        const vorn::ExecutorCounts before = vorn::executor_counts();
        std::fill(got.begin(), got.end(), std::byte{0});
        const auto read = vorn::read_windows(items_of(remote_paths), side, side, layout, got.data(), threads);
        ASSERT_TRUE(read) << read.error();
        EXPECT_TRUE(got == want);
        EXPECT_EQ(vorn::executor_counts().runs - before.runs, 1u);
        EXPECT_EQ(vorn::executor_counts().fetched - before.fetched, 1u);

        // The tiles' requests: ranges of the three files, none overlapping.
        const auto lines = server.lines();
        std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> ranges;
        std::uint64_t fetched = 0;
        std::size_t requests = 0;
        for (std::size_t k = mark; k < lines.size(); ++k) {
            std::istringstream line(lines[k]);
            std::string method, uri, range;
            line >> method >> uri >> range;
            if (method != "GET" || range == "\"-\"") continue;  // GDAL's HEAD, or a whole file
            unsigned long long a = 0, b = 0;
            ASSERT_EQ(std::sscanf(range.c_str(), "\"bytes=%llu-%llu\"", &a, &b), 2) << lines[k];
            ranges[uri].emplace_back(a, b);
            fetched += b - a + 1;
            ++requests;
        }
        // The gaps a request reads through between the batch's tiles, which
        // the run planner bridges where that is cheaper than another request.
        std::uint64_t bridged = 0;
        for (auto& [uri, rs] : ranges) {
            std::sort(rs.begin(), rs.end());
            for (std::size_t k = 1; k < rs.size(); ++k)
                EXPECT_GT(rs[k].first, rs[k - 1].second) << uri << ": a byte fetched twice";
            const auto file = std::find_if(names.begin(), names.end(),
                                           [&](const std::string& n) { return uri.ends_with(n); });
            ASSERT_NE(file, names.end()) << uri;
            const auto i = static_cast<int>(file - names.begin());
            for (const auto& [a, b] : rs) {
                std::uint64_t first = ~std::uint64_t{0}, last = 0, inside = 0;
                for (const std::uint32_t t : tiles[i]) {
                    const std::uint64_t from = headers[i].tile_offsets[t];
                    const std::uint64_t to = from + headers[i].tile_byte_counts[t];
                    if (to <= a || from > b) continue;
                    first = std::min(first, from);
                    last = std::max(last, to);
                    inside += to - from;
                }
                if (last > first) bridged += last - first - inside;
            }
        }
        EXPECT_GE(requests, 3u);
        EXPECT_LE(requests, vorn::MAX_FETCHES);  // one round: all in flight at once
        // GDAL rounds requests up to its 16 KiB chunks; beyond that, only the
        // tiles and the gaps bridged between them.
        EXPECT_LE(fetched, distinct_bytes + bridged + requests * 2 * 16384);
        // Clear GDAL's cache of fetched regions, so the next round fetches anew.
        VSICurlClearCache();
    }
}

// The driver's reads over HTTP each run the executor once, on its network
// path, whether their frames come over the wire or from the dataset's cache
// of frames that came with earlier reads: a window of band 1 (the other
// bands' frames come with it), the same window of the other bands (no
// request), a block read of a tile no read has touched. Pixels are the
// pattern's, with the pool and without.
TEST_F(NetworkBatch, TheDriversReadsAreEachOneExecutorRun) {
    const auto pattern = noise_of(4, 7);
    const auto blob = vorn::test::write_fixture(root + "/four.tif", pattern, 128, 128);
    Nginx server(program, root, dir.path());
    ASSERT_TRUE(server.up());
    const CPLConfigOptionSetter no_listing("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR", false);
    const auto requests_since = [&](std::size_t mark) {
        const auto lines = server.lines();
        std::size_t n = 0;
        for (std::size_t k = mark; k < lines.size(); ++k) n += lines[k].starts_with("GET ");
        return n;
    };

    const int x0 = 100, y0 = 60, w = 200, h = 150;
    const struct {
        const char* what;
        std::vector<int> bands;  // empty: the block read
        bool fetches;
    } reads[] = {
        {"band 1's window", {1}, true},
        {"the other bands' window, from the frame cache", {2, 3, 4}, false},
        {"a block of band 3 at tile (3, 2)", {}, true},
    };
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        GDALDatasetUniquePtr ds =
            vorn::test::open_vorn(server.url("four.tif"), blob, {std::string("NUM_THREADS=") + threads});
        ASSERT_NE(ds, nullptr);
        for (const auto& r : reads) {
            SCOPED_TRACE(r.what);
            const std::size_t mark = server.lines().size();
            const vorn::ExecutorCounts before = vorn::executor_counts();
            std::vector<std::uint16_t> got;
            std::vector<std::uint16_t> want;
            if (r.bands.empty()) {
                got.resize(128 * 128);
                ASSERT_EQ(ds->GetRasterBand(3)->ReadBlock(3, 2, got.data()), CE_None);
                for (int y = 0; y < 128; ++y)
                    for (int x = 0; x < 128; ++x) {
                        std::uint16_t v;
                        std::memcpy(&v, pattern.sample(2, 2 * 128 + y, 3 * 128 + x), 2);
                        want.push_back(v);
                    }
            } else {
                got.resize(r.bands.size() * w * h);
                std::vector<int> bands = r.bands;  // GDAL 3.6 takes them non-const
                ASSERT_EQ(ds->RasterIO(GF_Read, x0, y0, w, h, got.data(), w, h, GDT_UInt16,
                                       static_cast<int>(bands.size()), bands.data(), 0, 0, 0,
                                       nullptr),
                          CE_None);
                for (const int b : r.bands)
                    for (int y = y0; y < y0 + h; ++y)
                        for (int x = x0; x < x0 + w; ++x) {
                            std::uint16_t v;
                            std::memcpy(&v, pattern.sample(b - 1, y, x), 2);
                            want.push_back(v);
                        }
            }
            EXPECT_TRUE(got == want);
            EXPECT_EQ(vorn::executor_counts().runs - before.runs, 1u);
            EXPECT_EQ(vorn::executor_counts().fetched - before.fetched, 1u);
            if (r.fetches)
                EXPECT_GE(requests_since(mark), 1u);
            else
                EXPECT_EQ(requests_since(mark), 0u);
        }
        VSICurlClearCache();
    }
}

}  // namespace
