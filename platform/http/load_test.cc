// Holds many idle keep-alive connections at once and measures what each
// costs in resident memory. The client side runs in a forked process so both
// ends fit under the descriptor limit. Skip with OSTRANE_SKIP_SLOW_TESTS=1.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"

namespace ostrane::platform::http {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer adds its own bookkeeping to every allocation, so the bound at the end of the
// test is printed but not checked in such a build.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The second number in statm is the resident size in pages; the first, the total size, is read
// only to get past it. Times the page size this gives bytes, or 0 if the file cannot be read.
long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Child side: opens `n` connections, sends one request on each and reads
// every answer. Writes the number answered to `out`, then holds the
// connections open until `in` yields a byte.
[[noreturn]] void RunClients(uint16_t port, int n, int in, int out) {
  char go;
  // Blocks until the parent has started serving and sampled its memory. End of file instead of a
  // byte means the parent is gone.
  if (read(in, &go, 1) != 1) {
    _exit(2);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET /idle HTTP/1.1\r\nHost: t\r\n\r\n";
  int ep = epoll_create1(0);
  std::vector<int> fds;
  std::vector<std::string> got(static_cast<size_t>(n));
  fds.reserve(static_cast<size_t>(n));
  // A failure stops the opening but not the run: the connections made so far are still driven, and
  // the lower count fails the comparison in the parent.
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      break;
    }
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      break;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The index, not the descriptor, is stored because it finds both fds[i] and got[i]. The two
    // stay in step since the loop ends at the first failure.
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  int answered = 0;
  // Shorter than the parent's 90 second poll, so that a stall while reading answers is reported as
  // a partial count.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<epoll_event> events(256);
  while (answered < static_cast<int>(fds.size()) && std::chrono::steady_clock::now() < give_up) {
    // The one second timeout lets the loop look at the deadline even when nothing arrives.
    int k = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    for (int e = 0; e < k; ++e) {
      uint32_t i = events[e].data.u32;
      char buf[512];
      ssize_t r = recv(fds[i], buf, sizeof(buf), 0);
      if (r <= 0) {
        // A closed socket stays readable, so left registered it would wake every wait from here
        // on.
        epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
        continue;
      }
      got[i].append(buf, static_cast<size_t>(r));
      // An answer may come in pieces; it is complete when the handler's two-byte body directly
      // follows the blank line.
      if (got[i].ends_with("\r\n\r\nok")) {
        ++answered;
        // Only the polling stops; the socket stays open, as the idle connection being measured.
        epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
      }
    }
  }
  if (write(out, &answered, sizeof(answered)) != sizeof(answered)) {
    _exit(3);
  }
  char done;
  (void)!read(in, &done, 1);
  // Skips the exit handlers and test state copied from the parent by fork.
  _exit(0);
}

TEST(ServerLoadTest, TenThousandIdleKeepAliveConnections) {
  if (std::getenv("OSTRANE_SKIP_SLOW_TESTS") != nullptr) {
    GTEST_SKIP() << "OSTRANE_SKIP_SLOW_TESTS is set";
  }
  ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.threads = 2;
  Server server(opts, [](Request&, ResponseWriter& w) -> Task<void> {
    w.Write("ok");
    co_return;
  });
  // Listening before the fork lets the child read the bound port from its own copy of the server.
  ASSERT_TRUE(server.Listen().ok());  // also raises the descriptor limit

  int wanted = 10000;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(wanted) + 100) {
    // Leaves 100 descriptors for everything but the connections: a limit of 4096 gives 3996.
    wanted = static_cast<int>(lim.rlim_cur) - 100;
    std::printf("descriptor limit %llu: testing %d connections\n",
                static_cast<unsigned long long>(lim.rlim_cur), wanted);
  }

  int to_child[2];
  int from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  // Fork before any thread exists in this process.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // With its copy of the write end closed, the child sees end of file if the parent dies.
    close(to_child[1]);
    close(from_child[0]);
    RunClients(server.port(), wanted, to_child[0], from_child[1]);
  }
  close(to_child[0]);
  close(from_child[1]);

  std::thread serving([&] { EXPECT_TRUE(server.Serve().ok()); });
  // Sampled before the go byte, so no client connection is counted in it.
  long before = ResidentBytes();
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(write(to_child[1], "g", 1), 1);

  int answered = -1;
  pollfd pfd{from_child[0], POLLIN, 0};
  // The bounded wait keeps a hung client from blocking the read below forever.
  ASSERT_EQ(poll(&pfd, 1, 90000), 1) << "client process did not report";
  ASSERT_EQ(read(from_child[0], &answered, sizeof(answered)),
            static_cast<ssize_t>(sizeof(answered)));
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(answered, wanted);
  EXPECT_EQ(server.connections(), static_cast<size_t>(wanted));
  long after = ResidentBytes();
  double per_conn = static_cast<double>(after - before) / wanted;
  std::printf(
      "%d idle keep-alive connections answered in %.2fs; resident memory +%.1f MiB, %.0f bytes "
      "each%s\n",
      answered, elapsed, (after - before) / 1048576.0, per_conn,
      kSanitized ? " (sanitizer build: not checked)" : "");
  if (!kSanitized) {
    EXPECT_LE(per_conn, 10 * 1024);
  }

  // Releases the child only after the measurements. Its exit closes all the client sockets, so
  // Shutdown starts with the clients gone.
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(to_child[1]);
  close(from_child[0]);
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10)).ok());
  serving.join();
}

}  // namespace
}  // namespace ostrane::platform::http
