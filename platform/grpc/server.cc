/*
 * Bytes read from a connection go into nghttp2, whose callbacks gather one Call per stream; the
 * end of a request runs Dispatch, which finds the handler by path, checks the framing and calls it
 * before the callback returns. Answer and Refuse only queue frames; Flush, run after each read,
 * turns them into bytes on the socket. A running Session is touched on its worker's thread alone,
 * so it has no locks, and its pending read or write keeps it alive. Threads share the live count,
 * the stopping flag and the handler map, which must be filled before Start.
 */
#include "platform/grpc/server.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ostrane::platform::grpc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// One stream's request and answer, kept in Session::calls_ from the request's first HEADERS until
// OnClose. nghttp2 holds a raw pointer to it while the body goes out; that works because
// unordered_map does not move its elements when it rehashes.
struct Call {
  std::string path;
  std::string content_type;
  std::string in;  // request DATA: prefix + message
  bool answered = false;
  std::string out;  // response DATA: prefix + message
  // Bytes of out already handed to nghttp2; ReadBody resumes from here, so it never exceeds
  // out.size().
  size_t sent = 0;
  std::string status;  // grpc-status of the trailers
  // Answered before the request ended: reset once the answer is out.
  bool reset_after = false;
};

class Session;

}  // namespace

struct Server::Impl {
  ServerOptions options;
  std::unordered_map<std::string, UnaryHandler> handlers;

  // One io_context run by one thread. Handlers of the sessions placed here therefore never
  // overlap.
  struct Worker {
    asio::io_context ctx{1};
    std::thread thread;
    // Weak, so that the list does not keep a finished connection alive; Accept prunes the expired
    // entries.
    std::vector<std::weak_ptr<Session>> sessions;  // touched on this thread only
  };
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<tcp::acceptor> acceptor;
  // Round-robin position. Start uses it before the threads exist, later only the accept handler on
  // worker 0 does, so it needs no lock.
  size_t next_worker = 0;
  // Sessions constructed and not yet destroyed, over all workers. Stop polls it to learn when the
  // connections are gone.
  std::atomic<int> live{0};
  std::atomic<bool> stopping{false};
  bool started = false;
  bool stopped = false;

  void Accept();
  void Stop(std::chrono::milliseconds grace);
};

namespace {

// One connection. It must be owned by a shared_ptr, since Read and Flush capture shared_from_this
// in their handlers; when neither a read nor a write is pending the last reference drops and the
// session is destroyed.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& server, tcp::socket socket) : server_(server), socket_(std::move(socket)) {
    server_.live.fetch_add(1);
  }
  ~Session() {
    if (h2_ != nullptr) {
      nghttp2_session_del(h2_);
    }
    server_.live.fetch_sub(1);
  }

  bool Start();
  void GoAway();
  // Closing the socket makes pending operations complete with an error, and their handlers then
  // let go of the session. A repeated call has no further effect, so error paths need not check
  // closed_ first.
  void Close() {
    closed_ = true;
    error_code ec;
    socket_.close(ec);
  }

 private:
  void Read();
  void Flush();
  void Dispatch(int32_t id, Call& c);
  // `early`: the request is still coming (it is then reset once answered).
  void Answer(int32_t id, Call& c, const Status& st, std::string message, bool early = false);
  void Refuse(int32_t id, Call& c, const char* http_status);
  // The pointer is null once OnClose has erased the stream, and for streams that never began as a
  // request.
  Call* Find(int32_t id) {
    auto it = calls_.find(id);
    return it == calls_.end() ? nullptr : &it->second;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user);
  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* user);
  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* user);
  static int OnSent(nghttp2_session*, const nghttp2_frame* f, void* user);
  static ssize_t ReadBody(nghttp2_session* h2, int32_t id, uint8_t* buf, size_t len,
                          uint32_t* flags, nghttp2_data_source* src, void* user);

  Server::Impl& server_;
  tcp::socket socket_;
  nghttp2_session* h2_ = nullptr;
  bool closed_ = false;
  std::unordered_map<int32_t, Call> calls_;
  // Two buffers, because an async write needs its bytes to stay put: out_ collects new frames
  // while writing_ belongs to the write in flight. write_active_ allows one such write at a time,
  // which keeps the frames in order.
  std::string out_;
  std::string writing_;
  bool write_active_ = false;
  // Target of the single outstanding read; it is parsed in full before the next read is started.
  std::vector<uint8_t> in_ = std::vector<uint8_t>(64 * 1024);
};

