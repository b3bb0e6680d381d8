#pragma once
// The tenant user directory: `User` records in the PostgreSQL table users and
// the `userStore` that reads and writes them. The directory is a record for
// administrators; authentication and model access use the token's claims.
//
// Thread-safety: userStore is a cheap per-request view over the shared pool;
// the pool makes concurrent use safe.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/task.h"

namespace ostrane::platform::json {
class Writer;
}
namespace ostrane::platform::pg {
class Pool;
}

namespace ostrane::admin {

// One directory entry.
struct User {
  std::string ID;  // assigned by the database
  std::string TenantID;
  std::string Email;
  std::string Name;
  std::string Department;  // empty when none
  std::string Role;        // free text
  bool IsActive = false;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point UpdatedAt;
};

// {"id","tenant_id","email","name","department","role","is_active",
// "created_at","updated_at"}, times as RFC 3339 in UTC.
void WriteUserJSON(platform::json::Writer& w, const User& u);

// Body of user creation and update. An absent `is_active` is nullopt, so the
// handlers can tell it from an explicit false.
struct createUserRequest {
  std::string email;
  std::string name;
  std::string department;
  std::string role;
  std::optional<bool> is_active;
};

// Decodes one JSON object; unknown keys are ignored. The error text is the
// reader's, meant to follow "invalid JSON: ".
Result<createUserRequest> DecodeCreateUserRequest(std::string_view body);

// "no rows in result set": remove() found no row of that tenant with the ID.
extern const Error ErrNoRows;

class userStore {
 public:
  // `db` must outlive the store.
  explicit userStore(platform::pg::Pool* db);

  // The tenant's users, inactive ones included, newest first.
  Task<Result<std::vector<User>>> list(std::string tenantID);
  // nullopt when the tenant has no user with this ID.
  Task<Result<std::optional<User>>> get(std::string id, std::string tenantID);
  // Inserts tenant, e-mail, name, department, role and active flag as given;
  // the database assigns ID and times.
  Task<Result<User>> create(User u);
  // Replaces e-mail, name, department, role and active flag of u.ID within
  // u.TenantID; nullopt when there is no such user.
  Task<Result<std::optional<User>>> update(User u);
  // Deletes the row; ErrNoRows when the tenant has no user with this ID.
  // (`delete` is a C++ keyword.)
  Task<Error> remove(std::string id, std::string tenantID);

 private:
  platform::pg::Pool* db_;
};

userStore newUserStore(platform::pg::Pool* db);

}  // namespace ostrane::admin
