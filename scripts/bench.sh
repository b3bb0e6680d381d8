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
#   BENCH_TARGETS="direct nginx gateway-dev gateway-redis"
#                                     only these targets and steps (default: all of
#                                     direct nginx gateway-dev gateway-oidc
#                                     gateway-routed gateway-audit gateway-redis
#                                     pii audit-insert); the memory and syscall
#                                     stages run when nginx and gateway-dev do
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
n_pii_stream=$([[ $quick == 1 ]] && echo 200 || echo 2000)

# What to run: the targets of the rounds, in this order, and the steps.
all_targets=(direct nginx gateway-dev gateway-oidc gateway-routed gateway-audit gateway-redis)
read -r -a picked <<< "${BENCH_TARGETS:-${all_targets[*]} pii audit-insert}"
wanted() { [[ " ${picked[*]} " == *" $1 "* ]]; }
names=()
for t in "${all_targets[@]}"; do wanted "$t" && names+=("$t"); done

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
# The audit log's ClickHouse gets two cores of its own when there are enough.
ch_cpus=$load_cpus
if (wanted gateway-audit || wanted audit-insert) && ((cores >= want + 8)); then
  load_cpus=$((3 + want))-$((cores - 3)); ch_cpus=$((cores - 2))-$((cores - 1))
fi
# The shared-bucket gateway's Redis gets a core of its own (the highest load
# core) when there are enough: on the mock's cores it starved under load and
# its replies missed the check's time-out.
redis_cpus=$mock_cpus
if wanted gateway-redis && ((cores >= want + 7)); then
  load_hi=${load_cpus#*-}
  redis_cpus=$load_hi; load_cpus=${load_cpus%-*}-$((load_hi - 1))
fi
pin() { local cpus=$1; shift; taskset -c "$cpus" "$@"; }

pids=()
pg_started=0 ch_started=0 redis_started=0 pii_pg_dir=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ -n $pii_pg_dir ]]; then OSTRANE_PG_DIR=$pii_pg_dir ./scripts/pg-local.sh stop >/dev/null 2>&1 || true; fi
  if ((pg_started)); then ./scripts/pg-local.sh stop >/dev/null 2>&1 || true; fi
  if ((ch_started)); then ./scripts/ch-local.sh stop >/dev/null 2>&1 || true; fi
  if ((redis_started)); then ./scripts/redis-local.sh stop >/dev/null 2>&1 || true; fi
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
if wanted nginx; then
  free_port; nginx_port=$got_port
  mkdir -p "$work/nginx"
  sed -e "s#@DIR@#$work/nginx#g" -e "s#@PORT@#$nginx_port#g" -e "s#@MOCK_PORT@#$mock_port#g" \
    -e "s#@WORKERS@#$target_threads#g" bench/nginx.conf.in > "$work/nginx/nginx.conf"
  taskset -c "$target_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
  pids+=($!); nginx_master=$!
fi

