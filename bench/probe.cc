// Load probe for the benchmark: sequential latency (time to first and last
// byte) over one keep-alive connection, and an idle-connection holder.
//
//   probe latency HOST PORT PATH BODY_FILE N [AUTH]   -> p50/p99 TTFB/TTLB in µs
//   probe hold HOST PORT COUNT SECONDS [AUTH]          -> opens COUNT keep-alive
//        connections, sends one GET /healthz on each, keeps them open
//   probe streams HOST PORT PATH BODY_FILE COUNT [AUTH] -> COUNT requests at
//        once, one per connection, each read to its end; counts failures
//
// Plain POSIX sockets: the probe must cost little and never be the bottleneck.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Opens a blocking IPv4 connection, or returns -1 with no descriptor left open. The caller must
// close the descriptor. `host` has to be a dotted address, since no name is looked up.
int Dial(const char* host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return -1;
  }
  // Turns Nagle's algorithm off, so that a small request leaves at once and its delay doesn't show
  // up in the measured times.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host, &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return here instead of a SIGPIPE that would end the probe.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads one HTTP/1.1 response (Content-Length or chunked). Records the time
// of the first body byte... of the first response byte, and of the last byte.
struct Timing {
  Clock::time_point first;
  Clock::time_point last;
  int status = 0;
};

// Expects one response per request sent: whatever `buf` held is dropped at the start. Returns
// false if the peer closes or a read fails before the end, and the connection is then of no
// further use.
bool ReadResponse(int fd, std::string& buf, Timing& t) {
  buf.clear();
  bool got_first = false;
  char tmp[65536];
  size_t header_end = std::string::npos;
  // One recv appended to `buf`. The first to bring data also stamps `t.first`, so the time to
  // first byte counts from the status line, not the body.
  auto fill = [&]() -> bool {
    ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
    if (n <= 0) {
      return false;
    }
    if (!got_first) {
      t.first = Clock::now();
      got_first = true;
    }
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      return false;
    }
  }
  // The status code starts at offset 9, after "HTTP/1.1 ".
  t.status = std::atoi(buf.c_str() + 9);
  std::string head = buf.substr(0, header_end);
  for (auto& c : head) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  size_t body_start = header_end + 4;
  auto cl = head.find("\r\ncontent-length:");
  if (cl != std::string::npos) {
    size_t len = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    while (buf.size() < body_start + len) {
      if (!fill()) {
        return false;
      }
    }
    t.last = Clock::now();
    return true;
  }
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    // Recognises the end by the last five bytes instead of walking the chunk sizes, which keeps
    // the probe cheap. This relies on nothing following the response, as the next request has not
    // been sent yet. The size test keeps the comparison inside the body.
    while (buf.size() < body_start + 5 || buf.compare(buf.size() - 5, 5, "0\r\n\r\n") != 0) {
      if (!fill()) {
        return false;
      }
    }
    t.last = Clock::now();
    return true;
  }
  // With neither header, the response is taken to end with its head.
  t.last = Clock::now();
  return true;
}

