#!/usr/bin/env bash
# Benchmarks the gateway against a direct call to the mock upstream and a
# plain nginx reverse proxy, all on loopback, and prints one markdown table
# (also written as CSV to bench/results/). Then runs the micro-benchmarks.
#
#   scripts/bench.sh            full run
#   BENCH_QUICK=1 scripts/bench.sh   shorter runs (smoke test)
#   BENCH_TARGETS="direct gateway-dev gateway-redis" scripts/bench.sh   only these targets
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
ulimit -n "$(ulimit -Hn)"

quick=${BENCH_QUICK:-0}
n_lat=$([[ $quick == 1 ]] && echo 500 || echo 5000)
dur=$([[ $quick == 1 ]] && echo 3s || echo 10s)
n_cpu=$([[ $quick == 1 ]] && echo 2000 || echo 20000)

# CPU sets: mock, target and load generator on disjoint cores when possible.
cores=$(nproc)
if ((cores >= 6)); then
  mock_cpus=0; target_cpus=1-2; load_cpus=3-$((cores - 1)); target_threads=2
elif ((cores >= 4)); then
  mock_cpus=0; target_cpus=1; load_cpus=2-$((cores - 1)); target_threads=1
else
  mock_cpus=0-$((cores - 1)); target_cpus=$mock_cpus; load_cpus=$mock_cpus; target_threads=1
fi
# The audit log's ClickHouse gets two cores of its own when there are enough.
ch_cpus=$load_cpus
if ((cores >= 10)); then
  load_cpus=3-$((cores - 3)); ch_cpus=$((cores - 2))-$((cores - 1))
fi
pin() { local cpus=$1; shift; taskset -c "$cpus" "$@"; }

pids=()
pg_started=0
redis_started=0
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -n ${pii_pg_dir:-} ]] && OSTRANE_PG_DIR=$pii_pg_dir ./scripts/pg-local.sh stop >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  if ((pg_started)); then ./scripts/pg-local.sh stop >/dev/null 2>&1 || true; fi
  ./scripts/ch-local.sh stop >/dev/null 2>&1 || true
  if ((redis_started)); then ./scripts/redis-local.sh stop >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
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

mock_port=$(free_port)
MOCK_THREADS=1 taskset -c "$mock_cpus" "$bin/bench_mock_upstream" "$mock_port" --token-file "$work/token" 2>"$work/mock.log" &
pids+=($!); mock_pid=$!
wait_http "$mock_port"
token=$(cat "$work/token")

# nginx baseline.
nginx_port=$(free_port)
mkdir -p "$work/nginx"
sed -e "s#@DIR@#$work/nginx#g" -e "s#@PORT@#$nginx_port#g" -e "s#@MOCK_PORT@#$mock_port#g" \
  -e "s#@WORKERS@#$target_threads#g" bench/nginx.conf.in > "$work/nginx/nginx.conf"
taskset -c "$target_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
pids+=($!); nginx_master=$!

# The policy-routed gateway's database: a throwaway PostgreSQL on loopback
# with the tenant's rules and routing_enabled on. The first rule does not
# match the development identity, the second does and sends the request to
# "ollama" (the same mock), so the answers prove that the policy was used.
export OSTRANE_PG_DIR=${OSTRANE_PG_DIR:-$root/.local/pg-bench}
export OSTRANE_PG_PORT=${OSTRANE_PG_PORT:-25434}
pg_url=$(./scripts/pg-local.sh start 2>"$work/pg.log"); pg_started=1
dev_tenant=00000000-0000-0000-0000-000000000001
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
# The Redis of the shared-bucket gateway, on the mock's CPU: at c=1 the
# bucket check and the upstream call never overlap.
export OSTRANE_REDIS_DIR=$work/redis OSTRANE_REDIS_PORT=$(free_port)
redis_url=$(taskset -c "$mock_cpus" ./scripts/redis-local.sh start 2>"$work/redis.out"); redis_started=1
redis_pid=$(cat "$work/redis/redis.pid")
db_xacts() { bench_psql "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = current_database()"; }

