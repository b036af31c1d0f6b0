// vorn pack, index and info as a script sees them: exit codes, stdout, stderr.
#include "compat/gdal_compat.hpp"
#include "support/cli_run.hpp"
#include "support/fixtures.hpp"

#include <vorn/vorn.hpp>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

using vorn::test::CliRun;
using vorn::test::slurp_text;
using vorn::test::vorn_cli;

// The length comes from the vector, not from a terminator, so zero bytes inside a blob survive and
// the comparison with a file's or stdout's text covers all of it.
std::string blob_text(const std::vector<std::byte>& blob) {
    return {reinterpret_cast<const char*>(blob.data()), blob.size()};
}

// A striped GTiff source with a CRS and a geotransform, as a user would bring.
std::string make_source(const vorn::test::TempDir& dir, const vorn::test::Pattern& p) {
    // The driver lookup below finds GTiff only once the drivers are registered; registering again
    // in a later test of the same process does no harm.
    GDALAllRegister();
    const std::string path = dir.file("source.tif");
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDataset* ds = gtiff->Create(path.c_str(), static_cast<int>(p.width),
                                    static_cast<int>(p.height), p.band_count, p.dtype, nullptr);
    // The null band list means all bands in order, and the three zero spacings mean tightly packed
    // samples, row after row and band after band, which is how the pattern's data has to lie. The
    // const_cast is needed because RasterIO takes one non-const buffer for both directions;
    // GF_Write only reads from it.
    EXPECT_EQ(ds->RasterIO(GF_Write, 0, 0, p.width, p.height, const_cast<std::byte*>(p.data.data()),
                           p.width, p.height, p.dtype, p.band_count, nullptr, 0, 0, 0, nullptr),
              CE_None);
    // The origin is (300000, 5000000) with 10 unit pixels, and the negative last term makes rows
    // run southwards. The info test looks for exactly these six numbers and for the name of
    // EPSG:32633.
    vorn::compat::set_geotransform(*ds, {300000, 10, 0, 5000000, 0, -10});
    OGRSpatialReference utm;
    utm.SetFromUserInput("EPSG:32633");
    ds->SetSpatialRef(&utm);
    // Closing flushes pixels and directory to disk, so it has to come before the path is handed to
    // the tool.
    GDALClose(GDALDataset::ToHandle(ds));
    return path;
}

// The blob the library builds from the packed file is the reference. The sidecar file and the
// output of index --raw must equal it byte for byte, and the base64 line of index must equal the
// one pack printed.
TEST(CliPack, PacksIndexesAndDescribesAFileWithAgreeingBlobs) {
    vorn::test::TempDir dir;
    const auto p = vorn::test::make_pattern(GDT_UInt16, 100, 60, 2);
    const std::string source = make_source(dir, p), dst = dir.file("packed.tif");

    const CliRun pack = vorn_cli(dir, source + " " + dst + " --tile-size 32 --threads 2");
    // The arguments above went to the tool without a subcommand: it refuses.
    EXPECT_NE(pack.status, 0);

    const CliRun packed = vorn_cli(dir, "pack " + source + " " + dst + " --tile-size 32 --threads 2");
    ASSERT_EQ(packed.status, 0) << packed.err;
    // One summary line on stderr; stdout is the blob alone.
    EXPECT_TRUE(packed.err.starts_with("Profile: default; compression ratio ")) << packed.err;
    // The first newline being the last character proves there is exactly one line. On empty text
    // both sides would be npos and compare equal, so the starts_with check above is needed to rule
    // that out.
    EXPECT_EQ(packed.err.find('\n'), packed.err.size() - 1) << packed.err;
    const auto blob = vorn::build_blob_from_file(dst.c_str());
    ASSERT_TRUE(blob.has_value()) << blob.error();
    EXPECT_EQ(slurp_text(dst + ".vornspec"), blob_text(*blob));

    const CliRun index = vorn_cli(dir, "index " + dst);
    ASSERT_EQ(index.status, 0) << index.err;
    EXPECT_EQ(index.out, packed.out);  // one base64 line, the same blob
    EXPECT_EQ(index.out.find('\n'), index.out.size() - 1);
    const CliRun raw = vorn_cli(dir, "index --raw " + dst);
    ASSERT_EQ(raw.status, 0);
    // Raw output has to match without any trailing newline, since one more byte would no longer be
    // the blob.
    EXPECT_EQ(raw.out, blob_text(*blob));

    const auto h = vorn::parse_blob(*blob);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->tile_width, 32);
    EXPECT_EQ(h->dtype, GDT_UInt16);
    // The closing newline is dropped so that the text can stand as an argument on the command
    // line.
    const std::string base64 = index.out.substr(0, index.out.size() - 1);
    // info takes the same facts from three kinds of argument: the TIFF itself, a file holding the
    // raw blob, and the blob as base64 text.
    for (const std::string& what : {dst, dst + ".vornspec", base64}) {
        const CliRun info = vorn_cli(dir, "info " + what);
        ASSERT_EQ(info.status, 0) << info.err;
        // The tile counts follow from the pattern: 100 columns in tiles of 32 need 4, 60 rows need
        // 2, and each of the 2 bands has its own tiles, so 4 x 2 x 2 = 16.
        for (const char* line : {"Size is 100, 60\n", "Bands: 2\n",
                                 "Pixel type: UInt16 (16 bits, sample format 1: unsigned integer)\n",
                                 "Tile size: 32 x 32\n", "Tiles: 4 across, 2 down, 16 in all",
                                 "Compression ratio: "})
            EXPECT_NE(info.out.find(line), std::string::npos) << line << " in\n" << info.out;
        // Only the file itself carries georeferencing; a blob does not.
        for (const char* line : {"Coordinate reference system: WGS 84 / UTM zone 33N\n",
                                 "Geotransform: 300000, 10, 0, 5000000, 0, -10\n",
                                 "Raster type: Area\n"})
            EXPECT_EQ(info.out.find(line) != std::string::npos, what == dst)
                << line << " in\n" << info.out;
    }
}