// Thousands of sockets at once: the soft descriptor limit up to the hard one.
void RaiseFileLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // A process may raise its soft limit up to the hard one without privileges.
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Nearest-rank percentile. For 1000 values, p = 0.99 gives 989.01 + 0.5, so index 989. Sorts the
// caller's vector in place. The vector must not be empty, because size() - 1 would wrap around.
double Pct(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int Latency(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: probe latency HOST PORT PATH BODY_FILE N [AUTH]\n");
    return 2;
  }
  const char* host = argv[2];
  int port = std::atoi(argv[3]);
  std::string path = argv[4];
  std::string body = ReadFile(argv[5]);
  int n = std::atoi(argv[6]);
  std::string auth = argc > 7 ? argv[7] : "";
  std::string req =
      "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\n";
  if (!auth.empty()) {
    req += "Authorization: Bearer " + auth + "\r\n";
  }
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = Dial(host, port);
  if (fd < 0) {
    std::perror("connect");
    return 1;
  }
  std::string buf;
  std::vector<double> ttfb, ttlb;
  int failures = 0;
  // A tenth of N, at most 200, is sent first and not timed: 100 for N = 1000, 200 for N = 5000.
  int warmup = std::min(n / 10, 200);
  for (int i = 0; i < n + warmup; ++i) {
    Timing t;
    // The clock starts before the send, so both times include sending the request.
    auto start = Clock::now();
    if (!SendAll(fd, req) || !ReadResponse(fd, buf, t)) {
      // After a broken exchange the rest of an answer could still arrive on this connection, so a
      // new one is opened. The request is not repeated, and its time is not recorded.
      ++failures;
      ::close(fd);
      fd = Dial(host, port);
      continue;
    }
    // An answer with another status counts as a failure but is still timed. Failures during
    // warm-up count as well.
    if (t.status != 200) {
      ++failures;
    }
    if (i >= warmup) {
      ttfb.push_back(std::chrono::duration<double, std::micro>(t.first - start).count());
      ttlb.push_back(std::chrono::duration<double, std::micro>(t.last - start).count());
    }
  }
  ::close(fd);
  if (ttfb.empty()) {
    std::printf("failures=%d\n", failures);
    return 1;
  }
  std::printf("ttfb_p50=%.1f ttfb_p99=%.1f ttlb_p50=%.1f ttlb_p99=%.1f failures=%d\n",
              Pct(ttfb, 0.50), Pct(ttfb, 0.99), Pct(ttlb, 0.50), Pct(ttlb, 0.99), failures);
  return failures == 0 ? 0 : 1;
}

int Hold(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: probe hold HOST PORT COUNT SECONDS\n");
    return 2;
  }
  RaiseFileLimit();
  const char* host = argv[2];
  int port = std::atoi(argv[3]);
  int count = std::atoi(argv[4]);
  int seconds = std::atoi(argv[5]);
  std::string req = std::string("GET /healthz HTTP/1.1\r\nHost: ") + host + "\r\n\r\n";
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(count));
  int failures = 0;
  std::string buf;
  for (int i = 0; i < count; ++i) {
    int fd = Dial(host, port);
    if (fd < 0) {
      ++failures;
      continue;
    }
    Timing t;
    if (!SendAll(fd, req) || !ReadResponse(fd, buf, t) || t.status != 200) {
      // The connection is kept even if its answer was bad, so `held` counts the connections
      // opened, not the good answers.
      ++failures;
    }
    fds.push_back(fd);
  }
  std::printf("held=%zu failures=%d\n", fds.size(), failures);
  // Flushed before the long sleep, so a script reading the output knows when the connections are
  // up and can measure meanwhile.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // The connections must still be usable after idling.
  int late = 0;
  // Tries a spread sample of about a hundred: 5000 connections give a step of 50. Below 100 the
  // division gives 0, and the minimum step of 1 keeps the loop moving.
  for (size_t i = 0; i < fds.size(); i += std::max<size_t>(1, fds.size() / 100)) {
    Timing t;
    if (!SendAll(fds[i], req) || !ReadResponse(fds[i], buf, t) || t.status != 200) {
      ++late;
    }
  }
  for (int fd : fds) {
    ::close(fd);
  }
  std::printf("late_failures=%d\n", late);
  return failures + late == 0 ? 0 : 1;
}

