// What the network benchmarks share: nginx on 127.0.0.1 with a log of each
// request, a proxy in front of it that holds every request for a delay (the
// round trip of object storage), and this process's CPU time and memory.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vorn::bench::net {

[[noreturn]] inline void die(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
}

inline int listen_on_free_port(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0)
        die("cannot listen");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

inline int free_port() {
    int port = 0;
    close(listen_on_free_port(port));
    return port;
}

inline int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A TCP proxy that holds each request from the client for the delay before
// passing it on (one request per read: HTTP/1.1 clients wait for the answer).
// Answers go back through a pipe with splice(2), so the proxy itself costs
// little CPU on the cores the reads are measured on; --proxy copy forwards
// them through a user buffer instead, to show what that costs.
class LatencyProxy {
public:
    // The proxy runs in a child process of its own, so the CPU time this
    // process spends on a read is the reader's alone.
    LatencyProxy(int upstream, bool splice_answers) : upstream(upstream), splice_answers(splice_answers) {
        fd = listen_on_free_port(port);
        void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) die("cannot share the proxy's delay");
        delay_ms = new (shared) std::atomic<int>(0);
        child = fork();
        if (child < 0) die("cannot start the proxy");
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // ends with this program, however it ends
            accept_loop();
            _exit(0);
        }
        close(fd);
    }
    ~LatencyProxy() {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
    void set_delay(int ms) { delay_ms->store(ms); }
    int port = 0;

private:
    void accept_loop() {
        for (;;) {
            const int client = accept(fd, nullptr, nullptr);
            if (client < 0) return;
            std::thread([this, client] { pipe(client); }).detach();
        }
    }
    static bool write_all(int to, const char* p, ssize_t n) {
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = write(to, p + off, std::size_t(n - off));
            if (w <= 0) return false;
            off += w;
        }
        return true;
    }
    // Moves what the server has sent to the client; false at the end.
    bool forward_answer(int server, int client, std::vector<char>& buf, const int through[2]) {
        if (!splice_answers) {
            const ssize_t n = read(server, buf.data(), buf.size());
            return n > 0 && write_all(client, buf.data(), n);
        }
        const ssize_t n = splice(server, nullptr, through[1], nullptr, PIPE_BYTES,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n <= 0) return n < 0 && errno == EAGAIN;
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = splice(through[0], nullptr, client, nullptr, std::size_t(n - off),
                                     SPLICE_F_MOVE);
            if (w <= 0) return false;
            off += w;
        }
        return true;
    }
    void pipe(int client) {
        const int server = connect_to(upstream);
        // No Nagle: a small answer behind a large one must not wait for an ACK.
        const int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (server >= 0) setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int through[2] = {-1, -1};
        if (splice_answers && (::pipe(through) != 0 || fcntl(through[1], F_SETPIPE_SZ, PIPE_BYTES) < 0))
            die("cannot make the proxy's pipe");
        std::vector<char> buf(1 << 16);
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        while (server >= 0 && poll(fds, 2, -1) > 0) {
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = read(client, buf.data(), buf.size());
                if (n <= 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms->load()));
                if (write(server, buf.data(), std::size_t(n)) != n) break;
            }
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) &&
                !forward_answer(server, client, buf, through))
                break;
        }
        for (const int f : through)
            if (f >= 0) close(f);
        close(client);
        if (server >= 0) close(server);
    }
    static constexpr std::size_t PIPE_BYTES = 1 << 20;
    std::atomic<int>* delay_ms = nullptr;
    pid_t child = -1;
    int fd = -1;
    int upstream;
    bool splice_answers;
};

struct Nginx {
    pid_t pid = -1;
    int port = 0;
    std::string log;

    Nginx(const std::string& root, const std::string& work) {
        port = free_port();
        log = work + "/access.log";
        const std::string conf = work + "/nginx.conf";
        // Eight workers: object storage answers a read's requests from many
        // machines; two workers made the whole 8-date stack (48 answers of
        // 4 MiB at once) 1.2-1.3x slower even with no delay.
        std::ofstream(conf) << "worker_processes 8;\ndaemon off;\npid " << work
                            << "/nginx.pid;\nerror_log " << work
                            << "/error.log;\nevents { worker_connections 512; }\nhttp {\n"
                               "  log_format r '$request_method $uri \"$http_range\" $body_bytes_sent';\n"
                               "  access_log "
                            << log << " r;\n  keepalive_requests 100000;\n  server { listen 127.0.0.1:"
                            << port << "; root " << root << "; }\n}\n";
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            execlp("nginx", "nginx", "-c", conf.c_str(), "-p", work.c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            const int fd = connect_to(port);
            if (fd >= 0) {
                close(fd);
                return;
            }
            usleep(20000);
        }
        die("nginx did not start (is it installed?)");
    }
    ~Nginx() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    std::size_t requests() const {
        std::ifstream f(log);
        std::size_t n = 0;
        for (std::string line; std::getline(f, line);) ++n;
        return n;
    }
    // The log's lines from the first-th on.
    std::vector<std::string> lines_since(std::size_t first) const {
        std::ifstream f(log);
        std::vector<std::string> out;
        std::size_t i = 0;
        for (std::string line; std::getline(f, line); ++i)
            if (i >= first) out.push_back(line);
        return out;
    }
    // Bytes of every answer so far (the last field of each line).
    std::uint64_t bytes_sent() const {
        std::ifstream f(log);
        std::uint64_t n = 0;
        for (std::string line; std::getline(f, line);)
            n += std::strtoull(line.c_str() + line.rfind(' ') + 1, nullptr, 10);
        return n;
    }
};

inline double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}


inline long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}


}  // namespace vorn::bench::net
