/*
 * A test server for HTTP/2 clients that answers with whatever a script tells it to, broken or
 * partial answers included. One thread polls the listening socket, a wake pipe and the
 * connections; Feed parses the input and then runs the script once for each completed request,
 * giving it a Peer that writes frames at once. Other threads see only the request log, under a
 * mutex, and two atomics. Stop raises the flag, then wakes the poll.
 */
#include "platform/grpc/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <thread>

namespace ostrane::platform::grpc::testing {

// The first match wins, and the comparison is exact; HTTP/2 header names are lowercase. A missing
// header and an empty one look the same.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) {
      return v;
    }
  }
  return "";
}

// Adds the gRPC prefix: flag byte, then big-endian length. "abc" becomes 00 00 00 00 03 61 62 63.
// The flag is free so that a test can announce, say, a compressed message.
std::string Frame(std::string_view message, uint8_t flag) {
  std::string out(5, '\0');
  const auto n = static_cast<uint32_t>(message.size());
  out[0] = static_cast<char>(flag);
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  out.append(message);
  return out;
}

void AnswerOK(Peer& p, std::string_view message) {
  p.Headers({{":status", "200"}, {"content-type", "application/grpc"}}, false);
  p.Data(Frame(message), false);
  p.Headers({{"grpc-status", "0"}}, true);
}

namespace {

// A response body that nghttp2 reads through a raw pointer; off marks how much it has taken.
struct Chunk {
  std::string bytes;
  size_t off = 0;
};

// One client connection; it owns the socket and the nghttp2 session and is used on the server
// thread only.
struct Conn {
  int fd = -1;
  nghttp2_session* h2 = nullptr;
  std::map<int32_t, Request> streams;
  std::vector<int32_t> ready;  // requests complete, script not yet run
  // A list, because nghttp2 keeps pointers to its elements and a vector would move them when
  // growing. Chunks stay until the connection goes.
  std::list<Chunk> chunks;
  bool closed = false;
  ScriptedServer::Impl* server = nullptr;

  ~Conn() {
    if (h2 != nullptr) nghttp2_session_del(h2);
    if (fd >= 0) ::close(fd);
  }
  // Sends all that nghttp2 has ready, blocking if the socket is full. A failed send marks the
  // connection closed, and Feed then reports it for removal.
  void Drain() {
    if (closed) return;
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(h2, &data);
      if (n <= 0) break;
      size_t off = 0;
      while (off < static_cast<size_t>(n)) {
        // MSG_NOSIGNAL turns a write to a connection the client has dropped into an error;
        // otherwise SIGPIPE could end the test process. The loop handles partial sends.
        ssize_t w = ::send(fd, data + off, static_cast<size_t>(n) - off, MSG_NOSIGNAL);
        if (w <= 0) {
          closed = true;
          return;
        }
        off += static_cast<size_t>(w);
      }
    }
  }
};

nghttp2_nv nv(const std::string& k, const std::string& v) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// The script's handle on one stream. It refers to the Conn and lives on Feed's stack, so a script
// must not keep it after returning.
class StreamPeer final : public Peer {
 public:
  StreamPeer(Conn& c, int32_t id) : c_(c), id_(id) {}
  void Headers(std::vector<std::pair<std::string, std::string>> hs, bool end) override {
    std::vector<nghttp2_nv> v;
    for (const auto& [k, val] : hs) v.push_back(nv(k, val));
    nghttp2_submit_headers(c_.h2, end ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, id_, nullptr,
                           v.data(), v.size(), nullptr);
    c_.Drain();
  }
  void Data(std::string bytes, bool end) override {
    Chunk& ch = c_.chunks.emplace_back();
    ch.bytes = std::move(bytes);
    nghttp2_data_provider dp;
    dp.source.ptr = &ch;
    dp.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*) -> ssize_t {
      auto* ch = static_cast<Chunk*>(src->ptr);
      size_t n = std::min(len, ch->bytes.size() - ch->off);
      std::copy_n(ch->bytes.data() + ch->off, n, buf);
      ch->off += n;
      if (ch->off == ch->bytes.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
      return static_cast<ssize_t>(n);
    };
    // If the client's flow-control window is full, the rest waits in nghttp2 until Feed has read a
    // WINDOW_UPDATE and drains again.
    nghttp2_submit_data(c_.h2, end ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, id_, &dp);
    c_.Drain();
  }
  void Reset(uint32_t code) override {
    nghttp2_submit_rst_stream(c_.h2, NGHTTP2_FLAG_NONE, id_, code);
    c_.Drain();
  }
  void GoAway(bool keep) override {
    // The last stream id tells the client which calls were taken. Client ids are odd, so for
    // stream 5 keep sends 5, and otherwise 3, the one before; for stream 1 the result would be -1
    // and becomes 0.
    nghttp2_submit_goaway(c_.h2, NGHTTP2_FLAG_NONE,
                          keep          ? id_
                          : id_ - 2 > 0 ? id_ - 2
                                        : 0,
                          NGHTTP2_NO_ERROR, nullptr, 0);
    c_.Drain();
  }
  void Close() override {
    c_.Drain();
    ::shutdown(c_.fd, SHUT_RDWR);
    // Later Peer calls now send nothing, and Feed drops the connection. The descriptor itself is
    // closed by ~Conn.
    c_.closed = true;
  }

