// Reads in children made by fork: after the parent has read on the pool,
// while another of the parent's threads is mid-read, and in a child of a
// child. Each child reads with and without the pool and must match the
// source; an alarm turns a hang into a failure.
#include "support/read_check.hpp"

#include <vorn.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using vorn::test::Bytes;

struct File {
    vorn::test::TempDir dir;
    std::string path = dir.file("a.tif");
    vorn::test::Pattern pattern = vorn::test::make_pattern(GDT_UInt16, 96, 80, 3, 7);
    Bytes blob = vorn::test::write_fixture(path, pattern, 16, 16);
    vorn::test::SpecHandle spec = vorn::test::spec_of(blob);
    Bytes expected = vorn::test::expected_window(
        pattern, std::vector<int>{1, 2, 3}, 0, 80, 0, 96, vorn::test::layout_of("b y x", 1, 3, 80, 96));

    bool read_matches(int threads) const {
        Bytes dst(expected.size());
        return vorn_read(path.c_str(), spec.get(), nullptr, 0, 0, 80, 0, 96, nullptr, threads,
                         dst.data(), dst.size()) == VORN_OK &&
               dst == expected;
    }
};

// The child's exit code (0 when it read right), or 128 + the signal that ended it.
int wait_for(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Forks a child that runs body (true: success) under an alarm.
template <class Body>
pid_t fork_child(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        _exit(body() ? 0 : 1);
    }
    return pid;
}

// GCC 12's AddressSanitizer does not hold its allocator's lock across fork:
// a child forked while another thread allocates or frees (a reading thread,
// or a pool worker still handing a finished task's memory to the sanitizer's
// quarantine) waits on it forever, inside the sanitizer, before it reaches
// any of our code. glibc's malloc takes its locks around fork, so every other
// build runs these tests.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ASAN() GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe"
#else
#define SKIP_UNDER_ASAN() static_cast<void>(0)
#endif

TEST(ForkSafety, ChildrenReadAfterTheParentReadOnThePool) {
    SKIP_UNDER_ASAN();
    const File f;
    ASSERT_TRUE(f.read_matches(4));  // the pool exists and has run tasks
    std::vector<pid_t> children;
    for (int i = 0; i < 3; ++i)
        children.push_back(fork_child([&] {
            if (!f.read_matches(4) || !f.read_matches(1)) return false;
            // A grandchild, forked after the child's own pool has read.
            return wait_for(fork_child([&] { return f.read_matches(3) && f.read_matches(1); })) == 0;
        }));
    for (const pid_t pid : children) EXPECT_EQ(wait_for(pid), 0);
    EXPECT_TRUE(f.read_matches(4));  // the parent's pool is untouched
}

TEST(ForkSafety, ChildForkedWhileAnotherThreadReads) {
    SKIP_UNDER_ASAN();
    const File f;
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, bad{0};
    std::thread reader([&] {
        while (!stop.load()) {
            if (!f.read_matches(4)) bad.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    while (reads.load() < 2) std::this_thread::yield();
    for (int i = 0; i < 12; ++i) {
        const pid_t pid = fork_child([&] { return f.read_matches(4) && f.read_matches(1); });
        EXPECT_EQ(wait_for(pid), 0) << "child " << i;
    }
    stop.store(true);
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
