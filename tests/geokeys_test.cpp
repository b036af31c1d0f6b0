// GeoTIFF keys from GDAL's GTiff driver for any reference system GDAL accepts.
#include "geo/probe_file.hpp"

#include <vorn.h>
#include <vorn/vorn.hpp>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// GeoKey ids, as they stand in the first short of a directory entry.
constexpr std::uint16_t GT_RASTER_TYPE = 1025;
constexpr std::uint16_t GEOGRAPHIC_TYPE = 2048;
constexpr std::uint16_t PROJECTED_CS_TYPE = 3072;

// The three shorts that follow the id in a directory entry. With location 0 the value is held in
// the entry itself; otherwise location is the TIFF tag that holds it and value is an index into
// that tag.
struct Key {
    std::uint16_t location, count, value;
    bool operator==(const Key&) const = default;
};

// The key directory's entries by key id.
std::map<std::uint16_t, Key> key_entries(const vorn::GeoKeys& keys) {
    // The directory comes as bytes, two to a short, and is copied because a byte buffer need not
    // be aligned for 16-bit reads.
    std::vector<std::uint16_t> v(keys.key_directory.size() / 2);
    std::memcpy(v.data(), keys.key_directory.data(), v.size() * 2);
    std::map<std::uint16_t, Key> out;
    // The first four shorts are the directory's header, so entries start at index 4. A directory
    // of 12 shorts gives entries at 4 and 8; the bound i + 3 skips an incomplete one at the end.
    // If an id came twice, the later entry would win.
    for (std::size_t i = 4; i + 3 < v.size(); i += 4) out[v[i]] = {v[i + 1], v[i + 2], v[i + 3]};
    return out;
}

// Returns 0 both for a key that is absent and for one whose value lies in another tag, so it can
// only confirm values other than 0.
std::uint16_t short_key(const vorn::GeoKeys& keys, std::uint16_t id) {
    const auto entries = key_entries(keys);
    const auto it = entries.find(id);
    return it == entries.end() || it->second.location != 0 ? 0 : it->second.value;
}

// Lists the probes still in GDAL's in-memory file system. VSIReadDir may return null when there is
// nothing to list, which the loop condition allows for; otherwise the list belongs to the caller
// and is freed here.
std::vector<std::string> leftover_probes() {
    std::vector<std::string> found;
    char** names = VSIReadDir("/vsimem/");
    for (int i = 0; names != nullptr && names[i] != nullptr; ++i)
        if (std::string_view(names[i]).starts_with("vorn_geokeys_")) found.push_back(names[i]);
    CSLDestroy(names);
    return found;
}

// stoull stops at the first character that is not a digit, so a prefix followed by 12.tif gives
// 12. The name has to begin with the prefix, which is cut off by length and not compared.
std::uint64_t probe_number(const std::string& name) {
    return std::stoull(name.substr(std::strlen(vorn::geo::PROBE_PREFIX)));
}

// Copies the message into a string, so comparisons are by content and a null result does not have
// to be handled by each test.
std::string last_error() {
    const char* e = vorn_last_error();
    return e ? e : "";
}

// exportToWkt allocates the text and leaves it to the caller, so it is copied before CPLFree. The
// check is an EXPECT because ASSERT cannot be used in a function that returns a value.
std::string wkt_of(const char* crs) {
    OGRSpatialReference srs;
    EXPECT_EQ(srs.SetFromUserInput(crs), OGRERR_NONE);
    char* wkt = nullptr;
    srs.exportToWkt(&wkt);
    std::string out = wkt ? wkt : "";
    CPLFree(wkt);
    return out;
}

// Keeps GDAL's messages for failing inputs out of the test output.
struct QuietGdal {
    // GDAL keeps its handlers on a stack, so each push needs its pop. Doing it in the destructor
    // covers the early return of a failed ASSERT as well.
    QuietGdal() { CPLPushErrorHandler(CPLQuietErrorHandler); }
    ~QuietGdal() { CPLPopErrorHandler(); }
};

}  // namespace

