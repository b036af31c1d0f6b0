/* The few glibc symbols newer than 2.28 that a libvorn carrying its own GDAL
   and C++ runtime (the self-contained wheel) would otherwise ask for, defined
   here for glibc 2.17 to 2.28 as well. The library's exports map keeps them
   local, so they serve only the code linked into it.

   - libstdc++.a (GCC 12, built for Debian 12's glibc) reads glibc 2.32's
     __libc_single_threaded to skip atomic reference counts, and its
     std::random_device calls glibc 2.36's arc4random.
   - glibc 2.29 gave exp, exp2, log, log2 and pow new symbol versions (the
     same functions without the old error-handling wrapper); GDAL, PROJ and
     SQLite call them. Their first versions still exist in every glibc.
   - Rust's standard library (inside OpenZL's archive) refers weakly to
     gettid (2.30) and posix_spawn_file_actions_addchdir_np (2.29), which
     a glibc that has them would otherwise bind at link time. */
#define _GNU_SOURCE 1
#include <errno.h>
#include <spawn.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

/* 0: threads may run, so libstdc++ always counts atomically (the safe answer). */
char __libc_single_threaded = 0;

uint32_t arc4random(void) {
    uint32_t value = 0;
    /* getrandom (glibc 2.25) blocks only until the kernel's pool is first
       seeded; a signal may cut it short, hence the loop. */
    while (getrandom(&value, sizeof value, 0) != (ssize_t)sizeof value) {
    }
    return value;
}

pid_t gettid(void) { return (pid_t)syscall(SYS_gettid); }

/* Rust's std::process::Command calls it only to spawn with a working
   directory; nothing in libvorn spawns a process. The answer of a glibc
   without it: the call is not supported, so the spawn reports ENOSYS. */
int posix_spawn_file_actions_addchdir_np(posix_spawn_file_actions_t* actions, const char* path) {
    (void)actions;
    (void)path;
    return ENOSYS;
}

#if defined(__x86_64__)
#define VORN_GLIBC_BASE "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define VORN_GLIBC_BASE "GLIBC_2.17"
#else
#error "glibc_compat.c: the first glibc symbol version of this architecture is not known"
#endif

#define VORN_FIRST_VERSION(name, params, args)                                  \
    double vorn_glibc_##name params;                                            \
    __asm__(".symver vorn_glibc_" #name "," #name "@" VORN_GLIBC_BASE);         \
    double name params;                                                         \
    double name params { return vorn_glibc_##name args; }

VORN_FIRST_VERSION(exp, (double x), (x))
VORN_FIRST_VERSION(exp2, (double x), (x))
VORN_FIRST_VERSION(log, (double x), (x))
VORN_FIRST_VERSION(log2, (double x), (x))
VORN_FIRST_VERSION(pow, (double x, double y), (x, y))