dev_tenant=00000000-0000-0000-0000-000000000001
# The policy-routed gateway's database: a throwaway PostgreSQL on loopback
# with the tenant's rules and routing_enabled on. The first rule does not
# match the development identity, the second does and sends the request to
# "ollama" (the same mock), so the gateway's log proves the policy was used.
if wanted gateway-routed; then
  export OSTRANE_PG_DIR=${OSTRANE_PG_DIR:-$root/.local/pg-bench}
  free_port; export OSTRANE_PG_PORT=${OSTRANE_PG_PORT:-$got_port}
  pg_url=$(./scripts/pg-local.sh start 2>"$work/pg.log"); pg_started=1
  bench_psql() { psql "$pg_url" -v ON_ERROR_STOP=1 -qAt -c "$1"; }
  bench_psql "DELETE FROM routing_rules WHERE tenant_id = '$dev_tenant';
    DELETE FROM feature_flags WHERE name = 'routing_enabled';
    INSERT INTO feature_flags (tenant_id, name, is_enabled) VALUES ('$dev_tenant', 'routing_enabled', true);
    INSERT INTO routing_rules (tenant_id, name, conditions, action, priority, is_enabled) VALUES
      ('$dev_tenant', 'bench: rh', '[{\"field\":\"user.department\",\"operator\":\"eq\",\"value\":\"rh\"}]',
       '{\"provider\":\"mistral\"}', 10, true),
      ('$dev_tenant', 'bench: gpt', '[{\"field\":\"request.model\",\"operator\":\"matches\",\"value\":\"gpt-\"},
        {\"field\":\"request.token_estimate\",\"operator\":\"lte\",\"value\":100000}]',
       '{\"provider\":\"ollama\",\"fallback_providers\":[\"openai\"]}', 20, true);"
  db_xacts() { bench_psql "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = current_database()"; }
fi
# The Redis of the shared-bucket gateway, on a core of its own when there
# are enough (else on the mock's: at c=1 the bucket check and the upstream
# call never overlap).
if wanted gateway-redis; then
  free_port; export OSTRANE_REDIS_DIR=$work/redis OSTRANE_REDIS_PORT=$got_port
  redis_url=$(taskset -c "$redis_cpus" ./scripts/redis-local.sh start 2>"$work/redis.out"); redis_started=1
  redis_pid=$(cat "$work/redis/redis.pid")
  # The floor of the check: one round trip from the gateway's cores to this
  # Redis, a PING and the bucket script itself (redis-benchmark, c=1).
  redis_floor() { # metric command...
    local p50
    p50=$(pin "${target_cpus%%-*}" redis-benchmark -p "$OSTRANE_REDIS_PORT" -c 1 -n "$n_lat" -q "${@:2}" 2>/dev/null |
      tr '\r' '\n' | sed -nE 's/.*p50=([0-9.]+) msec.*/\1/p' | tail -1)
    [[ -n $p50 ]] && record redis-server "$1" "$(awk -v v="$p50" 'BEGIN{printf "%.0f", v * 1000}')"
  }
  redis_sha=$(redis-cli -p "$OSTRANE_REDIS_PORT" SCRIPT LOAD "$(python3 -c '
import sys; s = open(sys.argv[1]).read(); print(s.split("R\"lua(")[1].split(")lua\"")[0])' \
    internal/ratelimit/redis_limiter.cc)")
fi
# ClickHouse for the gateway with auditing on and for the writer alone.
if wanted gateway-audit || wanted audit-insert; then
  export OSTRANE_CH_DIR=${OSTRANE_CH_DIR:-$root/.local/ch-bench}
  free_port; export OSTRANE_CH_PORT=$got_port
  free_port; export OSTRANE_CH_HTTP_PORT=$got_port
  free_port; export OSTRANE_CH_INTERSERVER_PORT=$got_port
  ch_dsn=$(taskset -c "$ch_cpus" ./scripts/ch-local.sh start 2>"$work/ch.log"); ch_started=1
  aes_key=$(head -c 32 /dev/urandom | base64)
fi

# mode: dev | oidc | routed | redis | audit (dev with the audit log and prompt
# encryption) | pii-off | pii-on (dev with a database, PII off and on)
start_gateway() {
  local mode=$1 port
  free_port; port=$got_port
  local env=(OSTRANE_SERVER_PORT=$port OSTRANE_SERVER_ENV=development
    OSTRANE_PROVIDERS_OPENAI_BASE_URL=http://127.0.0.1:$mock_port/v1
    OSTRANE_RATE_LIMIT_DEFAULT_TENANT_RPM=1000000000 OSTRANE_RATE_LIMIT_DEFAULT_TENANT_BURST=1000000
    OSTRANE_RATE_LIMIT_DEFAULT_USER_RPM=1000000000 OSTRANE_RATE_LIMIT_DEFAULT_USER_BURST=1000000
    )
  case $mode in
    oidc)
      env+=(OSTRANE_KEYCLOAK_BASE_URL=http://127.0.0.1:$mock_port OSTRANE_KEYCLOAK_REALM=bench
        OSTRANE_KEYCLOAK_CLIENT_ID=ostrane-bench) ;;
    routed)
      # The rule's provider gets the static provider's connection pool size.
      env+=(OSTRANE_DATABASE_URL=$pg_url OSTRANE_PROVIDERS_OLLAMA_BASE_URL=http://127.0.0.1:$mock_port/v1
        OSTRANE_PROVIDERS_OLLAMA_MAX_CONNS=100) ;;
    redis) env+=(OSTRANE_REDIS_URL=$redis_url) ;;
    audit) env+=(OSTRANE_CLICKHOUSE_DSN=$ch_dsn OSTRANE_CRYPTO_AES_KEY_BASE64=$aes_key) ;;
    pii-on | pii-off)
      # Flags cached for one second, so that a flipped flag is seen quickly.
      env+=(OSTRANE_DATABASE_URL=$pii_db OSTRANE_PII_ENABLED=$([[ $mode == pii-on ]] && echo true || echo false)
        OSTRANE_PII_SERVICE_ADDR=127.0.0.1:$pii_port OSTRANE_PII_TIMEOUT_MS=1000 OSTRANE_PII_FAIL_OPEN=false
        OSTRANE_ROUTING_CACHE_TTL_SECONDS=1) ;;
  esac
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
declare -A port_of=([direct]=$mock_port) auth_of=([direct]="") pids_of=([direct]=$mock_pid)
declare -A mode_of=([gateway-dev]=dev [gateway-oidc]=oidc [gateway-routed]=routed [gateway-audit]=audit
  [gateway-redis]=redis)
