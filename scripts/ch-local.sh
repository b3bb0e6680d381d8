#!/usr/bin/env bash
# A throwaway ClickHouse server for tests and local runs.
#
#   scripts/ch-local.sh start   write the config (if missing), start the server,
#                               create the database "ostrane", apply
#                               migrations/clickhouse/*.sql, print the DSN on stdout
#   scripts/ch-local.sh stop    stop the server this script started
#   scripts/ch-local.sh status  exit 0 when the server is running
#   scripts/ch-local.sh url     print the DSN
#   scripts/ch-local.sh http    print the HTTP interface's URL (tests read rows there)
#
# Environment:
#   OSTRANE_CH_DIR        server directory (default <repo>/.local/ch)
#   OSTRANE_CH_PORT       native-protocol port (default 59000)
#   OSTRANE_CH_HTTP_PORT  HTTP port (default native port + 1)
#   OSTRANE_CH_INTERSERVER_PORT  interserver port (default native port + 2)
#
# The server listens on 127.0.0.1 only. Its users are "default" (no password,
# loopback only) and "ostrane" with the password in $OSTRANE_CH_DIR/password
# (generated once, mode 0600): it holds test data only. Progress goes to
# stderr; stdout carries only the DSN.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ch_dir="$(realpath -m "${OSTRANE_CH_DIR:-$repo/.local/ch}")"
port="${OSTRANE_CH_PORT:-59000}"
http_port="${OSTRANE_CH_HTTP_PORT:-$((port + 1))}"
inter_port="${OSTRANE_CH_INTERSERVER_PORT:-$((port + 2))}"
db_name="ostrane"
conf="$ch_dir/config.xml"
pidfile="$ch_dir/clickhouse.pid"