// Only points at the caller's bytes. Without the NO_COPY flags nghttp2 copies name and value
// during the submit call, so locals may be passed as long as they outlive that call.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Sets up the HTTP/2 side, sends the server's SETTINGS and starts the read loop. On false no read
// is pending, so the caller's shared_ptr is the last one and the connection closes with it.
bool Session::Start() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) {
    return false;
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Session::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, &Session::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Session::OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Session::OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Session::OnClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, &Session::OnSent);
  int rv = nghttp2_session_server_new(&h2_, cb, this);
  // The session has its own copy of the callback table, so the table can go whether or not the
  // creation succeeded.
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) {
    h2_ = nullptr;
    return false;
  }
  // A whole request fits the stream window: the client never waits for a
  // WINDOW_UPDATE on a normal call.
  const auto window = static_cast<uint32_t>(
      std::min<size_t>(server_.options.max_message_size + 5 + 16384, (1u << 31) - 1));
  // With the default 4 MiB limit the window is 4194304 + 5 + 16384 = 4210693 bytes: message,
  // prefix and some slack. The cap of 2^31 - 1 is the largest window HTTP/2 allows.
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 64 * 1024},
  };
  nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // SETTINGS change only the stream windows. The connection's own window (stream 0) would stay at
  // 65535 bytes and hold up a large request, so it is raised separately.
  nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(window));
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  // Flush tries a direct write first, and that must return would_block rather than stall every
  // connection of this thread.
  socket_.non_blocking(true, ec);
  Flush();
  Read();
  return true;
}

void Session::GoAway() {
  if (closed_) {
    return;
  }
  // Everything read so far has been answered (calls run inline), so the
  // last processed stream is the last one there will be.
  nghttp2_session_terminate_session(h2_, NGHTTP2_NO_ERROR);
  // Sends the GOAWAY; once nothing is left to read or write, Flush also closes the socket.
  Flush();
}

// One step of the read loop: parse what came, send the answers it produced, then read again.
// Answers to several requests in one read thus leave together.
void Session::Read() {
  socket_.async_read_some(asio::buffer(in_), [self = shared_from_this()](error_code ec, size_t n) {
    // Close may have run while the read was pending, and a closed session must not be fed or read
    // again.
    if (self->closed_) {
      return;
    }
    if (ec) {
      self->Close();
      return;
    }
    // Runs the On... callbacks, and through OnFrame the handlers. They all return 0, so nghttp2
    // does not pause and takes all n bytes; a negative result means the connection cannot go on.
    if (nghttp2_session_mem_recv(self->h2_, self->in_.data(), n) < 0) {
      self->Close();
      return;
    }
    self->Flush();
    if (!self->closed_) {
      self->Read();
    }
  });
}

// Moves everything nghttp2 wants to send to the socket. It must not be called from inside a
// callback, since nghttp2 does not allow mem_send there; that is why Answer only submits.
void Session::Flush() {
  if (closed_) {
    return;
  }
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(h2_, &data);
    if (n < 0) {
      Close();
      return;
    }
    if (n == 0) {
      break;
    }
    // The memory behind data is valid only until the next mem_send call, hence the copy.
    out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  // With a write in flight the new frames stay in out_; its completion handler calls Flush again
  // and picks them up.
  if (!write_active_ && !out_.empty()) {
    error_code ec;
    // Most direct writes save a trip through the event loop. On would_block n is 0 and the whole
    // buffer goes to the async write below.
    size_t n = socket_.write_some(asio::buffer(out_), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      Close();
      return;
    }
    out_.erase(0, n);
    if (!out_.empty()) {
      write_active_ = true;
      // writing_ is empty here, so after the swap out_ is empty and can take new frames while the
      // rest is written.
      writing_.swap(out_);
      asio::async_write(socket_, asio::buffer(writing_),
                        [self = shared_from_this()](error_code ec, size_t) {
                          self->write_active_ = false;
                          self->writing_.clear();
                          if (ec) {
                            self->Close();
                            return;
                          }
                          self->Flush();
                        });
      return;
    }
  }
  // nghttp2 is done with the connection, for example after a GOAWAY, and no byte is left unsent:
  // only then may the socket be closed.
  if (!write_active_ && out_.empty() && nghttp2_session_want_read(h2_) == 0 &&
      nghttp2_session_want_write(h2_) == 0) {
    Close();
  }
}

int Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
  auto* self = static_cast<Session*>(user);
  // Request trailers are HEADERS frames too but have another category, so they do not open a
  // second Call.
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    self->calls_.try_emplace(f->hd.stream_id);
  }
  return 0;
}

int Session::OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<Session*>(user);
  Call* c = self->Find(f->hd.stream_id);
  if (c == nullptr || f->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;
  }
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":path") {
    c->path.assign(v);
  } else if (n == "content-type") {
    c->content_type.assign(v);
  }
  return 0;
}

// Collects the request body. An oversized one is answered as soon as it passes the limit, without
// waiting for its end; later chunks of that stream are dropped by the answered check, so in never
// holds more than max + 5 bytes.
int Session::OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
  auto* self = static_cast<Session*>(user);
  Call* c = self->Find(id);
  if (c == nullptr || c->answered) {
    return 0;
  }
  const size_t max = self->server_.options.max_message_size;
  if (c->in.size() + len > max + 5) {
    // The size reported is what has arrived so far, less the prefix. With a limit of 4194304, a
    // full buffer of 4194309 bytes and a chunk of 100, it is 4194404. The sum is above max + 5
    // here, so the subtraction cannot wrap.
    self->Answer(id, *c,
                 Status{Code::kResourceExhausted, "received message larger than max (" +
                                                      std::to_string(c->in.size() + len - 5) +
                                                      " vs. " + std::to_string(max) + ")"},
                 {}, /*early=*/true);
    return 0;
  }
  c->in.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int Session::OnFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
  auto* self = static_cast<Session*>(user);
  // A request may end on DATA, on trailers, or on its first HEADERS when it has no body. The last
  // case reaches Dispatch with an empty in. nghttp2 delivers a frame's data chunks before this
  // callback, so the body is complete.
  if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
      (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    if (Call* c = self->Find(f->hd.stream_id); c != nullptr && !c->answered) {
      self->Dispatch(f->hd.stream_id, *c);
    }
  }
  return 0;
}

// nghttp2 no longer uses the stream, so the pointer given to ReadBody is dead and the Call can be
// erased. Erasing it earlier would leave that pointer dangling.
int Session::OnClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  static_cast<Session*>(user)->calls_.erase(id);
  return 0;
}

// Runs inside the mem_send loop of Flush, so a reset submitted here leaves in the same pass, after
// the answer. Reset any sooner, the stream could lose its status.
int Session::OnSent(nghttp2_session* h2, const nghttp2_frame* f, void* user) {
  auto* self = static_cast<Session*>(user);
  if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    if (Call* c = self->Find(f->hd.stream_id); c != nullptr && c->reset_after) {
      // The rest of the request is not wanted.
      nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_NO_ERROR);
    }
  }
  return 0;
}

