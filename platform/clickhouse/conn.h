#pragma once
// One native-protocol connection: blocking I/O on a non-blocking socket,
// each wait bounded by the operation's deadline. Any I/O or protocol fault
// marks the connection broken; a server exception leaves it usable.
//
// Thread-safety: one thread at a time (the pool hands it out exclusively).

#include <memory>
#include <string>
#include <vector>

#include "platform/clickhouse/clickhouse.h"
#include "platform/clickhouse/wire.h"

namespace ostrane::platform::clickhouse {

// The newest protocol revision this client speaks; the connection uses the
// smaller of this and the server's.
inline constexpr uint64_t kClientRevision = 54412;

// Revisions that added fields used here.
inline constexpr uint64_t kRevTemporaryTables = 50264;
inline constexpr uint64_t kRevTotalRowsInProgress = 51554;
inline constexpr uint64_t kRevBlockInfo = 51903;
inline constexpr uint64_t kRevClientInfo = 54032;
inline constexpr uint64_t kRevServerTimezone = 54058;
inline constexpr uint64_t kRevQuotaKeyInClientInfo = 54060;
inline constexpr uint64_t kRevServerDisplayName = 54372;
inline constexpr uint64_t kRevVersionPatch = 54401;
inline constexpr uint64_t kRevClientWriteInfo = 54420;

enum ClientPacket : uint64_t {
  kClientHello = 0,
  kClientQuery = 1,
  kClientData = 2,
  kClientPing = 4
};
enum ServerPacket : uint64_t {
  kServerHello = 0,
  kServerData = 1,
  kServerException = 2,
  kServerProgress = 3,
  kServerPong = 4,
  kServerEndOfStream = 5,
  kServerProfileInfo = 6,
  kServerTotals = 7,
  kServerExtremes = 8,
  kServerTablesStatus = 9,
  kServerLog = 10,
  kServerTableColumns = 11,
};

struct ServerInfo {
  std::string name;
  uint64_t major = 0, minor = 0, patch = 0, revision = 0;
  std::string timezone, displayName;
};

class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Dial(const Options& options, Deadline deadline);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool broken() const { return broken_; }
  // Whether an idle connection still looks usable: nothing readable (a
  // closed peer reads as end of file).
  bool Alive();
  const ServerInfo& server() const { return server_; }
  uint64_t revision() const { return revision_; }

  Error Ping(Deadline deadline);
  Result<Rows> Query(std::string_view sql, Deadline deadline);
  // Sends an INSERT and returns the table's columns (empty, typed).
  Result<std::vector<Column>> BeginInsert(std::string_view sql, Deadline deadline);
  // Sends the rows and the end-of-data block, then waits for the end.
  Error FinishInsert(const std::vector<Column>& columns, size_t rows, Deadline deadline);

 private:
  Conn(int fd, const Options& options);
  Error hello(const Options& options);
  void begin(Deadline deadline);
  Error flush();
  Error fill(std::string& buf);
  Error fail(Error err);  // marks broken

  void PutQuery(std::string_view sql);
  void PutBlock(const std::vector<Column>* columns, size_t rows);

  enum class Got { kData, kEnd, kPong };
  // Reads packets until data, the end of the stream or a pong; the columns of
  // a data block are appended to `block` (created from the first header).
  Result<Got> next(std::vector<Column>* block, size_t* rows);
  Error readBlock(std::vector<Column>& columns, size_t& rows);
  Error ReadException();

  int fd_;
  std::chrono::milliseconds readTimeout_;
  Clock::time_point deadline_;
  bool broken_ = false;
  uint64_t revision_ = 0;
  ServerInfo server_;
  std::string out_;
  wire::Reader in_;
};

}  // namespace ostrane::platform::clickhouse