// A source whose pixels cannot all be read (a GTiff cut short): the pack
// fails in one line with GDAL's cause, not GDAL's messages before it too.
TEST(CliPack, ASourceThatFailsToReadFailsInOneLine) {
    vorn::test::TempDir dir;
    const auto p = vorn::test::make_pattern(GDT_UInt16, 256, 256, 1);
    // Copied, so its directory comes before the pixels (GDAL 3.12 puts a
    // created file's after them) and survives the cut: the open succeeds.
    const std::string whole = make_source(dir, p), source = dir.file("cut.tif"),
                      dst = dir.file("packed.tif");
    {
        // The inner scope closes the source dataset, and the unnamed pointer around CreateCopy
        // closes the copy at the end of its statement. Both must be done before the cut, or a late
        // flush could write the missing part back.
        GDALDatasetUniquePtr from(GDALDataset::Open(whole.c_str(), GDAL_OF_RASTER));
        ASSERT_NE(from, nullptr);
        GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
        GDALDatasetUniquePtr(gtiff->CreateCopy(source.c_str(), from.get(), FALSE, nullptr, nullptr, nullptr));
    }
    // The pixels take 256 x 256 x 2 = 131072 bytes, uncompressed by default. Keeping 65536 bytes
    // leaves room for fewer than 128 of the 256 rows, so reading must fail partway whatever the
    // header takes.
    ASSERT_EQ(truncate(source.c_str(), 64 * 1024), 0);
    // With -q the summary line is off, so whatever is on stderr belongs to the failure.
    const CliRun packed = vorn_cli(dir, "pack -q " + source + " " + dst);
    EXPECT_EQ(packed.status, 1);
    EXPECT_TRUE(packed.err.starts_with("vorn pack: could not read rows ")) << packed.err;
    EXPECT_NE(packed.err.find(source), std::string::npos) << packed.err;
    EXPECT_EQ(packed.err.find('\n'), packed.err.size() - 1) << packed.err;
    EXPECT_EQ(packed.out, "");
    // A failed pack must leave no file under the destination's name; the stream is good only if
    // one could be opened.
    EXPECT_FALSE(std::ifstream(dst).good());
}

