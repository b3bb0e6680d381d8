/*
 * Runs ClickHouse's native TCP protocol over one non-blocking socket, one request at a time. Dial
 * connects and shakes hands, which settles revision_, and that decides which optional fields later
 * packets carry. A request calls begin to set its deadline, collects bytes in out_, sends them
 * with flush and then calls next, which reads packets through in_ until one matters. An insert
 * spans two calls, BeginInsert and then FinishInsert, with nothing else in between. I/O and
 * protocol errors set broken_ and end the connection's use, while a server exception after the
 * handshake does not, as it is read to its end.
 */
#include "platform/clickhouse/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ostrane::platform::clickhouse {

namespace {

// Returns 0 once the deadline has passed, which makes poll check without blocking; a negative
// value would make it wait forever. The cap of 2^30 ms, about 12 days, keeps the cast within int.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) {
    return 0;
  }
  return static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

std::string ErrnoText(int err) { return std::strerror(err); }

// Waits until `fd` is ready for `events` or the deadline passes.
Error waitFor(int fd, short events, Clock::time_point deadline) {
  // The time left is worked out anew on each pass, so repeated signals can't stretch the deadline.
  for (;;) {
    pollfd p{fd, events, 0};
    int ms = RemainingMs(deadline);
    int n = ::poll(&p, 1, ms);
    // Error and hangup conditions count as ready too. The caller's next socket call or SO_ERROR
    // query then reports the actual cause.
    if (n > 0) {
      return Error();
    }
    if (n == 0) {
      return Error("i/o timeout");
    }
    if (errno != EINTR) {
      return Error("poll: " + ErrnoText(errno));
    }
  }
}

std::string hostPort(const Options& o) {
  // Brackets keep an IPv6 address apart from the port: "::1" with port 9000 becomes "[::1]:9000".
  if (o.host.find(':') != std::string::npos) {
    return "[" + o.host + "]:" + std::to_string(o.port);
  }
  return o.host + ":" + std::to_string(o.port);
}

}  // namespace

// Takes ownership of fd, which the destructor closes. The reader's callback captures this, so the
// object must stay at one address; Dial hands it out in a unique_ptr.
Conn::Conn(int fd, const Options& options)
    : fd_(fd),
      readTimeout_(options.readTimeout),
      in_([this](std::string& buf) { return fill(buf); }) {}

Conn::~Conn() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// Tries the resolved addresses in order until one connects. Only socket and connect failures move
// on to the next address; a handshake error ends the dial. If none connects, the error carries the
// last failure.
Result<std::unique_ptr<Conn>> Conn::Dial(const Options& options, Deadline deadline) {
  const std::string where = "dial tcp " + hostPort(options) + ": ";
  Clock::time_point until = Clock::now() + options.dialTimeout;
  // The earlier limit wins. It covers the connect waits of all addresses together and then the
  // handshake.
  if (deadline && *deadline < until) {
    until = *deadline;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options.port);
  if (int rc = ::getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Error(where + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addrs(found, &::freeaddrinfo);
  Error last("no address");
  for (addrinfo* a = addrs.get(); a != nullptr; a = a->ai_next) {
    // Non-blocking mode makes the deadlines work: connect, send and recv return at once, and
    // waiting happens in waitFor. SOCK_CLOEXEC keeps the socket from programs started by exec.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = Error(ErrnoText(errno));
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (Error e = waitFor(fd, POLLOUT, until); !e.ok()) {
        ::close(fd);
        last = e;
        continue;
      }
      // Writable means the connect has finished, not that it succeeded. SO_ERROR holds the
      // outcome, and putting it in errno lets the check below treat immediate and delayed failures
      // alike.
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc != 0) {
      // The text is taken before close, which may overwrite errno.
      last = Error(ErrnoText(errno));
      ::close(fd);
      continue;
    }
    // Without this, small packets such as a ping could be held back by Nagle's algorithm.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // From here the Conn owns the socket, so a failed handshake closes it on return.
    std::unique_ptr<Conn> c(new Conn(fd, options));
    c->deadline_ = until;
    if (Error e = c->hello(options); !e.ok()) {
      return e;
    }
    return c;
  }
  return Error(where + last.message());
}

// Passes the error through so that callers can mark the connection and return in one step. Nothing
// here clears broken_ again.
Error Conn::fail(Error err) {
  broken_ = true;
  return err;
}

// Sets one absolute deadline for the whole exchange, shared by its sends and receives. Without one
// from the caller, readTimeout_ counts from now, and arriving data does not extend it.
void Conn::begin(Deadline deadline) {
  deadline_ = deadline ? *deadline : Clock::now() + readTimeout_;
  in_.Compact();
}

// Sends all of out_, continuing at off after a partial send. The buffer is emptied on failure as
// well, so bytes of a failed request can't lead the next one.
Error Conn::flush() {
  size_t off = 0;
  while (off < out_.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default kills the process.
    ssize_t n = ::send(fd_, out_.data() + off, out_.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error e = waitFor(fd_, POLLOUT, deadline_); !e.ok()) {
        out_.clear();
        return fail(Error("write: " + e.message()));
      }
      continue;
    }
    out_.clear();
    return fail(Error("write: " + ErrnoText(errno)));
  }
  out_.clear();
  return Error();
}

