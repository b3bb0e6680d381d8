#!/usr/bin/env bash
# Installs what is needed, builds the gateway and starts it with a local
# stack: a throwaway PostgreSQL and ClickHouse on loopback with their schemas
# applied, the reference PII service (build/bin/ostrane-pii) on
# 127.0.0.1:50051, and the service in the "development" environment on port
# 8090 (OSTRANE_SERVER_PORT) with pseudonymisation on for every tenant (a
# global "pii_enabled" flag, stored unless one exists). Ctrl-C stops the
# gateway, the PII service and the databases.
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
pii_pid=""
cleanup() {
  [[ -n $pii_pid ]] && kill -TERM "$pii_pid" 2>/dev/null || true
  ./scripts/pg-local.sh stop >/dev/null 2>&1 || true
  ./scripts/ch-local.sh stop >/dev/null 2>&1 || true
  if ((replicas > 1)); then ./scripts/redis-local.sh stop >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT INT TERM
# The audit log: a throwaway ClickHouse on loopback with the schema applied.
ch_dsn=$(./scripts/ch-local.sh start)
export OSTRANE_CLICKHOUSE_DSN=${OSTRANE_CLICKHOUSE_DSN:-$ch_dsn}

# The reference PII service beside the gateway.
pii_addr=${OSTRANE_PIISVC_LISTEN_ADDR:-127.0.0.1:50051}
OSTRANE_PIISVC_LISTEN_ADDR=$pii_addr ./build/bin/ostrane-pii &
pii_pid=$!
export OSTRANE_PII_ENABLED=${OSTRANE_PII_ENABLED:-true}
export OSTRANE_PII_SERVICE_ADDR=${OSTRANE_PII_SERVICE_ADDR:-$pii_addr}
psql "$db_url" -v ON_ERROR_STOP=1 -qAt -c "INSERT INTO feature_flags (tenant_id, name, is_enabled)
  VALUES (NULL, 'pii_enabled', true) ON CONFLICT (tenant_id, name) DO NOTHING" >/dev/null

export OSTRANE_SERVER_ENV=${OSTRANE_SERVER_ENV:-development}
export OSTRANE_DATABASE_URL=${OSTRANE_DATABASE_URL:-$db_url}
if ((replicas == 1)); then
  echo "gateway: http://127.0.0.1:${OSTRANE_SERVER_PORT:-8090}  database: $(./scripts/pg-local.sh url)  PII service: $pii_addr" >&2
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
