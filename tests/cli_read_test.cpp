// vorn read writes .npy files whose header names the dtype and the layout's
// shape and whose data is exactly what the library reads.
#include "support/read_check.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using vorn::test::Bytes;

// The status is what pclose returns, a wait status and not the bare exit code, so the tests
// compare it with 0 only. The output holds stdout and stderr together.
struct Run {
    int status;
    std::string output;
};

Run run_cli(const std::string& args) {
    // popen captures stdout alone, hence the redirection. The line goes through a shell, which is
    // why a layout such as "y x b" needs its own quotes to arrive as one argument.
    const std::string command = std::string(VORN_CLI) + " read " + args + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char chunk[4096];
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    // The loop above has read up to end of file, so the tool is not cut off by a closed pipe;
    // pclose then waits for it to end.
    return {pclose(pipe), out};
}

struct Npy {
    std::string dict;
    Bytes data;
};

// Splits the file by the .npy rules: 8 bytes of magic and version 1.0, 2 bytes of header length,
// the header, then raw data up to the end.
Npy load_npy(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    // The length is little-endian. Without the unsigned casts a byte of 0x80 or more could turn
    // negative and spoil the sum. Bytes 0x76 0x00 give 118, and 10 + 118 = 128 puts the data at a
    // multiple of 64, as checked next.
    const std::size_t len = static_cast<unsigned char>(all[8]) | static_cast<unsigned char>(all[9]) << 8;
    EXPECT_EQ((10 + len) % 64, 0u);
    Npy npy{all.substr(10, len), {}};
    npy.data.resize(all.size() - 10 - len);
    std::memcpy(npy.data.data(), all.data() + 10 + len, npy.data.size());
    return npy;
}

TEST(CliRead, WindowAndStackIntoNpy) {
    vorn::test::TempDir dir;
    const auto p1 = vorn::test::make_pattern(GDT_Int16, 90, 60, 3, 1);
    const auto p2 = vorn::test::make_pattern(GDT_Int16, 90, 60, 3, 2);
    const std::string f1 = dir.file("a.tif"), f2 = dir.file("b.tif");
    vorn::test::write_fixture(f1, p1, 32, 32);
    const auto blob2 = vorn::test::write_fixture(f2, p2, 32, 32);
    std::ofstream(dir.file("b.blob"), std::ios::binary)
        .write(reinterpret_cast<const char*>(blob2.data()), static_cast<std::streamsize>(blob2.size()));

    const std::string out = dir.file("w.npy");
    // The window is first row, row count, first column, column count: rows 5 to 44 and columns 7
    // to 56, which cross the 32 pixel tile borders both ways. Bands keep the order asked for, 3
    // before 1.
    auto r = run_cli(f1 + " --window 5,40,7,50 --bands 3,1 --layout \"y x b\" --threads 2 -o " + out);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("shape (40, 50, 2)"), std::string::npos) << r.output;
    auto npy = load_npy(out);
    // The comparison stops at the closing brace because padding follows it in the header.
    EXPECT_EQ(npy.dict.substr(0, npy.dict.find('}') + 1),
              "{'descr': '<i2', 'fortran_order': False, 'shape': (40, 50, 2), }");
    const int bands[] = {3, 1};
    EXPECT_EQ(npy.data, vorn::test::expected_window(p1, bands, 5, 40, 7, 50,
                                                    vorn::test::layout_of("y x b", 1, 2, 40, 50)));

    // A stack with the second file's spec given as a blob file, images swapped and repeated.
    r = run_cli("--stack " + f1 + " " + f2 + " --spec " + f1 + ".missing --spec x -o " + out);
    // The test creates nothing under either spec name, so the command has to fail; the message is
    // left open.
    EXPECT_NE(r.status, 0);
    r = run_cli("--stack " + f2 + " " + f1 + " --select 2,1,1 --bands 2 --window 0,60,0,90 -o " + out);
    ASSERT_EQ(r.status, 0) << r.output;
    npy = load_npy(out);
    // One selected band still keeps its axis of length 1, and without --layout the order is n b y
    // x.
    EXPECT_NE(npy.dict.find("'shape': (3, 1, 60, 90)"), std::string::npos) << npy.dict;
    const vorn::test::Pattern* images[] = {&p1, &p2, &p2};
    const int two[] = {2};
    // Selection 2,1,1 of (f2, f1) is f1, f2, f2.
    EXPECT_EQ(npy.data, vorn::test::expected_read(images, two, 0, 60, 0, 90,
                                                  vorn::test::layout_of("n b y x", 3, 1, 60, 90)));

    // An output that cannot be written is refused, with the cause, before the read.
    const std::pair<std::string, const char*> unwritable[] = {
        {dir.file("nodir/x.npy"), "No such file or directory"},
        {dir.path(), "Is a directory"},
        {f1 + "/x.npy", "Not a directory"},
    };
    for (const auto& [to, cause] : unwritable) {
        r = run_cli(f1 + " -o " + to);
        EXPECT_NE(r.status, 0) << to;
        EXPECT_EQ(r.output, "vorn read: could not write " + to + ": " + cause + "\n");
    }

    // The spec comes from the blob file here, and its band count of 3 is what the request for band
    // 4 is checked against.
    r = run_cli(f2 + " --spec " + dir.file("b.blob") + " --bands 4");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("band 4 out of range [1, 3]"), std::string::npos) << r.output;
}

}  // namespace