TEST(CliPack, ProfileAndChecksumChoicesShowInPackAndInfo) {
    vorn::test::TempDir dir;
    const auto p = vorn::test::make_pattern(GDT_Float32, 40, 30, 1);
    const std::string source = make_source(dir, p), dst = dir.file("small.tif");
    const CliRun packed =
        vorn_cli(dir, "pack --profile small --no-checksums --tile-size 16 " + source + " " + dst);
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_TRUE(packed.err.starts_with("Profile: small, no checksums; compression ratio "))
        << packed.err;
    // This file serves twice: -q must print nothing, and as it is packed without other options,
    // info on it further down shows the default for checksums.
    const CliRun quiet = vorn_cli(dir, "pack -q " + source + " " + dir.file("quiet.tif"));
    EXPECT_EQ(quiet.err, "");
    const CliRun info = vorn_cli(dir, "info " + dst);
    ASSERT_EQ(info.status, 0) << info.err;
    // The two blanks after the newline require at least one indented entry under the heading,
    // without fixing which graphs the profile produces.
    EXPECT_NE(info.out.find("Tile graphs:\n  "), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Frame checksums: no\n"), std::string::npos) << info.out;
    // The newline that ends the expected text matters: without it the longer wording for frames
    // that also check the decoded samples would match as well.
    const CliRun checked = vorn_cli(dir, "info " + dir.file("quiet.tif"));
    EXPECT_NE(checked.out.find("Frame checksums: yes, over the stored bytes\n"), std::string::npos)
        << checked.out;
    // The earlier packer's frames carry a checksum of the decoded samples too.
    const CliRun legacy =
        vorn_cli(dir, "info " + std::string(VORN_TEST_DATA) + "/legacy_packer/legacy_u2.tif");
    EXPECT_NE(legacy.out.find("Frame checksums: yes, over the stored bytes and the decoded samples\n"),
              std::string::npos)
        << legacy.out;
}

TEST(CliPack, BadArgumentsAndRejectedFilesExitNonZeroWithAMessage) {
    vorn::test::TempDir dir;
    const std::string conforming = dir.file("c.tif");
    vorn::test::write_fixture(conforming, vorn::test::make_pattern(GDT_Byte, 10, 10, 1), 8, 8);
    // The explicit length 8 keeps the zero bytes, at which a plain C string would end. The header
    // is little-endian classic TIFF (42, where BigTIFF has 43) with its directory at offset 8,
    // where the eight further zeros lie.
    std::ofstream(dir.file("classic.tif")) << std::string("II*\0\x08\0\0\0", 8) + std::string(8, '\0');
    std::ofstream(dir.file("text.txt")) << "hello, world";
    // Never opened: the commands would wait for a writer.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // Each pair is the argument text and a piece of stderr that must appear. Numbers sit just
    // outside their range, such as 0 and 65536 for 1 to 65535. The info cases separate two stages:
    // "not-base64!" has characters the decoder refuses, while AAAA decodes to three zero bytes and
    // fails only as a blob too short for its header.
    const std::pair<std::string, std::string> cases[] = {
        {"pack", "expected a source and a destination"},
        {"pack only_one.tif", "expected a source and a destination"},
        {"pack a b c", "expected a source and a destination"},
        {"pack a b --tile-size", "--tile-size needs a value"},
        {"pack a b --tile-size 0", "invalid --tile-size '0': expected 1 to 65535"},
        {"pack a b --tile-size 65536", "invalid --tile-size '65536': expected 1 to 65535"},
        {"pack a b --tile-size 12x", "invalid --tile-size '12x': expected 1 to 65535"},
        {"pack a b --threads -1", "invalid --threads '-1': expected 0 to 1024"},
        {"pack a b --frobnicate", "unknown option --frobnicate"},
        {"pack a b --profile", "--profile needs a value"},
        {"pack a b --profile tiny", "invalid --profile 'tiny': expected fast, default or small"},
        {"pack " + dir.file("missing.tif") + " " + dir.file("out.tif"), "vorn pack: could not open"},
        {"pack " + conforming + " " + dir.path(),
         "vorn pack: the destination " + dir.path() + " is a directory, not a file\n"},
        {"index", "expected one file"},
        {"index a b", "expected one file"},
        {"index --base32 a", "unknown option --base32"},
        {"index " + dir.file("classic.tif"),
         "vorn index: vorn requires BigTIFF; file is classic TIFF (rewrite with BIGTIFF=YES) (in " +
             dir.file("classic.tif") + ")\n"},
        {"index " + dir.file("missing.tif"),
         "vorn index: could not open: " + dir.file("missing.tif") + ": No such file or directory\n"},
        {"index " + dir.file("fifo"),
         "vorn index: could not open: " + dir.file("fifo") + " (a FIFO, not a regular file)"},
        // Never read as base64 text: the path names something else than a file.
        {"info " + dir.file("fifo"),
         "vorn info: could not open: " + dir.file("fifo") + " (a FIFO, not a regular file)\n"},
        {"info " + dir.path(),
         "vorn info: could not open: " + dir.path() + " (a directory, not a regular file)\n"},
        {"read " + dir.file("fifo"), "could not open: " + dir.file("fifo") + " (a FIFO"},
        {"info", "expected one file or blob"},
        {"info " + dir.file("text.txt"), "is neither a TIFF file nor a spec blob"},
        {"info not-base64!", "no such file, and not base64: not-base64!"},
        {"info AAAA", "vorn info: no such file, and not a base64 spec blob (blob shorter than header): AAAA"},
        {"info " + conforming + ".vornspec", "vorn info: no such file, and not base64: "},
        {"frobnicate", "unknown command 'frobnicate'"},
    };
    for (const auto& [args, message] : cases) {
        const CliRun r = vorn_cli(dir, args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_NE(r.err.find(message), std::string::npos) << args << " gave:\n" << r.err;
        // Stdout stays empty on failure, so a script that captures it never takes a message or
        // part of a blob for the result.
        EXPECT_EQ(r.out, "") << args;
    }
    // Help needs no file argument, exits with 0 and goes to stdout. Searching backwards from
    // position 0 can match only at the start, which makes rfind a prefix test.
    for (const char* command : {"pack", "index", "info"}) {
        const CliRun help = vorn_cli(dir, std::string(command) + " --help");
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind(std::string("Usage: vorn ") + command, 0), 0u) << help.out;
    }
    // The case with the missing source named this destination, and the refusal must come without
    // creating it.
    EXPECT_FALSE(std::ifstream(dir.file("out.tif")).good());
}

}  // namespace