TEST(GeoKeys, Epsg4326DeclaresAreaOrPoint) {
    for (const bool point : {false, true}) {
        auto keys = vorn::build_geokeys("EPSG:4326", point);
        ASSERT_TRUE(keys) << keys.error();
        EXPECT_FALSE(keys->key_directory.empty());
        EXPECT_EQ(keys->key_directory.size() % 2, 0u);
        // In GeoTIFF, raster type 1 means that a pixel is an area and 2 that it is a point.
        EXPECT_EQ(short_key(*keys, GT_RASTER_TYPE), point ? 2 : 1);
        EXPECT_EQ(short_key(*keys, GEOGRAPHIC_TYPE), 4326);
        // The doubles are handed over as raw bytes, 8 to a value.
        EXPECT_EQ(keys->double_params.size() % 8, 0u);
        ASSERT_FALSE(keys->ascii_params.empty());
        EXPECT_EQ(keys->ascii_params.back(), std::byte{0});  // the TIFF count includes the NUL
    }
    EXPECT_EQ(leftover_probes(), std::vector<std::string>{});
}

TEST(GeoKeys, ProjectedCrsInEachNotationGivesTheSameKeys) {
    auto by_code = vorn::build_geokeys("EPSG:32633", false);
    auto by_wkt = vorn::build_geokeys(wkt_of("EPSG:32633"), false);
    auto by_proj = vorn::build_geokeys("+proj=utm +zone=33 +datum=WGS84 +units=m +no_defs", false);
    ASSERT_TRUE(by_code && by_wkt && by_proj);
    EXPECT_EQ(short_key(*by_code, PROJECTED_CS_TYPE), 32633);
    EXPECT_EQ(by_wkt->key_directory, by_code->key_directory);
    EXPECT_EQ(by_wkt->double_params, by_code->double_params);
    EXPECT_EQ(by_wkt->ascii_params, by_code->ascii_params);

    // A PROJ string carries no names, so only the citations differ.
    auto without_citations = [](const vorn::GeoKeys& k) {
        auto entries = key_entries(k);
        // The general, geographic and projected citation keys. Their text lies in ascii_params,
        // which is why that payload is not compared for the PROJ string.
        for (std::uint16_t citation : {1026, 2049, 3073}) entries.erase(citation);
        return entries;
    };
    EXPECT_EQ(without_citations(*by_proj), without_citations(*by_code));
    EXPECT_EQ(by_proj->double_params, by_code->double_params);
}

TEST(GeoKeys, CApiHandsOutEmptyPayloadsAsNull) {
    // WGS 84 3D: GDAL writes its codes only, with no doubles and no text.
    void* keys = nullptr;
    // The bogus pointers and the lengths of 99 show that the call itself writes null and 0 for an
    // empty payload, and does not just leave the outputs alone.
    void* doubles = reinterpret_cast<void*>(0x1);
    void* ascii = reinterpret_cast<void*>(0x1);
    std::size_t keys_len = 0, doubles_len = 99, ascii_len = 99;
    ASSERT_EQ(vorn_geokeys("EPSG:4979", 0, &keys, &keys_len, &doubles, &doubles_len, &ascii,
                           &ascii_len),
              VORN_OK)
        << last_error();
    auto expected = vorn::build_geokeys("EPSG:4979", false);
    ASSERT_TRUE(expected);
    ASSERT_NE(keys, nullptr);
    ASSERT_EQ(keys_len, expected->key_directory.size());
    EXPECT_EQ(std::memcmp(keys, expected->key_directory.data(), keys_len), 0);
    EXPECT_EQ(doubles, nullptr);
    EXPECT_EQ(doubles_len, 0u);
    EXPECT_EQ(ascii, nullptr);
    EXPECT_EQ(ascii_len, 0u);
    vorn_free(keys);

    // Doubles and text present: each in its own buffer.
    ASSERT_EQ(vorn_geokeys("EPSG:4326", 1, &keys, &keys_len, &doubles, &doubles_len, &ascii,
                           &ascii_len),
              VORN_OK);
    expected = vorn::build_geokeys("EPSG:4326", true);
    ASSERT_TRUE(expected);
    ASSERT_EQ(doubles_len, expected->double_params.size());
    ASSERT_EQ(ascii_len, expected->ascii_params.size());
    EXPECT_EQ(std::memcmp(doubles, expected->double_params.data(), doubles_len), 0);
    EXPECT_EQ(std::memcmp(ascii, expected->ascii_params.data(), ascii_len), 0);
    vorn_free(keys);
    vorn_free(doubles);
    vorn_free(ascii);
}

