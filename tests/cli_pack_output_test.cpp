// vorn pack never loses data: it refuses to write over its source, and a
// failed or interrupted pack leaves an older output and its spec as they were.
#include "support/cli_run.hpp"
#include "support/fixtures.hpp"

#include <gdal_priv.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <thread>
#include <unistd.h>

// POSIX leaves it to the program to declare this; posix_spawn below hands it to the child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using vorn::test::CliRun;
using vorn::test::slurp_text;
using vorn::test::TempDir;
using vorn::test::vorn_cli;

// A small striped GTiff the packs read.
std::string make_source(const TempDir& dir, const std::string& name) {
    GDALAllRegister();
    const auto p = vorn::test::make_pattern(GDT_Byte, 100, 100, 1);
    const std::string path = dir.file(name);
    GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
        path.c_str(), 100, 100, 1, GDT_Byte, nullptr);
    // RasterIO takes a mutable buffer for both directions, hence the cast; with GF_Write it only
    // reads from it.
    EXPECT_EQ(ds->RasterIO(GF_Write, 0, 0, 100, 100, const_cast<std::byte*>(p.data.data()), 100,
                           100, GDT_Byte, 1, nullptr, 0, 0, 0, nullptr),
              CE_None);
    // Closing flushes the pixels to disk, which has to happen before another process opens the
    // file.
    GDALClose(GDALDataset::ToHandle(ds));
    return path;
}

// A VRT of `size` x `size` pixels upsampled from `source`: slow to read, tiny on disk.
std::string slow_source(const TempDir& dir, const std::string& source, int size) {
    const std::string path = dir.file("slow.vrt"), n = std::to_string(size);
    // The source rectangle is the full 100 x 100 of make_source, so a size of 300 enlarges it
    // three times. The temporary stream closes at the end of this statement, so the file is
    // complete when the path is returned.
    std::ofstream(path) << "<VRTDataset rasterXSize=\"" << n << "\" rasterYSize=\"" << n
                        << "\"><VRTRasterBand dataType=\"Byte\" band=\"1\"><SimpleSource>"
                        << "<SourceFilename>" << source << "</SourceFilename><SourceBand>1"
                        << "</SourceBand><SrcRect xOff=\"0\" yOff=\"0\" xSize=\"100\" "
                        << "ySize=\"100\"/><DstRect xOff=\"0\" yOff=\"0\" xSize=\"" << n
                        << "\" ySize=\"" << n << "\"/></SimpleSource></VRTRasterBand></VRTDataset>";
    return path;
}

// Names of temporary files in the directory. Tests compare the list with an empty one, so a
// failure prints what was left, and the interruption test polls it to learn that writing has
// begun.
std::vector<std::string> leftovers(const TempDir& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().extension() == ".tmp") found.push_back(e.path().filename());
    return found;
}

TEST(CliPackOutput, RefusesToWriteOverItsSourceUnderAnyName) {
    TempDir dir;
    const std::string source = make_source(dir, "source.tif");
    const std::string original = slurp_text(source);
    fs::create_directory(dir.file("sub"));
    fs::create_hard_link(source, dir.file("hard.tif"));
    fs::create_symlink(source, dir.file("link.tif"));
    // Makes the spec path of out.tif the source itself. Packing to out.tif would then destroy the
    // source through the spec, although the output name looks harmless.
    fs::create_hard_link(source, dir.file("out.tif.vornspec"));
    // The source by its own path, by two other spellings, by a hard link, by a symbolic link and
    // through the spec of out.tif. Comparing path strings would catch only the first.
    const std::string destinations[] = {source, dir.file("./source.tif"),
                                        dir.file("sub/../source.tif"), dir.file("hard.tif"),
                                        dir.file("link.tif"), dir.file("out.tif")};
    for (const auto& dst : destinations) {
        const CliRun r = vorn_cli(dir, "pack -q " + source + " " + dst);
        EXPECT_EQ(r.status, 1) << dst;
        EXPECT_NE(r.err.find("vorn pack: refusing to overwrite the source: "), std::string::npos)
            << dst << " gave:\n" << r.err;
        // Read again after each attempt, so a damaged source is blamed on the right destination.
        EXPECT_EQ(slurp_text(source), original) << dst;
    }
    // The refusal has to come before the output is created, even when only the spec path collides.
    EXPECT_FALSE(fs::exists(dir.file("out.tif")));
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

TEST(CliPackOutput, AFailedPackLeavesTheOldOutputAndItsSpecUntouched) {
    TempDir dir;
    const std::string source = make_source(dir, "source.tif"), dst = dir.file("out.tif");
    // The first pack must succeed, or there would be no older output to protect.
    ASSERT_EQ(vorn_cli(dir, "pack -q " + source + " " + dst).status, 0);
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
    const std::string old_file = slurp_text(dst), old_spec = slurp_text(dst + ".vornspec");

    // Opens, then fails on its first read: its pixels come from a missing file.
    const std::string broken = slow_source(dir, dir.file("missing.tif"), 300);
    const CliRun r = vorn_cli(dir, "pack -q --tile-size 64 " + broken + " " + dst);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("vorn pack: could not read rows"), std::string::npos) << r.err;
    EXPECT_EQ(slurp_text(dst), old_file);
    EXPECT_EQ(slurp_text(dst + ".vornspec"), old_spec);
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

TEST(CliPackOutput, AnInterruptedPackLeavesNothingNewAndTheOldOutputIntact) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        const std::string source = make_source(dir, "source.tif"), dst = dir.file("out.tif");
        ASSERT_EQ(vorn_cli(dir, "pack -q " + source + " " + dst).status, 0);
        const std::string old_file = slurp_text(dst), old_spec = slurp_text(dst + ".vornspec");

        // 16000 x 16000 is 256 million pixels, which on one thread keeps the pack busy until the
        // signal arrives.
        const std::string slow = slow_source(dir, source, 16000);
        const std::string cli = VORN_CLI;
        // Spawned directly because the test needs the process id to send a signal. The strings
        // behind these pointers outlive the spawn, and the null entry ends the list.
        const char* argv[] = {cli.c_str(), "pack", "-q", "--threads", "1",
                              slow.c_str(), dst.c_str(), nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        // Only stdout is redirected; messages on stderr still reach the test log.
        posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t child = 0;
        // posix_spawn returns the error number itself, so 0 means the child was started.
        ASSERT_EQ(posix_spawn(&child, argv[0], &quiet, nullptr, const_cast<char**>(argv), environ),
                  0);
        posix_spawn_file_actions_destroy(&quiet);

        // Mid-write: the temporary file exists and tiles are streaming into it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The deadline turns a pack that never starts writing into a failed check instead of a
        // hang.
        while (leftovers(dir).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(leftovers(dir).empty());
        // Gives the pack time to get past creating the file and into writing it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(child, sig);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The child must die of the signal itself, not exit with a code, so that a calling shell
        // can see it was interrupted. Removing the temporary file therefore has to come before
        // that death.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;

        EXPECT_EQ(slurp_text(dst), old_file);
        EXPECT_EQ(slurp_text(dst + ".vornspec"), old_spec);
        EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
    }
}

}  // namespace