// Called by in_ when it needs more input. It returns after the first successful recv, so a call
// adds between 1 and 65,536 bytes, perhaps fewer than the reader wants.
Error Conn::fill(std::string& buf) {
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      return Error();
    }
    if (n == 0) {
      return fail(Error("read: connection closed by the server"));
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error e = waitFor(fd_, POLLIN, deadline_); !e.ok()) {
        return fail(Error("read: " + e.message()));
      }
      continue;
    }
    return fail(Error("read: " + ErrnoText(errno)));
  }
}

bool Conn::Alive() {
  if (broken_) {
    return false;
  }
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  // An idle connection should have nothing to read. Readable here means that the server closed it
  // or that stray bytes would be taken for the next reply, so both count as dead. The test only
  // makes sense between requests.
  return n == 0;
}

Error Conn::hello(const Options& options) {
  wire::PutVarUInt(out_, kClientHello);
  wire::PutString(out_, options.clientName);
  wire::PutVarUInt(out_, 1);  // client version 1.0
  wire::PutVarUInt(out_, 0);
  wire::PutVarUInt(out_, kClientRevision);
  wire::PutString(out_, options.database);
  wire::PutString(out_, options.user);
  wire::PutString(out_, options.password);
  if (Error e = flush(); !e.ok()) {
    return e;
  }
  uint64_t packet = 0;
  if (Error e = in_.VarUInt(packet); !e.ok()) {
    return fail(e);
  }
  if (packet == kServerException) {
    broken_ = true;  // a refused handshake leaves nothing to reuse
    return ReadException();
  }
  if (packet != kServerHello) {
    return fail(Error("handshake: unexpected packet " + std::to_string(packet)));
  }
  Error e = in_.String(server_.name);
  if (e.ok()) e = in_.VarUInt(server_.major);
  if (e.ok()) e = in_.VarUInt(server_.minor);
  if (e.ok()) e = in_.VarUInt(server_.revision);
  // Both sides keep to the older of the two revisions. It must be set before the optional fields
  // below, which are present only from certain revisions on.
  revision_ = std::min(server_.revision, kClientRevision);
  if (e.ok() && revision_ >= kRevServerTimezone) e = in_.String(server_.timezone);
  if (e.ok() && revision_ >= kRevServerDisplayName) e = in_.String(server_.displayName);
  if (e.ok() && revision_ >= kRevVersionPatch) e = in_.VarUInt(server_.patch);
  if (!e.ok()) {
    return fail(Error("handshake: " + e.message()));
  }
  return Error();
}