TEST(GeoKeys, CApiFailuresWriteNothing) {
    // Recognisable values in each output, so that a write on a failing path would show in the
    // checks at the end.
    void* p[3] = {reinterpret_cast<void*>(0x1), reinterpret_cast<void*>(0x2),
                  reinterpret_cast<void*>(0x3)};
    std::size_t n[3] = {7, 8, 9};
    EXPECT_EQ(vorn_geokeys("EPSG:4326", 0, &p[0], &n[0], &p[1], &n[1], &p[2], nullptr),
              VORN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "vorn_geokeys: null argument");
    EXPECT_EQ(vorn_geokeys(nullptr, 0, &p[0], &n[0], &p[1], &n[1], &p[2], &n[2]),
              VORN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "vorn_geokeys: null argument");

    // GDAL's own message is captured first, then replaced by ours.
    EXPECT_EQ(vorn_geokeys("EPSG:999999", 0, &p[0], &n[0], &p[1], &n[1], &p[2], &n[2]),
              VORN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(last_error(), "unrecognised CRS: EPSG:999999");
    EXPECT_EQ(p[0], reinterpret_cast<void*>(0x1));
    EXPECT_EQ(p[1], reinterpret_cast<void*>(0x2));
    EXPECT_EQ(p[2], reinterpret_cast<void*>(0x3));
    // 7 + 8 + 9: the lengths are as they were set.
    EXPECT_EQ(n[0] + n[1] + n[2], 24u);
}

TEST(GeoKeys, UnrecognisedTextIsNamedAndMakesNoProbe) {
    const QuietGdal quiet;
    const std::string long_text(100000, 'A');
    // The text with a NUL inside needs its explicit length: 9 characters, the NUL and 8 more make
    // 18. Without it the string would end at the NUL and be a valid code.
    const std::string cases[] = {
        "",
        "nonsense",
        "EPSG:",
        "GEOGCS[\"x\"",
        "/no/such/file.prj",
        std::string(vorn::geo::PROBE_PREFIX) + "0.tif",
        std::string("EPSG:4326\0trailing", 18),  // GDAL would see only the part before the NUL
        long_text,
    };
    for (const auto& text : cases) {
        // Asking for a name takes a number too. If the call in between takes none, the next
        // question gives before + 1.
        const auto before = probe_number(vorn::geo::next_probe_name());
        auto r = vorn::build_geokeys(text, false);
        ASSERT_FALSE(r) << text.substr(0, 40);
        EXPECT_EQ(r.error(), "unrecognised CRS: " + text);
        // No probe number was taken by the failed call.
        EXPECT_EQ(probe_number(vorn::geo::next_probe_name()), before + 1) << text.substr(0, 40);
    }
    EXPECT_EQ(leftover_probes(), std::vector<std::string>{});
}

TEST(GeoKeys, EveryCallThatReachesTheProbeTakesANumber) {
    const auto before = probe_number(vorn::geo::next_probe_name());
    ASSERT_TRUE(vorn::build_geokeys("EPSG:4326", false));
    // The test's first question took before and the call took before + 1, which leaves before + 2
    // for this one.
    EXPECT_EQ(probe_number(vorn::geo::next_probe_name()), before + 2);
}

TEST(GeoKeys, MissingGtiffDriverFailsBeforeTheProbe) {
    // GDAL_SKIP makes GDALAllRegister drop the driver again after registering it.
    CPLSetConfigOption("GDAL_SKIP", "GTiff");
    const auto before = probe_number(vorn::geo::next_probe_name());
    auto r = vorn::build_geokeys("EPSG:4326", false);
    const auto after = probe_number(vorn::geo::next_probe_name());
    // The driver is brought back before the first ASSERT, since a failed one returns at once and
    // would leave later tests without GTiff. The option has to be cleared first, or registering
    // would drop the driver again.
    CPLSetConfigOption("GDAL_SKIP", nullptr);
    GDALAllRegister();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "GTiff driver unavailable");
    EXPECT_EQ(after, before + 1);
    EXPECT_TRUE(vorn::build_geokeys("EPSG:4326", false));
}

