// Verifies tokens against a real OpenID provider (npm oidc-provider, run by
// tests/integration/oidc/idp.mjs). Skipped when node or the module is absent.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "internal/middleware/oidc.h"
#include "internal/middleware/oidc_testing.h"

// Runs an OpenID provider as a Node child process and checks that a verifier built by discovery
// accepts the tokens it issues. The test first skips itself when node or the npm package cannot be
// found, then has IdPProcess spawn the script and hand back its first output line. That line is
// JSON holding the issuer, the client ID and one token per algorithm; the issuer feeds
// OIDCVerifier::Create and the tokens go through VerifyOn. The child has to stay alive while
// verifiers are created, since discovery and the key set come from it over loopback.
extern char** environ;

namespace ostrane::middleware {
namespace {

namespace fs = std::filesystem;

// An environment variable set to the empty string counts as unset. The fallback strips three path
// components, so /r/internal/middleware/x.cc gives /r; it relies on this source staying two
// directories below the root.
fs::path SourceDir() {
  if (const char* dir = std::getenv("OSTRANE_SOURCE_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  // internal/middleware/<this file> -> repository root
  return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// Walks PATH entry by entry: "/a::/b" yields "/a", an empty entry that is skipped, and "/b". An
// unset PATH becomes one empty entry, and the result is false.
bool NodeOnPath() {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "";
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(':', start);
    std::string dir =
        rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((fs::path(dir) / "node").c_str(), X_OK) == 0) {
      return true;
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return false;
}

// The identity provider child process. Its stdin is a pipe held here, so it
// also ends when this process dies without reaching the destructor.
class IdPProcess {
 public:
  // The pid check matters because kill() with -1 would signal every process this user may signal.
  // waitpid() blocks until the child has exited, which also keeps it from lingering as a zombie.
  ~IdPProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (stdin_fd_ >= 0) {
      close(stdin_fd_);
    }
    if (stdout_fd_ >= 0) {
      close(stdout_fd_);
    }
  }

  // Starts `node script` and returns its first stdout line; the child's
  // standard error goes to `stderr_file`.
  std::string Start(const fs::path& script, const fs::path& stderr_file,
                    std::chrono::milliseconds timeout) {
    int in[2];
    int out[2];
    // Close-on-exec keeps these four descriptors out of the child; the copies made by dup2 below
    // do not carry the flag. Without it the child would hold the write end of its own stdin and
    // would not see end of file when this process dies.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      return "";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string script_arg = script.string();
    char node[] = "node";
    char* argv[] = {node, script_arg.data(), nullptr};
    // posix_spawnp() searches PATH for node and reports failure through its return value, not
    // errno.
    int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here even if the spawn failed. Were out[1] left open, a child
    // that exits early would not produce end of file on the read below.
    close(in[0]);
    close(out[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    if (rc != 0) {
      // Makes the destructor skip kill() and waitpid(), as no child exists.
      pid_ = -1;
      return "";
    }
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // One deadline covers the whole line, however many reads it arrives in; each poll gets only
    // the time that is left. A timeout, a poll or read error and end of file all give an empty
    // string.
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return "";
      }
      char buf[4096];
      ssize_t n = read(stdout_fd_, buf, sizeof(buf));
      if (n <= 0) {
        return "";
      }
      line.append(buf, static_cast<size_t>(n));
    }
    // Drops the newline and whatever followed it in the same read.
    return line.substr(0, line.find('\n'));
  }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
};

using oidc_testing::VerifyOn;

TEST(OIDCInterop, VerifiesTokensOfARealProvider) {
  const fs::path root = SourceDir();
  const fs::path script = root / "tests/integration/oidc/idp.mjs";
  if (!NodeOnPath()) {
    GTEST_SKIP() << "node is not on PATH";
  }
  if (!fs::exists(root / "tests/integration/node_modules/oidc-provider/package.json")) {
    GTEST_SKIP() << "npm package oidc-provider is not installed in tests/integration";
  }
  ASSERT_TRUE(fs::exists(script)) << script;

  // Declared ahead of the verifiers, so it is destroyed after them and the provider outlives them.
  IdPProcess idp;
  const fs::path log = fs::path(::testing::TempDir()) / "oidc_interop_idp.log";
  std::string line = idp.Start(script, log, std::chrono::seconds(10));
  if (line.empty()) {
    // The child's stderr was sent to this log, so the failure message can show why node gave up.
    std::ifstream in(log);
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FAIL() << "identity provider did not start: " << err;
  }
  auto info = boost::json::parse(line).as_object();
  const std::string issuer(info.at("issuer").as_string());
  const std::string client_id(info.at("client_id").as_string());
  // rfind with position 0 is a starts-with test: only an issuer on loopback is accepted.
  ASSERT_EQ(issuer.rfind("http://127.0.0.1:", 0), 0u) << issuer;

  boost::asio::io_context ioc;
  auto verifier = OIDCVerifier::Create(issuer, client_id);
  ASSERT_TRUE(verifier.ok()) << verifier.error().message();
  for (const char* alg : {"RS256", "ES256"}) {
    SCOPED_TRACE(alg);
    auto got = VerifyOn(ioc, *verifier, std::string(info.at("tokens").at(alg).as_string()));
    ASSERT_TRUE(got.ok()) << got.error().message();
    const UserClaims& c = got.value();
    EXPECT_EQ(c.UserID, "interop-user");
    EXPECT_EQ(c.Email, "ada@example.org");
    EXPECT_EQ(c.TenantID, "tenant-interop");
    EXPECT_EQ(c.Department, "research");
    EXPECT_EQ(c.Roles, (std::vector<std::string>{"auditor", "user"}));
  }

  // Another client's verifier refuses the same token (audience).
  auto other = OIDCVerifier::Create(issuer, "another-client");
  // The client ID plays no part in discovery, so creation succeeds; the mismatch shows up only in
  // Verify.
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_FALSE(VerifyOn(ioc, *other, std::string(info.at("tokens").at("RS256").as_string())).ok());
}

}  // namespace
}  // namespace ostrane::middleware