std::string PostRequest(const char* host, const std::string& path, const std::string& body,
                        const std::string& auth) {
  std::string req =
      "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\n";
  if (!auth.empty()) {
    req += "Authorization: Bearer " + auth + "\r\n";
  }
  return req + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int Streams(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: probe streams HOST PORT PATH BODY_FILE COUNT [AUTH]\n");
    return 2;
  }
  RaiseFileLimit();
  const char* host = argv[2];
  int port = std::atoi(argv[3]);
  std::string req = PostRequest(host, argv[4], ReadFile(argv[5]), argc > 7 ? argv[7] : "");
  int count = std::atoi(argv[6]);
  // `fd` is -1 for a slot that never connected or has finished. `done` means the peer closed or
  // the read failed.
  struct Stream {
    int fd = -1;
    std::string buf;
    bool done = false;
  };
  std::vector<Stream> streams(static_cast<size_t>(count));
  int ep = ::epoll_create1(0);
  int failures = 0;
  int open = 0;
  // Taken before the first connection, so the final `seconds` includes the time spent connecting.
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    int fd = Dial(host, port);
    if (fd < 0 || !SendAll(fd, req)) {
      ++failures;
      if (fd >= 0) {
        ::close(fd);
      }
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    streams[static_cast<size_t>(i)].fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the index into `streams`, which finds the right buffer without a lookup.
    // The vector isn't resized after this.
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    ++open;
  }
  double opened_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("opened=%d open_seconds=%.1f\n", open, opened_s);
  std::fflush(stdout);
  std::vector<epoll_event> events(1024);
  char tmp[65536];
  int pending = open;
  std::string first_failure;
  while (pending > 0) {
    // Waits up to 60 s for activity on any stream. A timeout or an error ends the loop, and the
    // streams still pending are counted as failures below.
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 60000);
    if (n <= 0) {
      break;
    }
    for (int k = 0; k < n; ++k) {
      Stream& st = streams[events[static_cast<size_t>(k)].data.u32];
      // Reads until the socket has nothing more to give, then looks at the buffer once for the
      // whole batch of data.
      for (;;) {
        ssize_t got = ::recv(st.fd, tmp, sizeof(tmp), 0);
        if (got > 0) {
          st.buf.append(tmp, static_cast<size_t>(got));
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        }
        // Closed before the end of the answer.
        st.done = true;
        break;
      }
      bool complete = st.buf.size() >= 5 && st.buf.compare(st.buf.size() - 5, 5, "0\r\n\r\n") == 0;
      // An error answer comes whole with a Content-Length: done, failed.
      size_t head_end = st.buf.find("\r\n\r\n");
      bool not_streamed =
          head_end != std::string::npos && st.buf.compare(0, 12, "HTTP/1.1 200") != 0;
      if (complete || st.done || not_streamed) {
        // Success takes all three: the chunked end, a 200 status and the [DONE] event. A stream
        // that ends properly but without [DONE] is a failure.
        bool ok = complete && st.buf.compare(0, 12, "HTTP/1.1 200") == 0 &&
                  st.buf.find("data: [DONE]") != std::string::npos;
        // Keeps the start of one bad answer only, as a sample for the report.
        if (!ok && first_failure.empty()) {
          first_failure = st.buf.substr(0, 300);
        }
        failures += ok ? 0 : 1;
        ::close(st.fd);
        st.fd = -1;
        st.buf = std::string();
        --pending;
      }
    }
  }
  failures += pending;
  std::printf("streams=%d failures=%d seconds=%.1f\n", count, failures,
              std::chrono::duration<double>(Clock::now() - start).count());
  if (!first_failure.empty()) {
    // Line ends become spaces, so the sample stays on one output line.
    for (char& c : first_failure) {
      if (c == '\r' || c == '\n') {
        c = ' ';
      }
    }
    std::printf("first_failure=%s\n", first_failure.c_str());
  }
  // Any failure makes the exit status 1, so that a script can check the run without parsing the
  // output. Wrong arguments give 2.
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "streams") == 0) {
    return Streams(argc, argv);
  }
  if (argc >= 2 && std::strcmp(argv[1], "latency") == 0) {
    return Latency(argc, argv);
  }
  if (argc >= 2 && std::strcmp(argv[1], "hold") == 0) {
    return Hold(argc, argv);
  }
  std::fprintf(stderr, "usage: probe latency|hold ...\n");
  return 2;
}
