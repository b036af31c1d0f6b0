// The network benchmarks' latency proxy as a program of its own, for the
// Python benchmarks (bench/peer_net_bench.py): listens on 127.0.0.1, holds
// every request for DELAY_MS before passing it to UPSTREAM_PORT, and moves
// the answers back with splice(2), so the proxy costs little CPU beside
// the readers it serves. Prints its port on a line of its own, then runs
// until it is sent SIGTERM (or its parent ends).
// Usage: latency_proxy UPSTREAM_PORT DELAY_MS
#include "net_support.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: latency_proxy UPSTREAM_PORT DELAY_MS\n");
        return 2;
    }
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    vorn::bench::net::LatencyProxy proxy(std::atoi(argv[1]), true);
    proxy.set_delay(std::atoi(argv[2]));
    std::printf("%d\n", proxy.port);
    std::fflush(stdout);
    // SIGTERM ends this process; the proxy's own process follows it (its
    // parent-death signal).
    for (;;) pause();
}
