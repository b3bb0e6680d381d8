#!/usr/bin/env bash
# Benchmarks the gateway against a direct call to the mock upstream and a
# plain nginx reverse proxy, all on loopback, nginx and the gateway on the
# same CPUs, and prints one markdown table (also written as CSV to
# bench/results/). Then runs the micro-benchmarks.
#
#   scripts/bench.sh                  full run
#   BENCH_QUICK=1 scripts/bench.sh    shorter runs (smoke test)
#   BENCH_TARGET_CPUS=4               CPUs given to nginx and to the gateway
#   BENCH_ROUNDS=3                    interleaved rounds (medians reported)
#   BENCH_SYSCALLS=0                  skip the strace syscall count
#   BENCH_PORTS=56600-56699           take the listeners' ports from this range
#   BENCH_GATEWAY_BIN=path            another gateway binary (e.g. an older build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

OSTRANE_BENCH_DEPS=1 ./scripts/install-deps.sh >/dev/null
./scripts/build.sh bench

bin=$root/build-bench/bin
out=$root/bench/results
work=$(mktemp -d /tmp/ostrane-bench.XXXXXX)
mkdir -p "$out"
bash bench/bodies.sh "$work"
# 10,000 streams through the gateway take twice as many descriptors.
ulimit -Hn 65536 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"

quick=${BENCH_QUICK:-0}
n_lat=$([[ $quick == 1 ]] && echo 500 || echo 5000)
n_gap=$([[ $quick == 1 ]] && echo 50 || echo 200)
dur=$([[ $quick == 1 ]] && echo 3s || echo 6s)
n_cpu=$([[ $quick == 1 ]] && echo 2000 || echo 20000)
# Each stream through the gateway takes two descriptors in one process.
lim=$(ulimit -Hn)
n_streams=${BENCH_STREAMS:-$((lim >= 20500 ? 10000 : (lim - 500) / 2))}
rounds=${BENCH_ROUNDS:-$([[ $quick == 1 ]] && echo 1 || echo 3)}

# CPU sets: mock, target (nginx or gateway, the same CPUs for both) and load
# generator on disjoint cores when possible.
cores=$(nproc)
want=${BENCH_TARGET_CPUS:-4}
if ((cores >= want + 6)); then
  mock_cpus=0-2; mock_threads=3
  target_cpus=3-$((2 + want)); target_threads=$want
  load_cpus=$((3 + want))-$((cores - 1)); wrk_threads=4
elif ((cores >= 4)); then
  mock_cpus=0; mock_threads=1; target_cpus=1; target_threads=1; load_cpus=2-$((cores - 1)); wrk_threads=1
else
  mock_cpus=0-$((cores - 1)); mock_threads=1; target_cpus=$mock_cpus; load_cpus=$mock_cpus
  target_threads=1; wrk_threads=1