TEST(GeoKeys, ProbeThatCannotBeCreatedIsStillRemoved) {
    // A directory where the next probe would go makes the GTiff driver fail.
    const std::string next =
        std::string(vorn::geo::PROBE_PREFIX) +
        std::to_string(probe_number(vorn::geo::next_probe_name()) + 1) + ".tif";
    // The question above took some number n, so the call below will try n + 1, and that is the
    // name the directory occupies. This holds only while nothing else takes a number in between.
    ASSERT_EQ(VSIMkdir(next.c_str(), 0755), 0);
    const QuietGdal quiet;
    auto r = vorn::build_geokeys("EPSG:4326", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not create CRS probe");
    // The test does not remove the directory itself, so an empty list means that the failing call
    // cleaned up the name it had tried.
    EXPECT_EQ(leftover_probes(), std::vector<std::string>{});
}

TEST(GeoKeys, ConcurrentCallsAgreeAndLeaveNoProbe) {
    const auto reference = vorn::build_geokeys("EPSG:32633", true);
    ASSERT_TRUE(reference);
    // Each thread writes only its own element of the two vectors, so they need no lock.
    constexpr int THREADS = 8, CALLS = 6;
    std::vector<int> matches(THREADS, 0), rejections(THREADS, 0);
    {
        // The jthreads join when this block ends, so the counts are complete before they are read
        // below.
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < CALLS; ++i) {
                    void *k = nullptr, *d = nullptr, *a = nullptr;
                    std::size_t kn = 0, dn = 0, an = 0;
                    // Mixes failing calls among good ones, at different steps in neighbouring
                    // threads: thread 0 fails at i = 0 and 3, thread 1 at 2 and 5, thread 2 at 1
                    // and 4.
                    const bool bad = (t + i) % 3 == 0;
                    const int rc = vorn_geokeys(bad ? "not a crs" : "EPSG:32633", 1, &k, &kn, &d,
                                                &dn, &a, &an);
                    if (bad) {
                        // The comparison adds 1 or 0. The message is read on the thread that made
                        // the call, while other threads succeed and fail around it.
                        rejections[t] += rc == VORN_ERR_INVALID_ARGUMENT &&
                                         last_error() == "unrecognised CRS: not a crs";
                    } else if (rc == VORN_OK && kn == reference->key_directory.size() &&
                               std::memcmp(k, reference->key_directory.data(), kn) == 0 &&
                               an == reference->ascii_params.size()) {
                        ++matches[t];
                    }
                    // Reached after failed calls too. Those leave the outputs as they were, so the
                    // pointers have to start as null in each round.
                    vorn_free(k);
                    vorn_free(d);
                    vorn_free(a);
                }
            });
    }
    for (int t = 0; t < THREADS; ++t) {
        // With 6 calls, t % 3 of 0, 1 and 2 gives 8 / 3, 7 / 3 and 6 / 3, each 2 in whole numbers,
        // which leaves 4 matches for each thread.
        const int bad = (CALLS + 2 - t % 3) / 3;  // calls with (t + i) % 3 == 0
        EXPECT_EQ(rejections[t], bad) << "thread " << t;
        EXPECT_EQ(matches[t], CALLS - bad) << "thread " << t;
    }
    EXPECT_EQ(leftover_probes(), std::vector<std::string>{});
}