// Only appends to out_; the caller flushes. The fields have no tags or overall length, so their
// order and revision checks must match what the server expects: one field too many or too few
// shifts everything after it.
void Conn::PutQuery(std::string_view sql) {
  wire::PutVarUInt(out_, kClientQuery);
  wire::PutString(out_, "");  // query ID: the server assigns one
  if (revision_ >= kRevClientInfo) {
    static const std::string osUser = [] {
      const char* u = std::getenv("USER");
      return std::string(u != nullptr ? u : "");
    }();
    static const std::string host = [] {
      // The zeroed buffer and the length one short of it leave a terminating zero even if the name
      // is cut off.
      char buf[256] = {};
      ::gethostname(buf, sizeof(buf) - 1);
      return std::string(buf);
    }();
    out_.push_back(1);          // initial query
    wire::PutString(out_, "");  // initial user
    wire::PutString(out_, "");  // initial query ID
    wire::PutString(out_, "0.0.0.0:0");
    out_.push_back(1);  // interface: TCP
    wire::PutString(out_, osUser);
    wire::PutString(out_, host);
    wire::PutString(out_, "Ostrane IA");
    wire::PutVarUInt(out_, 1);
    wire::PutVarUInt(out_, 0);
    wire::PutVarUInt(out_, kClientRevision);
    if (revision_ >= kRevQuotaKeyInClientInfo) {
      wire::PutString(out_, "");
    }
    if (revision_ >= kRevVersionPatch) {
      wire::PutVarUInt(out_, 0);
    }
  }
  wire::PutString(out_, "");  // end of settings
  wire::PutVarUInt(out_, 2);  // stage: complete
  wire::PutVarUInt(out_, 0);  // no compression
  wire::PutString(out_, sql);
  // No external tables: an empty block ends them.
  PutBlock(nullptr, 0);
}

// A null columns writes an empty block, which ends the external tables of a query and the data of
// an insert. Otherwise rows must equal the number of values in each column, because Encode writes
// all it holds whatever the header says.
void Conn::PutBlock(const std::vector<Column>* columns, size_t rows) {
  wire::PutVarUInt(out_, kClientData);
  if (revision_ >= kRevTemporaryTables) {
    wire::PutString(out_, "");
  }
  if (revision_ >= kRevBlockInfo) {
    // Block info is a list of field number and value pairs ended by 0, the form that readBlock
    // parses.
    wire::PutVarUInt(out_, 1);
    out_.push_back(0);  // is_overflows
    wire::PutVarUInt(out_, 2);
    wire::PutFixed<int32_t>(out_, -1);  // bucket_num
    wire::PutVarUInt(out_, 0);
  }
  wire::PutVarUInt(out_, columns == nullptr ? 0 : columns->size());
  wire::PutVarUInt(out_, rows);
  if (columns == nullptr) {
    return;
  }
  for (const Column& c : *columns) {
    wire::PutString(out_, c.name());
    wire::PutString(out_, c.type());
    if (rows > 0) {
      c.Encode(out_);
    }
  }
}

// Expects the packet number to be consumed already. The whole chain is read even though only the
// outermost exception is reported, leaving in_ at the next packet so the connection can be used
// again.
Error Conn::ReadException() {
  int32_t code = 0;
  std::string name, message, stack;
  uint8_t nested = 0;
  Error e = in_.Fixed(code);
  if (e.ok()) e = in_.String(name);
  if (e.ok()) e = in_.String(message);
  if (e.ok()) e = in_.String(stack);
  if (e.ok()) e = in_.Fixed(nested);
  if (!e.ok()) {
    return fail(e);
  }
  std::string text = "code: " + std::to_string(code) + ", message: " + message;
  // Nested exceptions only repeat the cause; read and drop them.
  while (nested != 0) {
    int32_t c2 = 0;
    std::string n2, m2, s2;
    e = in_.Fixed(c2);
    if (e.ok()) e = in_.String(n2);
    if (e.ok()) e = in_.String(m2);
    if (e.ok()) e = in_.String(s2);
    if (e.ok()) e = in_.Fixed(nested);
    if (!e.ok()) {
      return fail(e);
    }
  }
  return Error::WithPayload(std::move(text), ServerException{code, std::move(name)});
}