fi
pin() { local cpus=$1; shift; taskset -c "$cpus" "$@"; }

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A port nobody holds: from BENCH_PORTS (a range such as 56600-56699, skipping
# ports already taken in this run) or, without it, one the kernel picks.
taken=" "
free_port() { # sets got_port
  local p
  p=$(python3 - "${BENCH_PORTS:-}" "$taken" <<'PY'
import socket, sys
lo_hi, taken = sys.argv[1], set(sys.argv[2].split())
cands = range(int(lo_hi.split("-")[0]), int(lo_hi.split("-")[1]) + 1) if lo_hi else [0]
for p in cands:
    if str(p) in taken:
        continue
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
        print(s.getsockname()[1])
        break
    except OSError:
        pass
    finally:
        s.close()
PY
)
  [[ -n $p ]] || { echo "no free port" >&2; return 1; }
  taken+="$p "
  got_port=$p
}
wait_http() {
  for _ in $(seq 1 200); do
    curl -fsS -o /dev/null "http://127.0.0.1:$1/healthz" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 did not come up" >&2; return 1
}
cpu_ticks() { # utime+stime of a pid and its threads
  awk '{print $14 + $15}' "/proc/$1/stat"
}
cpu_of() { # sum over pids
  local t=0; for p in "$@"; do t=$((t + $(cpu_ticks "$p"))); done; echo $t
}
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
clk=$(getconf CLK_TCK)

free_port; mock_port=$got_port
MOCK_THREADS=$mock_threads taskset -c "$mock_cpus" "$bin/bench_mock_upstream" "$mock_port" --token-file "$work/token" 2>"$work/mock.log" &
pids+=($!); mock_pid=$!
wait_http "$mock_port"
token=$(cat "$work/token")
# How the mock writes streams: burst (one write), events (one write per event
# and the terminator on its own), optionally spaced.
mock_mode() { curl -fsS -o /dev/null "http://127.0.0.1:$mock_port/bench/mode?$1"; }
mock_conns() { curl -fsS "http://127.0.0.1:$mock_port/bench/stats" | python3 -c 'import json,sys; print(json.load(sys.stdin)["connections"])'; }

# nginx baseline.
free_port; nginx_port=$got_port
mkdir -p "$work/nginx"
sed -e "s#@DIR@#$work/nginx#g" -e "s#@PORT@#$nginx_port#g" -e "s#@MOCK_PORT@#$mock_port#g" \
  -e "s#@WORKERS@#$target_threads#g" bench/nginx.conf.in > "$work/nginx/nginx.conf"
taskset -c "$target_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
pids+=($!); nginx_master=$!

start_gateway() { # mode: dev | oidc
  local mode=$1 port
  free_port; port=$got_port
  local env=(OSTRANE_SERVER_PORT=$port OSTRANE_SERVER_ENV=development
    OSTRANE_PROVIDERS_OPENAI_BASE_URL=http://127.0.0.1:$mock_port/v1
    OSTRANE_RATE_LIMIT_DEFAULT_TENANT_RPM=1000000000 OSTRANE_RATE_LIMIT_DEFAULT_TENANT_BURST=1000000
    OSTRANE_RATE_LIMIT_DEFAULT_USER_RPM=1000000000 OSTRANE_RATE_LIMIT_DEFAULT_USER_BURST=1000000
    )
  if [[ $mode == oidc ]]; then
    env+=(OSTRANE_KEYCLOAK_BASE_URL=http://127.0.0.1:$mock_port OSTRANE_KEYCLOAK_REALM=bench
      OSTRANE_KEYCLOAK_CLIENT_ID=ostrane-bench)
  fi
  (cd "$work" && exec env "${env[@]}" taskset -c "$target_cpus" "${BENCH_GATEWAY_BIN:-$bin/ostrane-proxy}" >"$work/gateway-$mode.log" 2>&1) &
  gw_pid=$!
  pids+=($gw_pid)
  wait_http "$port"
  gw_port=$port
}
stop_gateway() { kill -TERM "$gw_pid" 2>/dev/null || true; while kill -0 "$gw_pid" 2>/dev/null; do sleep 0.05; done; }

csv=$out/latest.csv
echo "target,metric,value" > "$csv"
record() { echo "$1,$2,$3" >> "$csv"; }
per_k() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN{printf "%.2f", (n > 0 ? (a-b)*1000/n : 0)}'; }

run_latency() { # name port auth
  local name=$1 port=$2 auth=${3:-}
  local p s g c0 c1 c2
  c0=$(mock_conns)
  p=$(pin "$load_cpus" "$bin/bench_probe" latency 127.0.0.1 "$port" /v1/chat/completions "$work/plain.json" "$n_lat" "$auth")
  c1=$(mock_conns)
  mock_mode "stream=events"
  s=$(pin "$load_cpus" "$bin/bench_probe" latency 127.0.0.1 "$port" /v1/chat/completions "$work/stream.json" "$n_lat" "$auth")
  c2=$(mock_conns)
  mock_mode "stream=events&gap_us=1000"
  g=$(pin "$load_cpus" "$bin/bench_probe" latency 127.0.0.1 "$port" /v1/chat/completions "$work/stream.json" "$n_gap" "$auth")
  mock_mode "stream=events"
  for kv in $p; do record "$name" "plain_${kv%%=*}" "${kv#*=}"; done
  for kv in $s; do record "$name" "stream_${kv%%=*}" "${kv#*=}"; done
  for kv in $g; do record "$name" "gap_${kv%%=*}" "${kv#*=}"; done
  record "$name" plain_seq_conns_per_k "$(per_k "$c1" "$c0" "$n_lat")"
  record "$name" stream_seq_conns_per_k "$(per_k "$c2" "$c1" "$n_lat")"
}
run_wrk() { # name port conns body auth pid...
  local name=$1 port=$2 c=$3 body=$4 auth=${5:-} line before after c0 c1 reqs
  shift 5
  c0=$(mock_conns)
  before=$(cpu_of "$@")
  line=$(BENCH_BODY=$work/$body.json BENCH_TOKEN=$auth pin "$load_cpus" wrk -t "$wrk_threads" -c "$c" -d "$dur" \
    -s bench/wrk/chat.lua "http://127.0.0.1:$port/v1/chat/completions" | grep '^RESULT')
  after=$(cpu_of "$@")
  c1=$(mock_conns)
  for kv in ${line#RESULT }; do record "$name" "${body}_c${c}_${kv%%=*}" "${kv#*=}"; done
  reqs=$(sed -E 's/.*requests=([0-9]+).*/\1/' <<<"$line")
  record "$name" "${body}_c${c}_cpu_us_per_req" "$(awk -v a="$after" -v b="$before" -v k="$clk" -v n="$reqs" 'BEGIN{printf "%.1f", (n > 0 ? (a-b)*1e6/k/n : 0)}')"
  record "$name" "${body}_c${c}_conns_per_k" "$(per_k "$c1" "$c0" "$reqs")"
}
run_cpu() { # name port auth pid...
  local name=$1 port=$2 auth=$3; shift 3
  local before after
  for body in plain stream; do
    before=$(cpu_of "$@")
    pin "$load_cpus" "$bin/bench_probe" latency 127.0.0.1 "$port" /v1/chat/completions "$work/$body.json" "$n_cpu" "$auth" >/dev/null
    after=$(cpu_of "$@")
    record "$name" "${body}_cpu_us_per_req" "$(awk -v a="$after" -v b="$before" -v c="$clk" -v n="$n_cpu" 'BEGIN{printf "%.1f", (a-b)*1e6/c/(n*1.1)}')"
  done
}

# Targets, their ports, their processes (for CPU) and their credentials.
mock_mode "stream=events"
start_gateway dev; dev_port=$gw_port; dev_pid=$gw_pid
start_gateway oidc; oidc_port=$gw_port; oidc_pid=$gw_pid
sleep 0.5
record gateway-dev rss_idle_kib "$(rss_kib "$dev_pid")"
record gateway-oidc rss_idle_kib "$(rss_kib "$oidc_pid")"
nginx_workers=$(pgrep -P "$nginx_master" | tr '\n' ' ')
names=(direct nginx gateway-dev gateway-oidc)
declare -A port_of=([direct]=$mock_port [nginx]=$nginx_port [gateway-dev]=$dev_port [gateway-oidc]=$oidc_port)
declare -A auth_of=([direct]="" [nginx]="" [gateway-dev]=dev [gateway-oidc]=$token)
declare -A pids_of=([direct]=$mock_pid [nginx]=$nginx_workers [gateway-dev]=$dev_pid [gateway-oidc]=$oidc_pid)
record meta cpus "\"mock $mock_cpus, target $target_cpus ($target_threads threads/workers), load $load_cpus\""

# Every measurement in rounds interleaved across the targets, so that a noisy
# moment of the machine does not land on one target only; the report takes
# medians. Streams are written event by event (terminator on its own).
for ((r = 1; r <= rounds; r++)); do
  for t in "${names[@]}"; do
    echo "== round $r: $t" >&2
    run_latency "$t" "${port_of[$t]}" "${auth_of[$t]}"
    # shellcheck disable=SC2086
    run_cpu "$t" "${port_of[$t]}" "${auth_of[$t]}" ${pids_of[$t]}
    for c in 16 64; do
      for body in plain stream; do
        # shellcheck disable=SC2086
        run_wrk "$t" "${port_of[$t]}" "$c" "$body" "${auth_of[$t]}" ${pids_of[$t]}
      done
    done
  done
done

# Memory of the gateway: 10,000 idle keep-alive connections, then 10,000
# streams open at once on a slow upstream (events 1 s apart; fewer streams
# when the descriptor limit cannot hold them, the report scales to 10,000).
sample_rss() { # pid file: highest VmRSS until killed
  local max=0 v
  while v=$(rss_kib "$1" 2>/dev/null); do ((v > max)) && max=$v; echo "$max" > "$2"; sleep 0.2; done
}
base=$(rss_kib "$dev_pid")
pin "$load_cpus" "$bin/bench_probe" hold 127.0.0.1 "$dev_port" 10000 4 > "$work/hold.out" &
hold_pid=$!
sleep 3
held=$(rss_kib "$dev_pid")
wait "$hold_pid" || true
record gateway-dev rss_10k_idle_added_kib "$((held - base))"
record gateway-dev hold_result "\"$(tr '\n' ' ' < "$work/hold.out")\""
for t in nginx gateway-dev; do
  mock_mode "stream=events&events=3&gap_us=1000000"
  if [[ $t == gateway-dev ]]; then
    base=$(rss_kib "$dev_pid")
    sample_rss "$dev_pid" "$work/rss_peak" &
    sampler=$!
  fi
  pin "$load_cpus" "$bin/bench_probe" streams 127.0.0.1 "${port_of[$t]}" /v1/chat/completions "$work/stream.json" \
    "$n_streams" "${auth_of[$t]}" > "$work/streams-$t.out" || true
  if [[ $t == gateway-dev ]]; then
    kill "$sampler" 2>/dev/null || true; wait "$sampler" 2>/dev/null || true
    record gateway-dev rss_streams_added_kib "$(($(cat "$work/rss_peak") - base))"
  fi
  record "$t" streams_count "$n_streams"
  record "$t" streams_failures "$(sed -nE 's/.*failures=([0-9]+).*/\1/p' "$work/streams-$t.out" | tail -1)"
  record "$t" streams_result "\"$(tr '\n' ' ' < "$work/streams-$t.out")\""
done
mock_mode "stream=events"

# Syscalls per request, counted by strace on the target's processes over a
# sequential run (strace slows the target down; the counts do not change).
if [[ ${BENCH_SYSCALLS:-1} == 1 ]] && command -v strace >/dev/null; then
  n_sys=$([[ $quick == 1 ]] && echo 500 || echo 2000)
  for t in nginx gateway-dev; do
    for body in plain stream; do
      # shellcheck disable=SC2086
      attach=$(for p in ${pids_of[$t]}; do echo -n "-p $p "; done)
      # shellcheck disable=SC2086
      strace -f -c -o "$work/strace-$t-$body" $attach &
      spid=$!
      sleep 0.5
      pin "$load_cpus" "$bin/bench_probe" latency 127.0.0.1 "${port_of[$t]}" /v1/chat/completions "$work/$body.json" \
        "$n_sys" "${auth_of[$t]}" >/dev/null || true
      kill -INT "$spid"; wait "$spid" 2>/dev/null || true
      calls=$(awk '$NF == "total" {print $4}' "$work/strace-$t-$body")
      # The probe warms up on n/10 extra requests.
      record "$t" "${body}_syscalls_per_req" "$(awk -v c="${calls:-0}" -v n="$n_sys" 'BEGIN{printf "%.1f", c/(n*1.1)}')"
      cp "$work/strace-$t-$body" "$out/strace-$t-$body.txt"
    done
  done
fi
gw_pid=$dev_pid; stop_gateway
gw_pid=$oidc_pid; stop_gateway
# The gateways' own last words, for a run that went wrong.
for mode in dev oidc; do grep -v '"level":"info"' "$work/gateway-$mode.log" | tail -n 50 > "$out/gateway-$mode.log" || true; done

python3 bench/report.py "$csv" "$(nproc)" "$(lscpu | awk -F: '/Model name/ {gsub(/^ +/,"",$2); print $2; exit}')" | tee "$out/latest.md"

echo "== micro-benchmarks" >&2
for b in "$bin"/*_bench; do
  [[ -x $b ]] || continue
  "$b" --benchmark_min_time=0.2 2>/dev/null | tee -a "$out/latest.md"
done
