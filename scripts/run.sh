#!/usr/bin/env bash
# Installs what is needed, builds the gateway and starts it with a local
# stack: a throwaway PostgreSQL and ClickHouse on loopback with their schemas
# applied, and the service in the "development" environment on port 8090
# (OSTRANE_SERVER_PORT). Ctrl-C stops the gateway and the databases.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
./scripts/build.sh release

db_url=$(./scripts/pg-local.sh start)
cleanup() {
  ./scripts/pg-local.sh stop >/dev/null 2>&1 || true
  ./scripts/ch-local.sh stop >/dev/null 2>&1 || true
}
trap cleanup EXIT INT TERM
# The audit log: a throwaway ClickHouse on loopback with the schema applied.
ch_dsn=$(./scripts/ch-local.sh start)
export OSTRANE_CLICKHOUSE_DSN=${OSTRANE_CLICKHOUSE_DSN:-$ch_dsn}

export OSTRANE_SERVER_ENV=${OSTRANE_SERVER_ENV:-development}
export OSTRANE_DATABASE_URL=${OSTRANE_DATABASE_URL:-$db_url}
echo "gateway: http://127.0.0.1:${OSTRANE_SERVER_PORT:-8090}  database: $(./scripts/pg-local.sh url)" >&2
./build/bin/ostrane-proxy &
proxy_pid=$!
trap 'kill -TERM $proxy_pid 2>/dev/null || true' INT TERM
wait $proxy_pid || true
