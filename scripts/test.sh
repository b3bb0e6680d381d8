#!/usr/bin/env bash
# Installs what is needed, builds the sanitizer tree and runs every test:
# unit tests (CTest) and the integration tests that start the real binary
# against a throwaway PostgreSQL and ClickHouse and local mock peers. Services
# it starts are stopped on exit, whatever happened.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

./scripts/install-deps.sh
(cd tests/integration && npm ci --no-audit --no-fund --loglevel=error)
./scripts/build.sh asan

export OSTRANE_PG_DIR=${OSTRANE_PG_DIR:-$root/.local/pg-test}
export OSTRANE_PG_PORT=${OSTRANE_PG_PORT:-55433}
export OSTRANE_CH_DIR=${OSTRANE_CH_DIR:-$root/.local/ch-test}
export OSTRANE_CH_PORT=${OSTRANE_CH_PORT:-59010}
cleanup() {
  ./scripts/pg-local.sh stop >/dev/null 2>&1 || true
  ./scripts/ch-local.sh stop >/dev/null 2>&1 || true
}
trap cleanup EXIT
# Databases that do not start fail the run (the tests that need them
# would otherwise be skipped).
OSTRANE_TEST_DATABASE_URL=$(./scripts/pg-local.sh start)
export OSTRANE_TEST_DATABASE_URL
# ClickHouse for the audit log: the native protocol for the service and the
# store tests, the HTTP interface for the integration tests to read rows.
OSTRANE_TEST_CLICKHOUSE_DSN=$(./scripts/ch-local.sh start)
export OSTRANE_TEST_CLICKHOUSE_DSN
OSTRANE_TEST_CLICKHOUSE_HTTP_URL=$(./scripts/ch-local.sh http)
export OSTRANE_TEST_CLICKHOUSE_HTTP_URL
export OSTRANE_PROXY_BIN=$root/build-asan/bin/ostrane-proxy
export OSTRANE_PII_BIN=$root/build-asan/bin/ostrane-pii
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
echo "== unit tests"
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" || status=1

echo "== integration tests"
node --test --test-concurrency=1 tests/integration/ || status=1
exit $status
