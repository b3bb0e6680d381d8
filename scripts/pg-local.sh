#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for tests and local runs.
#
#   scripts/pg-local.sh start   create (if missing) and start the cluster, create
#                               the database "ostrane", apply migrations/postgres/*.sql,
#                               print the connection URL on stdout
#   scripts/pg-local.sh stop    stop the cluster this script started (fast mode)
#   scripts/pg-local.sh status  exit 0 when the cluster is running
#   scripts/pg-local.sh url     print the connection URL
#
# Environment:
#   OSTRANE_PG_DIR    cluster directory (default <repo>/.local/pg)
#   OSTRANE_PG_PORT   loopback TCP port (default 25432, below the kernel's
#                     ephemeral range so that client sockets cannot hold it)
#   OSTRANE_PG_BIN    PostgreSQL bin directory (default: newest /usr/lib/postgresql/*/bin)
#
# The cluster listens on 127.0.0.1 only and trusts connections from loopback
# and from its private Unix socket (mode 0700): it holds test data only and
# must never be exposed. Progress goes to stderr; stdout carries only the URL.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
pg_dir="$(realpath -m "${OSTRANE_PG_DIR:-$repo/.local/pg}")"
port="${OSTRANE_PG_PORT:-25432}"
db_name="ostrane"
db_user="postgres"
data="$pg_dir/data"
sock="$pg_dir/run"
logfile="$pg_dir/postgres.log"

say() { printf 'pg-local: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

[[ "$port" =~ ^[0-9]+$ ]] || die "OSTRANE_PG_PORT must be a number, got '$port'"

find_bin() {
  if [[ -n "${OSTRANE_PG_BIN:-}" ]]; then
    [[ -x "$OSTRANE_PG_BIN/initdb" ]] || die "no initdb in OSTRANE_PG_BIN=$OSTRANE_PG_BIN"
    printf '%s\n' "$OSTRANE_PG_BIN"
    return
  fi
  local best="" d
  # Newest installed major version with server binaries.
  while IFS= read -r d; do
    [[ -x "$d/initdb" && -x "$d/pg_ctl" ]] && best="$d"
  done < <(printf '%s\n' /usr/lib/postgresql/*/bin | sort -V)
  [[ -n "$best" ]] || die "no PostgreSQL server binaries under /usr/lib/postgresql/*/bin"
  printf '%s\n' "$best"
}

url() {
  printf 'postgres://%s@127.0.0.1:%s/%s?sslmode=disable\n' "$db_user" "$port" "$db_name"
}

# Runs a command as the cluster owner: initdb and the server refuse root.
as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# PID of the postmaster of *this* data directory, or nothing. A postmaster.pid
# left by a crashed run may name a PID that now belongs to another process:
# the postmaster runs with the data directory as its working directory, so
# only a postgres process whose cwd is our data directory counts.
live_pid() {
  [[ -f "$data/postmaster.pid" ]] || return 0
  local pid
  pid="$(head -n1 "$data/postmaster.pid" 2>/dev/null || true)"
  [[ "$pid" =~ ^[0-9]+$ ]] || return 0
  [[ -d "/proc/$pid" ]] || return 0
  local cwd exe
  cwd="$(readlink "/proc/$pid/cwd" 2>/dev/null || true)"
  exe="$(readlink "/proc/$pid/exe" 2>/dev/null || true)"
  if [[ "$cwd" == "$(readlink -f "$data")" && "$(basename "$exe")" == postgres ]]; then
    printf '%s\n' "$pid"
  fi
}

remove_stale_locks() {
  if [[ -f "$data/postmaster.pid" && -z "$(live_pid)" ]]; then
    say "removing stale $data/postmaster.pid"
    rm -f "$data/postmaster.pid"
  fi
  rm -f "$sock"/.s.PGSQL.*.lock "$sock"/.s.PGSQL.* 2>/dev/null || true
}

psql_cmd() {
  PGOPTIONS="-c client_min_messages=warning" \
    "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U "$db_user" "$@"
}

init_cluster() {
  say "creating cluster in $data ($bin)"
  mkdir -p "$pg_dir"
  if [[ $(id -u) -eq 0 ]]; then
    chown postgres:postgres "$pg_dir"
  fi
  chmod 700 "$pg_dir"
  as_owner "$bin/initdb" -D "$data" -U "$db_user" --auth-local=trust --auth-host=reject \
    -E UTF8 --locale=C.UTF-8 >/dev/null
  # Loopback only; everything else is rejected.
  as_owner tee "$data/pg_hba.conf" >/dev/null <<'EOF'
# TYPE  DATABASE  USER  ADDRESS        METHOD
local   all       all                  trust
host    all       all   127.0.0.1/32   trust
host    all       all   ::1/128        trust
host    all       all   all            reject
EOF
  as_owner tee -a "$data/postgresql.conf" >/dev/null <<EOF

# throwaway test cluster
listen_addresses = '127.0.0.1'
unix_socket_directories = '$sock'
unix_socket_permissions = 0700
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 200
timezone = 'UTC'
log_timezone = 'UTC'
EOF
}

start() {
  bin="$(find_bin)"
  if [[ ! -f "$data/PG_VERSION" ]]; then
    init_cluster
  fi
  as_owner mkdir -p "$sock"
  if [[ -z "$(live_pid)" ]]; then
    remove_stale_locks
    say "starting on 127.0.0.1:$port"
    if ! as_owner "$bin/pg_ctl" -D "$data" -l "$logfile" -w -t 60 \
        -o "-p $port -k $sock" start >/dev/null; then
      tail -n 20 "$logfile" >&2 || true
      die "server did not start"
    fi
  else
    say "already running (pid $(live_pid))"
  fi

  if [[ -z "$(psql_cmd -d postgres -tAc "SELECT 1 FROM pg_database WHERE datname = '$db_name'")" ]]; then
    psql_cmd -d postgres -c "CREATE DATABASE $db_name"
  fi
  migrate
  url
}

# Applies every migration file not yet recorded, in name order, each in one
# transaction together with its record.
migrate() {
  psql_cmd -d "$db_name" -c "CREATE TABLE IF NOT EXISTS schema_migrations (
      version TEXT PRIMARY KEY, applied_at TIMESTAMPTZ NOT NULL DEFAULT NOW())"
  local f version
  local files=()
  while IFS= read -r f; do
    [[ -f "$f" ]] && files+=("$f")
  done < <(printf '%s\n' "$repo"/migrations/postgres/*.sql | LC_ALL=C sort)
  for f in "${files[@]}"; do
    version="$(basename "$f" .sql)"
    if [[ -n "$(psql_cmd -d "$db_name" -tA -v v="$version" <<<"SELECT 1 FROM schema_migrations WHERE version = :'v';")" ]]; then
      continue
    fi
    say "applying $version"
    { cat "$f"; printf '\nINSERT INTO schema_migrations (version) VALUES (:'"'"'v'"'"');\n'; } |
      psql_cmd -d "$db_name" -1 -v v="$version" >/dev/null
  done
}

stop() {
  bin="$(find_bin)"
  local pid
  pid="$(live_pid)"
  if [[ -z "$pid" ]]; then
    [[ -f "$data/postmaster.pid" ]] && remove_stale_locks
    say "not running"
    return 0
  fi
  say "stopping pid $pid"
  as_owner "$bin/pg_ctl" -D "$data" -m fast -w -t 60 stop >/dev/null
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) [[ -n "$(live_pid)" ]] ;;
  url) url ;;
  *)
    echo "usage: $0 start|stop|status|url" >&2
    exit 2
    ;;
esac