# ClickHouse for the gateway with auditing on, on its own cores.
export OSTRANE_CH_DIR=${OSTRANE_CH_DIR:-$root/.local/ch-bench}
export OSTRANE_CH_PORT=${OSTRANE_CH_PORT:-59020}
ch_dsn=$(taskset -c "$ch_cpus" ./scripts/ch-local.sh start)
aes_key=$(head -c 32 /dev/urandom | base64)

start_gateway() { # mode: dev | oidc | routed | redis | audit (dev with the audit log and prompt encryption)
  local mode=$1 port; port=$(free_port)
  local env=(OSTRANE_SERVER_PORT=$port OSTRANE_SERVER_ENV=development
    OSTRANE_PROVIDERS_OPENAI_BASE_URL=http://127.0.0.1:$mock_port/v1
    OSTRANE_RATE_LIMIT_DEFAULT_TENANT_RPM=1000000000 OSTRANE_RATE_LIMIT_DEFAULT_TENANT_BURST=1000000
    OSTRANE_RATE_LIMIT_DEFAULT_USER_RPM=1000000000 OSTRANE_RATE_LIMIT_DEFAULT_USER_BURST=1000000
    )
  if [[ $mode == audit ]]; then
    env+=(OSTRANE_CLICKHOUSE_DSN=$ch_dsn OSTRANE_CRYPTO_AES_KEY_BASE64=$aes_key)
  fi
  if [[ $mode == oidc ]]; then
    env+=(OSTRANE_KEYCLOAK_BASE_URL=http://127.0.0.1:$mock_port OSTRANE_KEYCLOAK_REALM=bench
      OSTRANE_KEYCLOAK_CLIENT_ID=ostrane-bench)
  fi
  if [[ $mode == routed ]]; then
    # The rule's provider gets the static provider's connection pool size.
    env+=(OSTRANE_DATABASE_URL=$pg_url OSTRANE_PROVIDERS_OLLAMA_BASE_URL=http://127.0.0.1:$mock_port/v1
      OSTRANE_PROVIDERS_OLLAMA_MAX_CONNS=100)
  fi
  if [[ $mode == redis ]]; then
    env+=(OSTRANE_REDIS_URL=$redis_url)
  fi
  # exec all the way down: $! is the gateway itself.
  (cd "$work" && exec env "${env[@]}" taskset -c "$target_cpus" "$bin/ostrane-proxy" >"$work/gateway-$mode.log" 2>&1) &
  gw_pid=$!
  pids+=($gw_pid)
  wait_http "$port"
  gw_port=$port
}
stop_gateway() { kill -TERM "$gw_pid" 2>/dev/null || true; while kill -0 "$gw_pid" 2>/dev/null; do sleep 0.05; done; }

csv=$out/latest.csv
echo "target,metric,value" > "$csv"
record() { echo "$1,$2,$3" >> "$csv"; }

