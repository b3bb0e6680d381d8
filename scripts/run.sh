#!/usr/bin/env bash
# Installs what is needed, builds the gateway and starts it with a local
# stack: a throwaway PostgreSQL on loopback with the schema applied, and the
# service in the "development" environment on port 8090 (OSTRANE_SERVER_PORT).
# Ctrl-C stops the gateway and the database.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
./scripts/build.sh release

db_url=$(./scripts/pg-local.sh start)
cleanup() { ./scripts/pg-local.sh stop >/dev/null 2>&1 || true; }
trap cleanup EXIT INT TERM

export OSTRANE_SERVER_ENV=${OSTRANE_SERVER_ENV:-development}
export OSTRANE_DATABASE_URL=${OSTRANE_DATABASE_URL:-$db_url}
echo "gateway: http://127.0.0.1:${OSTRANE_SERVER_PORT:-8090}  database: $(./scripts/pg-local.sh url)" >&2
./build/bin/ostrane-proxy &
proxy_pid=$!
trap 'kill -TERM $proxy_pid 2>/dev/null || true' INT TERM
wait $proxy_pid || true