// Appends one block to columns. The first block with columns sets names and types; later ones must
// agree on types. A 0-row block followed by blocks of 1,000 and 500 rows ends with rows at 1,500.
// Errors come back unmarked, and next passes them to fail.
Error Conn::readBlock(std::vector<Column>& columns, size_t& rows) {
  if (revision_ >= kRevTemporaryTables) {
    std::string table;
    if (Error e = in_.String(table); !e.ok()) {
      return e;
    }
  }
  if (revision_ >= kRevBlockInfo) {
    for (;;) {
      uint64_t field = 0;
      if (Error e = in_.VarUInt(field); !e.ok()) {
        return e;
      }
      if (field == 0) {
        break;
      }
      Error e;
      if (field == 1) {
        uint8_t overflows = 0;
        e = in_.Fixed(overflows);
      } else if (field == 2) {
        int32_t bucket = 0;
        e = in_.Fixed(bucket);
      } else {
        // The size of an unknown field's value can't be known, so there is no way to step over it.
        return Error("unknown block info field " + std::to_string(field));
      }
      if (!e.ok()) {
        return e;
      }
    }
  }
  uint64_t ncols = 0, nrows = 0;
  if (Error e = in_.VarUInt(ncols); !e.ok()) {
    return e;
  }
  if (Error e = in_.VarUInt(nrows); !e.ok()) {
    return e;
  }
  // Bounds the counts from the wire before they drive loops and allocations.
  if (ncols > 100000 || nrows > wire::kMaxStringBytes) {
    return Error("implausible block of " + std::to_string(ncols) + " columns and " +
                 std::to_string(nrows) + " rows");
  }
  const bool first = columns.empty();
  // A differing column count is accepted only without rows, as in an empty block with no columns.
  if (!first && ncols != columns.size() && nrows > 0) {
    return Error("block with " + std::to_string(ncols) + " columns after one with " +
                 std::to_string(columns.size()));
  }
  for (uint64_t i = 0; i < ncols; ++i) {
    std::string name, type;
    if (Error e = in_.String(name); !e.ok()) {
      return e;
    }
    if (Error e = in_.String(type); !e.ok()) {
      return e;
    }
    if (first) {
      Result<Column> c = Column::OfType(std::move(name), std::move(type));
      if (!c.ok()) {
        return c.error();
      }
      columns.push_back(std::move(*c));
    } else if (i < columns.size() && columns[i].type() != type) {
      return Error("column " + name + " changed type from " + columns[i].type() + " to " + type);
    }
    // With rows present, the count check above has made ncols equal to columns.size(), so the
    // index is in range. Without rows it may not be, which is why the type comparison tests i
    // first.
    if (nrows > 0) {
      if (Error e = columns[i].Decode(in_, nrows); !e.ok()) {
        return e;
      }
    }
  }
  rows += nrows;
  return Error();
}

// Returns at data, pong, end of stream or an error and consumes other known packets itself.
// Packets carry no overall length, so even unwanted ones must be parsed field by field to find the
// next. If block is given, rows must be too; a null block discards the data.
Result<Conn::Got> Conn::next(std::vector<Column>* block, size_t* rows) {
  for (;;) {
    in_.Compact();
    uint64_t packet = 0;
    if (Error e = in_.VarUInt(packet); !e.ok()) {
      return fail(e);
    }
    Error e;
    switch (packet) {
      case kServerData: {
        if (block == nullptr) {
          std::vector<Column> ignored;
          size_t n = 0;
          e = readBlock(ignored, n);
        } else {
          e = readBlock(*block, *rows);
        }
        if (!e.ok()) {
          return fail(Error("data block: " + e.message()));
        }
        return Got::kData;
      }
      case kServerException:
        // Returned without fail, because the packet was read whole and the connection stays in
        // step.
        return ReadException();
      case kServerProgress: {
        // These values are read into one variable only to get past them.
        uint64_t v = 0;
        e = in_.VarUInt(v);              // rows
        if (e.ok()) e = in_.VarUInt(v);  // bytes
        if (e.ok() && revision_ >= kRevTotalRowsInProgress) e = in_.VarUInt(v);
        if (e.ok() && revision_ >= kRevClientWriteInfo) e = in_.VarUInt(v);
        if (e.ok() && revision_ >= kRevClientWriteInfo) e = in_.VarUInt(v);
        break;
      }
      case kServerPong:
        return Got::kPong;
      case kServerEndOfStream:
        return Got::kEnd;
      case kServerProfileInfo: {
        uint64_t v = 0;
        uint8_t b = 0;
        e = in_.VarUInt(v);              // rows
        if (e.ok()) e = in_.VarUInt(v);  // blocks
        if (e.ok()) e = in_.VarUInt(v);  // bytes
        if (e.ok()) e = in_.Fixed(b);    // applied limit
        if (e.ok()) e = in_.VarUInt(v);  // rows before limit
        if (e.ok()) e = in_.Fixed(b);    // calculated rows before limit
        break;
      }
      case kServerTotals:
      case kServerExtremes:
      case kServerLog: {
        std::vector<Column> ignored;
        size_t n = 0;
        e = readBlock(ignored, n);
        break;
      }
      case kServerTableColumns: {
        std::string table, description;
        e = in_.String(table);
        if (e.ok()) e = in_.String(description);
        break;
      }
      default:
        // The end of an unknown packet can't be found, so the connection can't continue.
        return fail(Error("unexpected packet " + std::to_string(packet)));
    }
    if (!e.ok()) {
      return fail(e);
    }
  }
}

