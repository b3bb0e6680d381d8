#!/usr/bin/env bash
# Configures and builds one flavour of the tree with CMake + Ninja.
#   scripts/build.sh release   -> build/       (optimised; build/bin/ostrane-proxy)
#   scripts/build.sh asan      -> build-asan/  (ASan + UBSan, with unit tests)
#   scripts/build.sh bench     -> build-bench/ (optimised, with micro-benchmarks)
#   scripts/build.sh fuzz      -> build-fuzz/  (clang, libFuzzer + ASan + UBSan; the fuzz
#                                 targets in build-fuzz/fuzz/, see scripts/fuzz.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-release}
shift || true
case "$flavour" in
  release) dir=build; args=(-DCMAKE_BUILD_TYPE=Release -DOSTRANE_TESTS=OFF) ;;
  asan) dir=build-asan; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRANE_SANITIZE=ON -DOSTRANE_TESTS=ON) ;;
  bench) dir=build-bench; args=(-DCMAKE_BUILD_TYPE=Release -DOSTRANE_TESTS=OFF -DOSTRANE_BENCH=ON) ;;
  fuzz) dir=build-fuzz; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang
    -DCMAKE_CXX_COMPILER=clang++ -DOSTRANE_FUZZ=ON -DOSTRANE_TESTS=OFF) ;;
  *) echo "usage: $0 release|asan|bench|fuzz [ninja targets...]" >&2; exit 2 ;;
esac

export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths relative to the checkout, so that every clone of the repository on this
# machine (CI's included) shares one cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
if [[ ! -f $dir/build.ninja ]]; then
  cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
fi
# Leave memory headroom: Beast translation units take over 1 GB each.
jobs=${OSTRANE_BUILD_JOBS:-$(nproc)}
# The fuzz flavour builds only its targets unless told otherwise.
if [[ $flavour == fuzz && $# -eq 0 ]]; then
  set -- ostrane_fuzz_targets
fi
ninja -C "$dir" -j "$jobs" "$@"
