#!/usr/bin/env bash
# Installs every Debian package the gateway, its tests and its benchmark need.
# Idempotent: packages already present are skipped by apt-get.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache mold pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libyaml-cpp-dev libpq-dev postgresql postgresql-client
  libre2-dev prometheus-cpp-dev zlib1g-dev libmimalloc-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libgtest-dev libgmock-dev libbenchmark-dev
  curl ca-certificates openssl procps
  chromium fonts-dejavu-core
  clickhouse-server clickhouse-client python3-clickhouse-driver
  clang clang-format clang-tidy libfuzzer-14-dev
  redis-server redis-tools
  libnghttp2-dev
)
# PDF reports: libharu, the Unicode font for signs outside Windows-1252, and
# the document checks of the tests.
packages+=(libhpdf-dev fonts-dejavu-core poppler-utils qpdf)
# Node.js is only a test client (OpenAI SDK, OpenID provider); use the one on PATH when present.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
if [[ "${OSTRANE_BENCH_DEPS:-0}" == 1 ]]; then
  packages+=(nginx-light wrk strace)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -q
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
fi
