/*
 * Runs a redis-server child process for tests and tracks it by PID. Start picks a port and a
 * temporary directory, spawns the server, then polls it with PING until it replies, exits or the
 * tries run out. pid_ is above zero only while there is a child to signal and reap, and Stop,
 * Pause and Resume test it first. Stop keeps the port and directory, so a later Start reuses both.
 */
#include "platform/redis/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace ostrane::platform::redis {

namespace {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  // sin_port is still zero, so the kernel picks the port and getsockname reads it back. A failure
  // yields 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// One PING round trip over a blocking socket: any reply means the server is up.
bool Answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    const char ping[] = "PING\r\n";
    char buf[16] = {};
    ok = ::write(fd, ping, sizeof(ping) - 1) == sizeof(ping) - 1 &&
         ::read(fd, buf, sizeof(buf)) > 0 &&
         (buf[0] == '+' || buf[0] == '-');  // "-NOAUTH" also means it is up
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool TestServer::Available() { return std::system("command -v redis-server >/dev/null 2>&1") == 0; }

TestServer::~TestServer() {
  // The server must be gone before its directory is removed. The error_code overload keeps a
  // failed removal from throwing out of the destructor.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

Error TestServer::Start(const std::string& extra_args) {
  if (pid_ > 0) {
    return Error();
  }
  if (port_ == 0) {
    port_ = FreePort();
  }
  if (dir_.empty()) {
    char tmpl[] = "/tmp/ostrane-redis-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      return Error("redis test server: mkdtemp failed");
    }
    dir_ = tmpl;
  }
  std::vector<std::string> args = {
      "redis-server", "--port",    std::to_string(port_), "--bind", "127.0.0.1",
      "--save",       "",          "--appendonly",        "no",     "--dir",
      dir_,           "--logfile", dir_ + "/redis.log"};
  // Splits on whitespace with no quoting, so a single argument cannot contain a space.
  std::istringstream extra(extra_args);
  for (std::string a; extra >> a;) {
    args.push_back(a);
  }
  // argv points into the strings of args, so args must not change from here until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  // Standard streams to /dev/null: a server left behind by a killed test
  // must not hold the test's output pipe open.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "redis-server", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return Error("redis test server: cannot start redis-server");
  }
  pid_ = pid;
  // Up to 500 tries with 10 ms pauses, about 5 seconds plus the tries themselves. A child that
  // exits early is reaped here, and pid_ is reset so that Stop does not signal a PID the system
  // may reuse.
  for (int i = 0; i < 500; ++i) {
    if (Answers(port_)) {
      return Error();
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Error("redis test server: exited at start (port " + std::to_string(port_) + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  return Error("redis test server: no answer");
}

// SIGCONT goes first because a paused process would not act on SIGTERM. waitpid then blocks until
// the child exits, and reaps it.
void TestServer::Stop() {
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void TestServer::Pause() {
  // With pid_ at -1, kill would signal every process the caller is allowed to signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGSTOP);
  }
}

void TestServer::Resume() {
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
  }
}

}  // namespace ostrane::platform::redis