say() { printf 'ch-local: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

for p in "$port" "$http_port" "$inter_port"; do
  [[ "$p" =~ ^[0-9]+$ ]] || die "ports must be numbers, got '$p'"
done
command -v clickhouse-server >/dev/null || die "clickhouse-server is not installed"

password() { cat "$ch_dir/password"; }

url() {
  printf 'clickhouse://ostrane:%s@127.0.0.1:%s/%s?dial_timeout=5s\n' "$(password)" "$port" "$db_name"
}

write_config() {
  mkdir -p "$ch_dir/data" "$ch_dir/tmp" "$ch_dir/user_files" "$ch_dir/format_schemas" "$ch_dir/log"
  chmod 700 "$ch_dir"
  if [[ ! -s "$ch_dir/password" ]]; then
    (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$ch_dir/password")
  fi
  local sha
  sha="$(printf '%s' "$(password)" | sha256sum | cut -d' ' -f1)"
  cat >"$conf" <<XML
<?xml version="1.0"?>
<yandex>
    <logger>
        <level>warning</level>
        <log>$ch_dir/log/clickhouse-server.log</log>
        <errorlog>$ch_dir/log/clickhouse-server.err.log</errorlog>
        <size>100M</size>
        <count>2</count>
    </logger>
    <listen_host>127.0.0.1</listen_host>
    <tcp_port>$port</tcp_port>
    <http_port>$http_port</http_port>
    <interserver_http_port>$inter_port</interserver_http_port>
    <interserver_http_host>127.0.0.1</interserver_http_host>
    <max_connections>1024</max_connections>
    <keep_alive_timeout>3</keep_alive_timeout>
    <max_concurrent_queries>100</max_concurrent_queries>
    <uncompressed_cache_size>268435456</uncompressed_cache_size>
    <mark_cache_size>268435456</mark_cache_size>
    <path>$ch_dir/data/</path>
    <tmp_path>$ch_dir/tmp/</tmp_path>
    <user_files_path>$ch_dir/user_files/</user_files_path>
    <format_schema_path>$ch_dir/format_schemas/</format_schema_path>
    <users_config>$ch_dir/users.xml</users_config>
    <default_profile>default</default_profile>
    <default_database>default</default_database>
    <timezone>UTC</timezone>
    <mlock_executable>false</mlock_executable>
    <builtin_dictionaries_reload_interval>3600</builtin_dictionaries_reload_interval>
    <max_session_timeout>3600</max_session_timeout>
    <default_session_timeout>60</default_session_timeout>
</yandex>
XML
  (umask 077; cat >"$ch_dir/users.xml" <<XML
<?xml version="1.0"?>
<yandex>
    <profiles>
        <default>
            <max_memory_usage>4000000000</max_memory_usage>
            <use_uncompressed_cache>0</use_uncompressed_cache>
        </default>
    </profiles>
    <users>
        <default>
            <password></password>
            <networks><ip>127.0.0.1</ip></networks>
            <profile>default</profile>
            <quota>default</quota>
        </default>
        <ostrane>
            <password_sha256_hex>$sha</password_sha256_hex>
            <networks><ip>127.0.0.1</ip></networks>
            <profile>default</profile>
            <quota>default</quota>
        </ostrane>
    </users>
    <quotas>
        <default>
            <interval>
                <duration>3600</duration>
                <queries>0</queries>
                <errors>0</errors>
                <result_rows>0</result_rows>
                <read_rows>0</read_rows>
                <execution_time>0</execution_time>
            </interval>
        </default>
    </quotas>
</yandex>
XML
  )
}

# PID of the server of *this* directory, or nothing: a pid file left by a
# crashed run may name a PID that now belongs to another process.
live_pid() {
  [[ -f "$pidfile" ]] || return 0
  local pid
  pid="$(head -n1 "$pidfile" 2>/dev/null || true)"
  [[ "$pid" =~ ^[0-9]+$ && -d "/proc/$pid" ]] || return 0
  if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "--config-file=$conf"; then
    printf '%s\n' "$pid"
  fi
}

client() {
  clickhouse-client --host 127.0.0.1 --port "$port" --user default "$@"
}

start() {
  write_config
  if [[ -z "$(live_pid)" ]]; then
    rm -f "$pidfile"
    say "starting on 127.0.0.1:$port"
    clickhouse-server --config-file="$conf" --pid-file="$pidfile" --daemon \
      >"$ch_dir/log/stdout.log" 2>&1 || die "server did not start (see $ch_dir/log)"
    local i
    for ((i = 0; i < 300; i++)); do
      if client --query "SELECT 1" >/dev/null 2>&1; then
        break
      fi
      sleep 0.1
    done
    client --query "SELECT 1" >/dev/null 2>&1 || {
      tail -n 20 "$ch_dir/log/clickhouse-server.err.log" >&2 || true
      die "server did not answer"
    }
  else
    say "already running (pid $(live_pid))"
  fi
  client --query "CREATE DATABASE IF NOT EXISTS $db_name"
  migrate
  url
}

# The schema files are create-if-absent statements, applied at every start
# (the service applies them too).
migrate() {
  local f
  while IFS= read -r f; do
    [[ -f "$f" ]] || continue
    say "applying $(basename "$f")"
    client --database "$db_name" --multiquery <"$f"
  done < <(printf '%s\n' "$repo"/migrations/clickhouse/*.sql | LC_ALL=C sort)
}

stop() {
  local pid i
  pid="$(live_pid)"
  if [[ -z "$pid" ]]; then
    rm -f "$pidfile"
    say "not running"
    return 0
  fi
  say "stopping pid $pid"
  kill -TERM "$pid"
  for ((i = 0; i < 300; i++)); do
    [[ -d "/proc/$pid" ]] || break
    sleep 0.1
  done
  if [[ -d "/proc/$pid" ]]; then
    say "pid $pid did not stop; killing"
    kill -KILL "$pid" || true
  fi
  rm -f "$pidfile"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) [[ -n "$(live_pid)" ]] ;;
  url) url ;;
  http) printf 'http://127.0.0.1:%s\n' "$http_port" ;;
  *)
    echo "usage: $0 start|stop|status|url|http" >&2
    exit 2
    ;;
esac