// Checks go from the outside in: content type, method, then framing, so an unknown method is
// reported as such even when its body is malformed. Each path ends in exactly one Answer or
// Refuse.
void Session::Dispatch(int32_t id, Call& c) {
  // A prefix match, so that subtypes such as application/grpc+proto pass as well.
  if (c.content_type.rfind("application/grpc", 0) != 0) {
    Refuse(id, c, "415");
    return;
  }
  auto it = server_.handlers.find(c.path);
  if (it == server_.handlers.end()) {
    Answer(id, c, Status{Code::kUnimplemented, "unknown method " + c.path}, {});
    return;
  }
  if (c.in.size() < 5) {
    Answer(id, c, Status{Code::kInternal, "missing request message"}, {});
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(c.in.data());
  // The message length is big-endian after the flag byte: 00 00 01 02 gives 258. Going through
  // unsigned char keeps bytes above 0x7f from being sign-extended.
  const size_t size = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | p[4];
  if (p[0] == 1) {
    Answer(id, c, Status{Code::kUnimplemented, "compressed messages are not supported"}, {});
    return;
  }
  // The length must match to the byte, so a unary request carries one message; a truncated body or
  // a second message is refused.
  if (p[0] != 0 || c.in.size() != 5 + size) {
    Answer(id, c, Status{Code::kInternal, "malformed request message framing"}, {});
    return;
  }
  std::string response;
  // The request view points into c.in and is valid only during the call.
  Status st = it->second(std::string_view(c.in).substr(5), response);
  // Frees the request now; clear() would keep the capacity for as long as a slow client takes to
  // read the response.
  std::string().swap(c.in);
  if (st.ok() && response.size() > server_.options.max_message_size) {
    st = Status{Code::kResourceExhausted, "response message larger than max"};
  }
  Answer(id, c, st, std::move(response));
}

// OK: headers, the message, then trailers. Otherwise Trailers-Only.
void Session::Answer(int32_t id, Call& c, const Status& st, std::string message, bool early) {
  // Set first, since OnData and OnFrame rely on it to keep a stream from being answered twice.
  c.answered = true;
  if (!st.ok()) {
    const std::string code = std::to_string(static_cast<int>(st.code));
    const std::string text = PercentEncode(st.message);
    const nghttp2_nv hs[] = {header(":status", "200"), header("content-type", "application/grpc"),
                             header("grpc-status", code), header("grpc-message", text)};
    c.reset_after = early;
    // Without a body provider the HEADERS frame carries END_STREAM, which OnSent looks for. An
    // empty text drops the last header, grpc-message, by passing 3 instead of 4.
    nghttp2_submit_response(h2_, id, hs, text.empty() ? 3 : 4, nullptr);
    return;
  }
  // Builds the same framing that Dispatch parses: a 300-byte message gets the prefix 00 00 00 01
  // 2C.
  c.out.resize(5 + message.size());
  const auto size = static_cast<uint32_t>(message.size());
  c.out[0] = 0;
  c.out[1] = static_cast<char>(size >> 24);
  c.out[2] = static_cast<char>(size >> 16);
  c.out[3] = static_cast<char>(size >> 8);
  c.out[4] = static_cast<char>(size);
  std::memcpy(c.out.data() + 5, message.data(), message.size());
  c.status = "0";
  const nghttp2_nv hs[] = {header(":status", "200"), header("content-type", "application/grpc")};
  nghttp2_data_provider body;
  // c must stay at this address until the stream closes; the bytes are read later, as flow control
  // permits.
  body.source.ptr = &c;
  body.read_callback = &Session::ReadBody;
  nghttp2_submit_response(h2_, id, hs, std::size(hs), &body);
}

// A plain HTTP answer without grpc-status, for peers that did not speak gRPC. It ends the stream
// with its HEADERS.
void Session::Refuse(int32_t id, Call& c, const char* http_status) {
  c.answered = true;
  const nghttp2_nv hs[] = {header(":status", http_status)};
  nghttp2_submit_response(h2_, id, hs, 1, nullptr);
}

// Called by nghttp2 whenever it can send more. With len 16384 and 20005 bytes in out, the first
// call gives 16384 and the second 3621 and the end. NO_END_STREAM keeps the stream open after the
// last DATA so that the trailers can close it.
ssize_t Session::ReadBody(nghttp2_session* h2, int32_t id, uint8_t* buf, size_t len,
                          uint32_t* flags, nghttp2_data_source* src, void*) {
  auto* c = static_cast<Call*>(src->ptr);
  const size_t n = std::min(len, c->out.size() - c->sent);
  std::copy_n(c->out.data() + c->sent, n, buf);
  c->sent += n;
  if (c->sent == c->out.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    const nghttp2_nv trailers[] = {header("grpc-status", c->status)};
    nghttp2_submit_trailer(h2, id, trailers, std::size(trailers));
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

// Keeps one accept pending. The new socket is tied to the context of the next worker, but the
// completion runs on worker 0, where the acceptor lives.
void Server::Impl::Accept() {
  Worker& w = *workers[next_worker];
  next_worker = (next_worker + 1) % workers.size();
  acceptor->async_accept(w.ctx, [this, &w](error_code ec, tcp::socket socket) {
    // Tested before ec: closing the acceptor completes this with an error, and the loop must then
    // end instead of accepting again.
    if (stopping.load()) {
      return;
    }
    if (!ec) {
      // The socket belongs to its worker's context: start it there.
      asio::post(w.ctx, [this, &w, socket = std::move(socket)]() mutable {
        if (stopping.load()) {
          return;
        }
        auto s = std::make_shared<Session>(*this, std::move(socket));
        if (s->Start()) {
          // Pruning on each new connection keeps the list from growing with every connection ever
          // served.
          std::erase_if(w.sessions, [](const std::weak_ptr<Session>& x) { return x.expired(); });
          w.sessions.push_back(s);
        }
      });
    }
    Accept();
  });
}

// Stops in two rounds, first GOAWAY and then a hard close. It joins the workers, so calling it on
// one of them would wait for itself.
void Server::Impl::Stop(std::chrono::milliseconds grace) {
  if (stopped || !started) {
    stopped = true;
    return;
  }
  stopped = true;
  // Set before the GOAWAY tasks are posted: a session is either started earlier and found in the
  // list by its worker's task, or not started at all.
  stopping.store(true);
  // Asio sockets and acceptors are not thread-safe, so closing is left to the thread that uses
  // them.
  asio::post(workers[0]->ctx, [this] {
    error_code ec;
    acceptor->close(ec);
  });
  for (auto& w : workers) {
    asio::post(w->ctx, [&w = *w] {
      for (auto& x : w.sessions) {
        if (auto s = x.lock()) {
          s->GoAway();
        }
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + grace;
  // With a grace of 0 the loop is skipped. The GOAWAY tasks still run before the closing ones,
  // since each context runs its tasks in posting order on one thread.
  while (live.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& w : workers) {
    asio::post(w->ctx, [&w = *w] {
      for (auto& x : w.sessions) {
        if (auto s = x.lock()) {
          s->Close();
        }
      }
      // The work guard in Start keeps run() from returning by itself; stop() is what lets the join
      // below finish.
      w.ctx.stop();
    });
  }
  for (auto& w : workers) {
    if (w->thread.joinable()) {
      w->thread.join();
    }
  }
  // Sessions still owned by pending handlers go with the contexts.
  for (auto& w : workers) {
    w->sessions.clear();
  }
  workers.clear();
  acceptor.reset();
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  // Zero or negative counts give one worker. The contexts exist from here on because Listen needs
  // the first one before any thread runs.
  const int n = std::max(1, options.threads);
  for (int i = 0; i < n; ++i) {
    impl_->workers.push_back(std::make_unique<Impl::Worker>());
  }
}

Server::~Server() {
  try {
    Shutdown(std::chrono::milliseconds(0));
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing to report from a destructor
  }
}

void Server::Handle(std::string method, UnaryHandler handler) {
  // Registering a method again replaces its handler. The map has no lock and the workers read it,
  // so it must not change after Start.
  impl_->handlers[std::move(method)] = std::move(handler);
}

// Accepts numeric addresses only; a name such as localhost fails in make_address. An empty host,
// as in ":8080", means all IPv4 interfaces.
Result<uint16_t> Server::Listen(std::string_view address) {
  // The last colon separates the port, so "[::1]:50051" splits into "[::1]" and 50051; the
  // brackets are then removed.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Error("grpc server: invalid listen address \"" + std::string(address) + "\"");
  }
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  auto [p, pec] =
      std::from_chars(address.data() + colon + 1, address.data() + address.size(), port);
  // Rejects an empty port, a sign, trailing characters such as "80x", and values above 65535,
  // which the cast to 16 bits would otherwise wrap.
  if (pec != std::errc() || p != address.data() + address.size() || port > 65535) {
    return Error("grpc server: invalid port in \"" + std::string(address) + "\"");
  }
  error_code ec;
  auto ip = host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                         : asio::ip::make_address(std::string(host), ec);
  if (ec) {
    return Error("grpc server: invalid host in \"" + std::string(address) + "\": " + ec.message());
  }
  auto acc = std::make_unique<tcp::acceptor>(impl_->workers[0]->ctx);
  tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error("grpc server: listen " + std::string(address) + ": " + ec.message());
  }
  // Asked of the socket because port 0 lets the system choose.
  const uint16_t bound = acc->local_endpoint().port();
  impl_->acceptor = std::move(acc);
  return bound;
}

// Does nothing without a successful Listen or when already started. The first accept is set up
// before the threads run, so it cannot race with its own completion.
void Server::Start() {
  if (impl_->started || !impl_->acceptor) {
    return;
  }
  impl_->started = true;
  impl_->Accept();
  for (auto& w : impl_->workers) {
    w->thread = std::thread([&ctx = w->ctx] {
      // Without the guard, run() would return on a worker that has no connection yet, and sockets
      // assigned to it later would never be served.
      auto guard = asio::make_work_guard(ctx);
      ctx.run();
    });
  }
}

void Server::Shutdown(std::chrono::milliseconds grace) { impl_->Stop(grace); }

}  // namespace ostrane::platform::grpc
