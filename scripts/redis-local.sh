#!/usr/bin/env bash
# A throwaway Redis for tests and local runs: loopback only, no persistence.
#
#   scripts/redis-local.sh start   start the server (if not running), print its URL on stdout
#   scripts/redis-local.sh stop    stop the server this script started
#   scripts/redis-local.sh status  exit 0 when it is running
#   scripts/redis-local.sh url     print the URL
#
# Environment:
#   OSTRANE_REDIS_DIR    working directory (default <repo>/.local/redis)
#   OSTRANE_REDIS_PORT   loopback TCP port (default 56379)
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$(realpath -m "${OSTRANE_REDIS_DIR:-$repo/.local/redis}")"
port="${OSTRANE_REDIS_PORT:-56379}"
pidfile="$dir/redis.pid"

say() { printf 'redis-local: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

[[ "$port" =~ ^[0-9]+$ ]] || die "OSTRANE_REDIS_PORT must be a number, got '$port'"

url() { printf 'redis://127.0.0.1:%s/0\n' "$port"; }

# PID of the server of *this* directory, or nothing: a stale pid file may
# name a PID that now belongs to another process, so only a redis-server
# whose working directory is ours counts.
live_pid() {
  [[ -f "$pidfile" ]] || return 0
  local pid
  pid="$(cat "$pidfile" 2>/dev/null || true)"
  [[ "$pid" =~ ^[0-9]+$ && -d "/proc/$pid" ]] || return 0
  # Debian's redis-server is a link to redis-check-rdb.
  local exe
  exe="$(basename "$(readlink "/proc/$pid/exe" 2>/dev/null)")"
  if [[ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" == "$dir" &&
        ( "$exe" == redis-server* || "$exe" == redis-check-rdb ) ]]; then
    printf '%s\n' "$pid"
  fi
}

answers() { redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null | grep -q PONG; }

start() {
  command -v redis-server >/dev/null || die "redis-server not installed (scripts/install-deps.sh)"
  mkdir -p "$dir"
  if [[ -n "$(live_pid)" ]]; then
    say "already running (pid $(live_pid))"
  else
    say "starting on 127.0.0.1:$port"
    redis-server --bind 127.0.0.1 --port "$port" --protected-mode yes \
      --save '' --appendonly no --dir "$dir" --daemonize yes \
      --pidfile "$pidfile" --logfile "$dir/redis.log" >/dev/null
    for _ in $(seq 1 200); do
      answers && break
      sleep 0.05
    done
    answers || { tail -n 20 "$dir/redis.log" >&2 || true; die "server did not start"; }
  fi
  url
}

stop() {
  local pid
  pid="$(live_pid)"
  if [[ -z "$pid" ]]; then
    say "not running"
    return 0
  fi
  say "stopping pid $pid"
  kill -TERM "$pid"
  for _ in $(seq 1 100); do
    [[ -d "/proc/$pid" ]] || break
    sleep 0.05
  done
  rm -f "$pidfile"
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