run_latency() { # name port auth
  local name=$1 port=$2 auth=${3:-}
  local p s
  p=$(pin "$load_cpus" "$bin/bench_probe" latency 127.0.0.1 "$port" /v1/chat/completions "$work/plain.json" "$n_lat" "$auth")
  s=$(pin "$load_cpus" "$bin/bench_probe" latency 127.0.0.1 "$port" /v1/chat/completions "$work/stream.json" "$n_lat" "$auth")
  for kv in $p; do record "$name" "plain_${kv%%=*}" "${kv#*=}"; done
  for kv in $s; do record "$name" "stream_${kv%%=*}" "${kv#*=}"; done
}
run_wrk() { # name port conns body auth
  local name=$1 port=$2 c=$3 body=$4 auth=${5:-} line
  line=$(BENCH_BODY=$work/$body.json BENCH_TOKEN=$auth pin "$load_cpus" wrk -t "$([[ $cores -ge 6 ]] && echo 2 || echo 1)" -c "$c" -d "$dur" \
    -s bench/wrk/chat.lua "http://127.0.0.1:$port/v1/chat/completions" | grep '^RESULT')
  for kv in ${line#RESULT }; do record "$name" "${body}_c${c}_${kv%%=*}" "${kv#*=}"; done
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
start_gateway dev; dev_port=$gw_port; dev_pid=$gw_pid
start_gateway oidc; oidc_port=$gw_port; oidc_pid=$gw_pid
start_gateway routed; routed_port=$gw_port; routed_pid=$gw_pid
start_gateway audit; audit_port=$gw_port; audit_pid=$gw_pid
start_gateway redis; redis_gw_port=$gw_port; redis_gw_pid=$gw_pid
record gateway-dev rss_idle_kib "$(rss_kib "$dev_pid")"
record gateway-oidc rss_idle_kib "$(rss_kib "$oidc_pid")"
record gateway-routed rss_idle_kib "$(rss_kib "$routed_pid")"
sleep 0.3
nginx_workers=$(pgrep -P "$nginx_master" | tr '\n' ' ')
# gateway-redis: the development gateway with its buckets in Redis.
read -r -a names <<< "${BENCH_TARGETS:-direct nginx gateway-dev gateway-oidc gateway-routed gateway-audit gateway-redis}"
declare -A port_of=([direct]=$mock_port [nginx]=$nginx_port [gateway-dev]=$dev_port [gateway-oidc]=$oidc_port [gateway-routed]=$routed_port [gateway-audit]=$audit_port [gateway-redis]=$redis_gw_port)
declare -A auth_of=([direct]="" [nginx]="" [gateway-dev]=dev [gateway-oidc]=$token [gateway-routed]=dev [gateway-audit]=dev [gateway-redis]=dev)
declare -A pids_of=([direct]=$mock_pid [nginx]=$nginx_workers [gateway-dev]=$dev_pid [gateway-oidc]=$oidc_pid [gateway-routed]=$routed_pid [gateway-audit]=$audit_pid [gateway-redis]=$redis_gw_pid)
routed_xacts_before=$(db_xacts)

# Latency and CPU: rounds interleaved across the targets, so a noisy moment
# of the machine does not land on one target only; the report takes medians.
rounds=${BENCH_ROUNDS:-$([[ $quick == 1 ]] && echo 1 || echo 3)}
for ((r = 1; r <= rounds; r++)); do
  for t in "${names[@]}"; do
    echo "== round $r: $t" >&2
    run_latency "$t" "${port_of[$t]}" "${auth_of[$t]}"
    # shellcheck disable=SC2086
    run_cpu "$t" "${port_of[$t]}" "${auth_of[$t]}" ${pids_of[$t]}
    if [[ $t == gateway-redis ]]; then
      # The same requests counted with the Redis server's CPU.
      run_cpu gateway-redis-with-server "$redis_gw_port" dev "$redis_gw_pid" "$redis_pid"
    fi
  done
done
record gateway-redis redis_fallbacks "$(curl -fsS "http://127.0.0.1:$redis_gw_port/metrics" | awk '/^ostrane_ratelimit_redis_fallback_total/ {print $2}')"
# Database transactions while the routed gateway served its probe rounds
# (the steady state costs none per request; the cache refreshes once per
# time-to-live), and proof that its answers came through the policy.
sleep 1.5
record gateway-routed db_xacts_during_rounds "$(( $(db_xacts) - routed_xacts_before - 1 ))"
record gateway-routed requests_during_rounds "$(( rounds * 2 * (n_lat + n_cpu * 11 / 10) ))"
record gateway-routed policy_routed_dispatches "$(grep -c '"msg":"routing request".*"provider":"ollama"' "$work/gateway-routed.log" || true)"
for t in "${names[@]}"; do
  echo "== throughput: $t" >&2
  for c in 64 256; do run_wrk "$t" "${port_of[$t]}" "$c" plain "${auth_of[$t]}"; done
  run_wrk "$t" "${port_of[$t]}" 64 stream "${auth_of[$t]}"
done

# Memory of the gateway: during a 256-connection run, and holding 10,000
# idle keep-alive connections.
(sleep 1.5; rss_kib "$dev_pid" > "$work/rss_load") &
sampler=$!
run_wrk gateway-dev "$dev_port" 256 plain dev
wait "$sampler"
record gateway-dev rss_load_kib "$(cat "$work/rss_load")"
base=$(rss_kib "$dev_pid")
pin "$load_cpus" "$bin/bench_probe" hold 127.0.0.1 "$dev_port" 10000 4 > "$work/hold.out" &
hold_pid=$!
sleep 3
held=$(rss_kib "$dev_pid")
wait "$hold_pid" || true
record gateway-dev rss_10k_idle_kib "$held"
record gateway-dev rss_10k_added_kib "$((held - base))"
record gateway-dev hold_result "\"$(tr '\n' ' ' < "$work/hold.out")\""
gw_pid=$dev_pid; stop_gateway
gw_pid=$oidc_pid; stop_gateway
gw_pid=$routed_pid; stop_gateway
gw_pid=$redis_gw_pid; stop_gateway
gw_pid=$audit_pid; stop_gateway
# What the audit log kept up with: rows written, entries dropped, failed batches.
audit_log=$work/gateway-audit.log
record gateway-audit audit_dropped "$(grep -c 'audit log channel full' "$audit_log" || true)"
record gateway-audit audit_failed_batches "$(grep -c 'audit log batch insert failed' "$audit_log" || true)"
record gateway-audit audit_rows "$(clickhouse-client --port "$OSTRANE_CH_PORT" --database ostrane -q 'SELECT count() FROM audit_logs')"

# Sustained insert rate of the writer alone, at the service's batch size and
# larger ones.
echo "== audit insert rate" >&2
clickhouse-client --port "$OSTRANE_CH_PORT" -q "CREATE DATABASE IF NOT EXISTS bench_insert"
ins_dsn=$(printf '%s' "$ch_dsn" | sed 's#/ostrane?#/bench_insert?#')
ins_secs=$([[ $quick == 1 ]] && echo 2 || echo 5)
pin "$target_cpus" "$bin/bench_audit_insert" "$ins_dsn" "$ins_secs" 100 1000 10000 | while read -r _ kvs; do
  batch=""
  for kv in $kvs; do
    [[ ${kv%%=*} == batch ]] && batch=${kv#*=} && continue
    record audit-writer "batch${batch}_${kv%%=*}" "${kv#*=}"
  done
done
clickhouse-client --port "$OSTRANE_CH_PORT" -q "DROP DATABASE IF EXISTS bench_insert"

# PII step: the ~1 KB prompt of pii.json (a name, an e-mail, an IBAN, a phone
# number) through two gateways with a database: PII off, and the reference
# PII service on loopback with a global "pii_enabled" flag. The difference is
# what pseudonymisation adds (two flag lookups, the gRPC round trip, the
# restoration scan). The PII service shares the mock's CPUs, as a peer.
echo "== PII step" >&2
chmod 755 "$work"
pii_pg_dir=$work/pg
pii_db=$(OSTRANE_PG_DIR=$pii_pg_dir OSTRANE_PG_PORT=$(free_port) ./scripts/pg-local.sh start 2>/dev/null)
psql "$pii_db" -qAt -c "INSERT INTO feature_flags (tenant_id, name, is_enabled)
  VALUES (NULL, 'pii_enabled', true) ON CONFLICT (tenant_id, name) DO NOTHING" >/dev/null
pii_port=$(free_port)
OSTRANE_PIISVC_LISTEN_ADDR=127.0.0.1:$pii_port taskset -c "$mock_cpus" "$bin/ostrane-pii" >"$work/pii.log" 2>&1 &
pids+=($!)
start_pii_gateway() { # on | off
  local port; port=$(free_port)
  (cd "$work" && env OSTRANE_SERVER_PORT=$port OSTRANE_SERVER_ENV=development OSTRANE_DATABASE_URL=$pii_db \
    OSTRANE_PROVIDERS_OPENAI_BASE_URL=http://127.0.0.1:$mock_port/v1 \
    OSTRANE_RATE_LIMIT_DEFAULT_TENANT_RPM=1000000000 OSTRANE_RATE_LIMIT_DEFAULT_TENANT_BURST=1000000 \
    OSTRANE_RATE_LIMIT_DEFAULT_USER_RPM=1000000000 OSTRANE_RATE_LIMIT_DEFAULT_USER_BURST=1000000 \
    OSTRANE_PII_ENABLED=$([[ $1 == on ]] && echo true || echo false) \
    OSTRANE_PII_SERVICE_ADDR=127.0.0.1:$pii_port OSTRANE_PII_TIMEOUT_MS=1000 OSTRANE_PII_FAIL_OPEN=false \
    OSTRANE_ROUTING_CACHE_TTL_SECONDS=1 \
    taskset -c "$target_cpus" "$bin/ostrane-proxy" >"$work/gateway-pii-$1.log" 2>&1) &
  pids+=($!)
  wait_http "$port"
  gw_port=$port
  gw_pid=$(pgrep -n -f "$bin/ostrane-proxy")
}
start_pii_gateway off; nopii_port=$gw_port; nopii_pid=$gw_pid
start_pii_gateway on; pii_gw_port=$gw_port; pii_gw_pid=$gw_pid
for ((r = 1; r <= rounds; r++)); do
  for t in gateway-pii-off gateway-pii-on; do
    port=$([[ $t == gateway-pii-on ]] && echo "$pii_gw_port" || echo "$nopii_port")
    for kv in $(pin "$load_cpus" "$bin/bench_probe" latency 127.0.0.1 "$port" /v1/chat/completions "$work/pii.json" "$n_lat" dev); do
      record "$t" "pii_${kv%%=*}" "${kv#*=}"
    done
  done
done
# Streamed: the mock sends 200 events in which the request's first two
# pseudonyms come back cut across events; restoration ("pii_restore_stream",
# flipped globally, the flag cache living one second) against none.
sed 's/"max_tokens":256}/"max_tokens":256,"stream":true}/' "$work/pii.json" > "$work/pii_stream.json"
for ((r = 1; r <= rounds; r++)); do
  for restore in off on; do
    psql "$pii_db" -qAt -c "INSERT INTO feature_flags (tenant_id, name, is_enabled)
      VALUES (NULL, 'pii_restore_stream', $([[ $restore == on ]] && echo true || echo false))
      ON CONFLICT (tenant_id, name) DO UPDATE SET is_enabled = EXCLUDED.is_enabled" >/dev/null
    sleep 1.2
    for kv in $(pin "$load_cpus" "$bin/bench_probe" latency 127.0.0.1 "$pii_gw_port" /v1/chat/completions "$work/pii_stream.json" "$n_lat" dev); do
      record gateway-pii-on "pii_stream_restore_${restore}_${kv%%=*}" "${kv#*=}"
    done
  done
done
gw_pid=$nopii_pid; stop_gateway
gw_pid=$pii_gw_pid; stop_gateway
OSTRANE_PG_DIR=$pii_pg_dir ./scripts/pg-local.sh stop >/dev/null 2>&1 || true
pii_pg_dir=""


python3 bench/report.py "$csv" "$(nproc)" "$(lscpu | awk -F: '/Model name/ {gsub(/^ +/,"",$2); print $2; exit}')" | tee "$out/latest.md"

echo "== PII detection corpus" >&2
"$bin/bench_pii_corpus" cmd/pii-service/testdata/corpus_fr.txt | tee -a "$out/latest.md"

echo "== micro-benchmarks" >&2
for b in "$bin"/*_bench; do
  [[ -x $b ]] || continue
  "$b" --benchmark_min_time=0.2 2>/dev/null | tee -a "$out/latest.md"
done