for t in "${names[@]}"; do
  [[ -n ${mode_of[$t]:-} ]] || continue
  start_gateway "${mode_of[$t]}"
  port_of[$t]=$gw_port; pids_of[$t]=$gw_pid
  auth_of[$t]=$([[ $t == gateway-oidc ]] && echo "$token" || echo dev)
done
sleep 0.5
for t in "${names[@]}"; do
  [[ -n ${mode_of[$t]:-} ]] && record "$t" rss_idle_kib "$(rss_kib "${pids_of[$t]}")"
done
if wanted nginx; then
  port_of[nginx]=$nginx_port; auth_of[nginx]=""
  pids_of[nginx]=$(pgrep -P "$nginx_master" | tr '\n' ' ')
fi
dev_pid=${pids_of[gateway-dev]:-}; dev_port=${port_of[gateway-dev]:-}
record meta cpus "\"mock $mock_cpus, target $target_cpus ($target_threads threads/workers), load $load_cpus$(
  [[ $ch_cpus != "$load_cpus" ]] && echo ", ClickHouse $ch_cpus")\""
if wanted gateway-routed; then routed_xacts_before=$(db_xacts); fi

# Every measurement in rounds interleaved across the targets, so that a noisy
# moment of the machine does not land on one target only; the report takes
# medians. Streams are written event by event (terminator on its own).
for ((r = 1; r <= rounds; r++)); do
  for t in "${names[@]}"; do
    echo "== round $r: $t" >&2
    run_latency "$t" "${port_of[$t]}" "${auth_of[$t]}"
    # shellcheck disable=SC2086
    run_cpu "$t" "${port_of[$t]}" "${auth_of[$t]}" ${pids_of[$t]}
    if [[ $t == gateway-redis ]]; then
      # The same requests counted with the Redis server's CPU.
      run_cpu gateway-redis-with-server "${port_of[$t]}" dev "${pids_of[$t]}" "$redis_pid"
    fi
    for c in 16 64; do
      for body in plain stream; do
        # shellcheck disable=SC2086
        run_wrk "$t" "${port_of[$t]}" "$c" "$body" "${auth_of[$t]}" ${pids_of[$t]}
      done
    done
  done
