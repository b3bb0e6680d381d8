#!/usr/bin/env bash
# Installs what is needed, builds the gateway and starts it with a local
# stack: a throwaway PostgreSQL and ClickHouse on loopback with their schemas
# applied, and the service in the "development" environment on port 8090
# (OSTRANE_SERVER_PORT). Ctrl-C stops the gateway and the databases.
#
#   scripts/run.sh --replicas N   N gateways on consecutive ports from 8090,
#                                 sharing the stack and a local Redis (the
#                                 shared rate-limit buckets; scripts/redis-local.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

replicas=1
while (($#)); do
  case "$1" in
    --replicas) replicas=${2:-}; shift 2 || { echo "--replicas needs a number" >&2; exit 2; } ;;
    --replicas=*) replicas=${1#--replicas=}; shift ;;
    *) echo "usage: $0 [--replicas N]" >&2; exit 2 ;;
  esac
done
[[ "$replicas" =~ ^[1-9][0-9]*$ ]] || { echo "--replicas must be a positive number, got '$replicas'" >&2; exit 2; }

./scripts/install-deps.sh
./scripts/build.sh release

db_url=$(./scripts/pg-local.sh start)
cleanup() {
  ./scripts/pg-local.sh stop >/dev/null 2>&1 || true
  ./scripts/ch-local.sh stop >/dev/null 2>&1 || true
  if ((replicas > 1)); then ./scripts/redis-local.sh stop >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT INT TERM
# The audit log: a throwaway ClickHouse on loopback with the schema applied.
ch_dsn=$(./scripts/ch-local.sh start)
export OSTRANE_CLICKHOUSE_DSN=${OSTRANE_CLICKHOUSE_DSN:-$ch_dsn}

export OSTRANE_SERVER_ENV=${OSTRANE_SERVER_ENV:-development}
export OSTRANE_DATABASE_URL=${OSTRANE_DATABASE_URL:-$db_url}
if ((replicas == 1)); then
  echo "gateway: http://127.0.0.1:${OSTRANE_SERVER_PORT:-8090}  database: $(./scripts/pg-local.sh url)" >&2
  ./build/bin/ostrane-proxy &
  proxy_pid=$!
  trap 'kill -TERM $proxy_pid 2>/dev/null || true' INT TERM
  wait $proxy_pid || true
  exit 0
fi

# Several replicas: one Redis holds the buckets they all spend from; rate
# limit and policy changes travel through the shared database.
redis_url=$(./scripts/redis-local.sh start)
export OSTRANE_REDIS_URL=${OSTRANE_REDIS_URL:-$redis_url}
base_port=${OSTRANE_SERVER_PORT:-8090}
proxy_pids=()
for ((i = 0; i < replicas; i++)); do
  port=$((base_port + i))
  echo "gateway $((i + 1)): http://127.0.0.1:$port" >&2
  OSTRANE_SERVER_PORT=$port ./build/bin/ostrane-proxy &
  proxy_pids+=($!)
done
echo "database: $(./scripts/pg-local.sh url)  redis: $(./scripts/redis-local.sh url)" >&2
trap 'kill -TERM "${proxy_pids[@]}" 2>/dev/null || true' INT TERM
wait "${proxy_pids[@]}" || true
