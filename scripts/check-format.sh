#!/usr/bin/env bash
# Fails when a C++ source of the repository differs from what clang-format
# (.clang-format) makes of it; lists the files. `scripts/check-format.sh fix`
# rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cc' '*.h')
if [[ ${1:-} == fix ]]; then
  clang-format -i "${files[@]}"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if ((${#bad[@]})); then
  printf 'not formatted (scripts/check-format.sh fix):\n' >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