done
if wanted gateway-redis; then
  redis_floor ping_p50 PING || true
  redis_floor script_p50 EVALSHA "$redis_sha" 2 bench:floor:t bench:floor:u 60 1000000000 60 1000000000 || true
  record gateway-redis redis_fallbacks "$(curl -fsS "http://127.0.0.1:${port_of[gateway-redis]}/metrics" |
    awk '/^ostrane_ratelimit_redis_fallback_total/ {s += $2} END {print s + 0}')"
fi
# Database transactions while the routed gateway served its rounds (the
# steady state costs none per request: rules and the flag come from memory,
# refreshed once per time-to-live; the query here is one), and proof that its
# answers came through the policy.
if wanted gateway-routed; then
  record gateway-routed db_xacts_during_rounds "$(( $(db_xacts) - routed_xacts_before - 1 ))"
  record gateway-routed probe_requests_during_rounds "$(( rounds * (2 * n_lat + n_gap + 2 * n_cpu) * 11 / 10 ))"
  record gateway-routed policy_routed_dispatches \
    "$(grep -c '"routing request".*"provider":"ollama"' "$work/gateway-routed.log" || true)"
fi

# Memory of the gateway: 10,000 idle keep-alive connections, then 10,000
# streams open at once on a slow upstream (events 1 s apart; fewer streams
# when the descriptor limit cannot hold them, the report scales to 10,000).
sample_rss() { # pid file: highest VmRSS until killed
  local max=0 v
  while v=$(rss_kib "$1" 2>/dev/null); do ((v > max)) && max=$v; echo "$max" > "$2"; sleep 0.2; done
}
if wanted nginx && wanted gateway-dev; then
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
fi
for t in "${names[@]}"; do
  [[ -n ${mode_of[$t]:-} ]] || continue
  gw_pid=${pids_of[$t]}; stop_gateway
done

# What the audit log kept up with: rows written, entries dropped, failed batches.
if wanted gateway-audit; then
  audit_log=$work/gateway-audit.log
  record gateway-audit audit_dropped "$(grep -c 'audit log channel full' "$audit_log" || true)"
  record gateway-audit audit_failed_batches "$(grep -c 'audit log batch insert failed' "$audit_log" || true)"
  record gateway-audit audit_rows "$(clickhouse-client --port "$OSTRANE_CH_PORT" --database ostrane -q 'SELECT count() FROM audit_logs')"
fi