 private:
  Conn& c_;
  int32_t id_;
};

}  // namespace

struct ScriptedServer::Impl {
  Script script;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<Request> seen;
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::list<std::unique_ptr<Conn>> conns;

  void Run();
  void Open(int fd);
  bool Feed(Conn& c);
};

// Wires a new socket to nghttp2. The callbacks only record into the Conn, and a completed request
// goes to ready; scripts cannot run there because they send, which nghttp2 forbids inside a
// callback.
void ScriptedServer::Impl::Open(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_unique<Conn>();
  c->fd = fd;
  c->server = this;
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) -> int {
        if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
          static_cast<Conn*>(u)->streams[f->hd.stream_id];
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_header_callback(
      cb,
      [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
         size_t vl, uint8_t, void* u) -> int {
        // There is no category check, so request trailers are added to the same header list.
        auto& r = static_cast<Conn*>(u)->streams[f->hd.stream_id];
        std::string k(reinterpret_cast<const char*>(n), nl);
        std::string val(reinterpret_cast<const char*>(v), vl);
        if (k == ":path") r.path = val;
        r.headers.emplace_back(std::move(k), std::move(val));
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* u) -> int {
        static_cast<Conn*>(u)->streams[id].body.append(reinterpret_cast<const char*>(d), n);
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) -> int {
        if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
            (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
          static_cast<Conn*>(u)->ready.push_back(f->hd.stream_id);
        }
        return 0;
      });
  nghttp2_session_server_new(&c->h2, cb, c.get());
  nghttp2_session_callbacks_del(cb);
  nghttp2_submit_settings(c->h2, NGHTTP2_FLAG_NONE, nullptr, 0);
  c->Drain();
  accepted.fetch_add(1);
  conns.push_back(std::move(c));
}

// Handles one readable event; false tells Run to destroy the connection. One recv is enough, since
// poll reports the socket again while bytes remain.
bool ScriptedServer::Impl::Feed(Conn& c) {
  uint8_t buf[16384];
  ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
  if (n <= 0 || nghttp2_session_mem_recv(c.h2, buf, static_cast<size_t>(n)) < 0) {
    return false;
  }
  std::vector<int32_t> ready;
  ready.swap(c.ready);
  for (int32_t id : ready) {
    Request r = c.streams[id];
    {
      std::lock_guard<std::mutex> lock(mu);
      // Logged before the script runs, so a client that has its answer will find the request in
      // requests(). The lock ends before the script, which may therefore call requests() itself.
      seen.push_back(r);
    }
    StreamPeer p(c, id);
    script(r, p);
    if (c.closed) {
      return false;
    }
  }
  // Also sends what nghttp2 queued by itself, such as SETTINGS and PING acknowledgements, when no
  // script ran.
  c.Drain();
  return !c.closed;
}

void ScriptedServer::Impl::Run() {
  while (!stop.load()) {
    std::vector<pollfd> fds;
    fds.push_back({listen_fd, POLLIN, 0});
    fds.push_back({wake[0], POLLIN, 0});
    for (auto& c : conns) fds.push_back({c->fd, POLLIN, 0});
    // No timeout, so an idle server wakes only through the pipe. A failed poll, as on a signal,
    // goes back to test stop.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (stop.load()) break;
    size_t i = 2;
    // i walks fds in step with conns, starting after the two fixed entries, and advances even when
    // a connection is erased. New connections are accepted after this loop, because they have no
    // entry in fds yet.
    for (auto it = conns.begin(); it != conns.end(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !Feed(**it)) {
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    if ((fds[0].revents & POLLIN) != 0) {
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd >= 0) Open(fd);
    }
  }
  conns.clear();
}

// Listens on a loopback port chosen by the system, since sin_port is left 0, and reads it back
// with getsockname. Returns null if the setup fails.
std::unique_ptr<ScriptedServer> ScriptedServer::Start(Script script) {
  std::unique_ptr<ScriptedServer> s(new ScriptedServer());
  s->impl_ = std::make_unique<Impl>();
  Impl& im = *s->impl_;
  im.script = std::move(script);
  im.listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(im.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(im.listen_fd, 16) != 0 ||
      ::getsockname(im.listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe(im.wake) != 0) {
    return nullptr;
  }
  s->port_ = ntohs(a.sin_port);
  // Started last, when the script, sockets and port are in place. The thread's reference stays
  // valid because Impl is on the heap and Stop joins first.
  im.thread = std::thread([&im] { im.Run(); });
  return s;
}

ScriptedServer::~ScriptedServer() { Stop(); }

// Returns a copy, since the server thread may append to the log at any time.
std::vector<Request> ScriptedServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->seen;
}

int ScriptedServer::connections() const { return impl_->accepted.load(); }

// Can be called again, as the destructor does: after the join the thread is no longer joinable.
// The flag is set before the write so that the woken loop sees it.
void ScriptedServer::Stop() {
  if (!impl_ || !impl_->thread.joinable()) {
    return;
  }
  impl_->stop.store(true);
  char b = 0;
  (void)!::write(impl_->wake[1], &b, 1);
  // The descriptors are closed only after this, while the thread can no longer poll them.
  impl_->thread.join();
  ::close(impl_->listen_fd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

}  // namespace ostrane::platform::grpc::testing
