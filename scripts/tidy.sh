#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the sources of the sanitizer tree's
# compilation database; fails on any finding.
#   scripts/tidy.sh [path regex]      default: every source of the repository
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -f build-asan/compile_commands.json ]] || ./scripts/build.sh asan
run-clang-tidy -p build-asan -j "${OSTRANE_BUILD_JOBS:-3}" -quiet "${1:-platform/|internal/|cmd/}"