# Sustained insert rate of the writer alone, at the service's batch size and
# larger ones.
if wanted audit-insert; then
  echo "== audit insert rate" >&2
  clickhouse-client --port "$OSTRANE_CH_PORT" -q "CREATE DATABASE IF NOT EXISTS bench_insert"
  ins_dsn=$(printf '%s' "$ch_dsn" | sed 's#/ostrane?#/bench_insert?#')
  ins_secs=$([[ $quick == 1 ]] && echo 2 || echo 5)
  pin "$target_cpus" "$bin/bench_audit_insert" "$ins_dsn" "$ins_secs" 100 1000 10000 > "$work/insert.out"
  while read -r _ kvs; do
    batch=""
    for kv in $kvs; do
      [[ ${kv%%=*} == batch ]] && batch=${kv#*=} && continue
      record audit-writer "batch${batch}_${kv%%=*}" "${kv#*=}"
    done
  done < <(grep '^RESULT' "$work/insert.out")
  clickhouse-client --port "$OSTRANE_CH_PORT" -q "DROP DATABASE IF EXISTS bench_insert"
fi

# PII step: the ~1 KB prompt of pii.json (a name, an e-mail, an IBAN, a phone
# number) through two gateways with a database: PII off, and the reference
# PII service on loopback with a global "pii_enabled" flag. The difference is
# what pseudonymisation adds (two flag lookups, the gRPC round trip, the
# restoration scan). The PII service shares the mock's CPUs, as a peer.
if wanted pii; then
  echo "== PII step" >&2
  chmod 755 "$work"
  pii_pg_dir=$work/pg
  free_port
  pii_db=$(OSTRANE_PG_DIR=$pii_pg_dir OSTRANE_PG_PORT=$got_port ./scripts/pg-local.sh start 2>"$work/pii-pg.log")
  pii_flag() { # name on|off
    psql "$pii_db" -v ON_ERROR_STOP=1 -qAt -c "INSERT INTO feature_flags (tenant_id, name, is_enabled)
      VALUES (NULL, '$1', $([[ $2 == on ]] && echo true || echo false))
      ON CONFLICT (tenant_id, name) DO UPDATE SET is_enabled = EXCLUDED.is_enabled" >/dev/null
  }
  pii_flag pii_enabled on
  free_port; pii_port=$got_port
  OSTRANE_PIISVC_LISTEN_ADDR=127.0.0.1:$pii_port taskset -c "$mock_cpus" "$bin/ostrane-pii" >"$work/pii.log" 2>&1 &
  pids+=($!)
  start_gateway pii-off; nopii_port=$gw_port; nopii_pid=$gw_pid
  start_gateway pii-on; pii_gw_port=$gw_port; pii_gw_pid=$gw_pid
  for ((r = 1; r <= rounds; r++)); do
    for t in gateway-pii-off gateway-pii-on; do
      port=$([[ $t == gateway-pii-on ]] && echo "$pii_gw_port" || echo "$nopii_port")
      for kv in $(pin "$load_cpus" "$bin/bench_probe" latency 127.0.0.1 "$port" /v1/chat/completions "$work/pii.json" "$n_lat" dev); do
        record "$t" "pii_${kv%%=*}" "${kv#*=}"
      done
    done
  done
  # Streamed: the mock sends 200 events, each in its own write, in which the
  # request's first two pseudonyms come back cut across events; restoration
  # ("pii_restore_stream", flipped globally, the flag cache living one
  # second) against none. Each setting first shows that it is in force: the
  # original values counted in one answer.
  for ((r = 1; r <= rounds; r++)); do
    for restore in off on; do
      pii_flag pii_restore_stream "$restore"
      sleep 1.2
      curl -sS -N -H 'Authorization: Bearer dev' -H 'Content-Type: application/json' \
        --data-binary "@$work/pii_stream.json" "http://127.0.0.1:$pii_gw_port/v1/chat/completions" \
        > "$out/pii-stream-restore-$restore.txt" || true
      record gateway-pii-on "pii_stream_restore_${restore}_values_restored" \
        "$(grep -o -e 'Marie Dupont' -e 'marie.dupont@exemple.fr' "$out/pii-stream-restore-$restore.txt" | wc -l)"
      for kv in $(pin "$load_cpus" "$bin/bench_probe" latency 127.0.0.1 "$pii_gw_port" /v1/chat/completions \
        "$work/pii_stream.json" "$n_pii_stream" dev); do
        record gateway-pii-on "pii_stream_restore_${restore}_${kv%%=*}" "${kv#*=}"
      done
    done
  done
  gw_pid=$nopii_pid; stop_gateway
  gw_pid=$pii_gw_pid; stop_gateway
  OSTRANE_PG_DIR=$pii_pg_dir ./scripts/pg-local.sh stop >/dev/null 2>&1 || true
  pii_pg_dir=""
fi

# The gateways' own last words, for a run that went wrong.
for f in "$work"/gateway-*.log; do
  [[ -f $f ]] || continue
  grep -v '"level":"info"' "$f" | tail -n 50 > "$out/$(basename "$f")" || true
done

python3 bench/report.py "$csv" "$(nproc)" "$(lscpu | awk -F: '/Model name/ {gsub(/^ +/,"",$2); print $2; exit}')" | tee "$out/latest.md"

if wanted pii; then
  echo "== PII detection corpus" >&2
  "$bin/bench_pii_corpus" cmd/pii-service/testdata/corpus_fr.txt | tee -a "$out/latest.md"
fi

echo "== micro-benchmarks" >&2
for b in "$bin"/*_bench; do
  [[ -x $b ]] || continue
  "$b" --benchmark_min_time=0.2 2>/dev/null | tee -a "$out/latest.md"
done
