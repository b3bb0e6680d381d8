#!/usr/bin/env bash
# Installs what is needed, builds the sanitizer tree and runs every test:
# unit tests (CTest) and the integration tests that start the real binary
# against a throwaway PostgreSQL and local mock peers. Services it starts
# are stopped on exit, whatever happened.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

./scripts/install-deps.sh
(cd tests/integration && npm ci --no-audit --no-fund --loglevel=error)
./scripts/build.sh asan

export OSTRANE_PG_DIR=${OSTRANE_PG_DIR:-$root/.local/pg-test}
export OSTRANE_PG_PORT=${OSTRANE_PG_PORT:-55433}
cleanup() { ./scripts/pg-local.sh stop >/dev/null 2>&1 || true; }
trap cleanup EXIT
export OSTRANE_TEST_DATABASE_URL=$(./scripts/pg-local.sh start)
export OSTRANE_PROXY_BIN=$root/build-asan/bin/ostrane-proxy
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
echo "== formatting"
./scripts/check-format.sh || status=1

echo "== unit tests"
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" || status=1

echo "== integration tests"
node --test --test-concurrency=1 tests/integration/ || status=1
exit $status
