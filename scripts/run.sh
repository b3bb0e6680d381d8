#!/usr/bin/env bash
# Installs what is needed, builds the gateway and starts it with a local
# stack: a throwaway PostgreSQL and ClickHouse on loopback with their schemas
# applied, the reference PII service (build/bin/ostrane-pii) on
# 127.0.0.1:50051, and the service in the "development" environment on port
# 8090 (OSTRANE_SERVER_PORT) with pseudonymisation on for every tenant (a
# global "pii_enabled" flag, stored unless one exists). Ctrl-C stops the
# gateway, the PII service and the databases.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
./scripts/build.sh release

db_url=$(./scripts/pg-local.sh start)
pii_pid=""
cleanup() {
  [[ -n $pii_pid ]] && kill -TERM "$pii_pid" 2>/dev/null || true
  ./scripts/pg-local.sh stop >/dev/null 2>&1 || true
  ./scripts/ch-local.sh stop >/dev/null 2>&1 || true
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
echo "gateway: http://127.0.0.1:${OSTRANE_SERVER_PORT:-8090}  database: $(./scripts/pg-local.sh url)  PII service: $pii_addr" >&2
./build/bin/ostrane-proxy &
proxy_pid=$!
trap 'kill -TERM $proxy_pid 2>/dev/null || true' INT TERM
wait $proxy_pid || true