Error Conn::Ping(Deadline deadline) {
  begin(deadline);
  wire::PutVarUInt(out_, kClientPing);
  if (Error e = flush(); !e.ok()) {
    return e;
  }
  // Data packets that arrive before the pong are dropped.
  for (;;) {
    Result<Got> got = next(nullptr, nullptr);
    if (!got.ok()) {
      return got.error();
    }
    if (*got == Got::kPong) {
      return Error();
    }
    if (*got == Got::kEnd) {
      return fail(Error("unexpected end of stream waiting for pong"));
    }
  }
}

Result<Rows> Conn::Query(std::string_view sql, Deadline deadline) {
  begin(deadline);
  PutQuery(sql);
  if (Error e = flush(); !e.ok()) {
    return e;
  }
  Rows out;
  for (;;) {
    // Blocks accumulate in the same columns until the end of the stream. If an error comes first,
    // the rows received so far are discarded with out.
    Result<Got> got = next(&out.columns, &out.rows);
    if (!got.ok()) {
      return got.error();
    }
    if (*got == Got::kEnd) {
      return out;
    }
    if (*got == Got::kPong) {
      return fail(Error("unexpected pong"));
    }
  }
}

// Returns empty columns typed by the server, ready for Append. It stops at that first block
// without waiting for an end of stream, so the connection remains in mid-request until
// FinishInsert completes it.
Result<std::vector<Column>> Conn::BeginInsert(std::string_view sql, Deadline deadline) {
  begin(deadline);
  PutQuery(sql);
  if (Error e = flush(); !e.ok()) {
    return e;
  }
  std::vector<Column> columns;
  size_t rows = 0;
  Result<Got> got = next(&columns, &rows);
  if (!got.ok()) {
    return got.error();
  }
  if (*got != Got::kData) {
    return fail(Error("the server sent no table structure for the insert"));
  }
  if (rows != 0) {
    return fail(Error("the server sent rows for an insert"));
  }
  return columns;
}

// Expects the columns from BeginInsert, filled to the same number of rows. The deadline starts
// afresh, so time spent filling them does not count against it.
Error Conn::FinishInsert(const std::vector<Column>& columns, size_t rows, Deadline deadline) {
  begin(deadline);
  if (rows > 0) {
    PutBlock(&columns, rows);
  }
  // Sent even when there are no rows, since the empty block is what tells the server that the data
  // is complete.
  PutBlock(nullptr, 0);
  if (Error e = flush(); !e.ok()) {
    return e;
  }
  for (;;) {
    Result<Got> got = next(nullptr, nullptr);
    if (!got.ok()) {
      return got.error();
    }
    if (*got == Got::kEnd) {
      return Error();
    }
    if (*got == Got::kPong) {
      return fail(Error("unexpected pong"));
    }
  }
}

}  // namespace ostrane::platform::clickhouse
