#!/usr/bin/env python3
"""Turns the benchmark CSV into the markdown table of the README."""
import csv
import sys
from collections import defaultdict

path, cores, cpu = sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "?"
data = defaultdict(lambda: defaultdict(list))
with open(path) as f:
    for row in csv.DictReader(f):
        data[row["target"]][row["metric"]].append(row["value"])

targets = [t for t in ("direct", "nginx", "gateway-dev", "gateway-oidc", "gateway-routed", "gateway-audit",
                       "gateway-redis") if t in data]


def num(t, m):
    """Median over the rounds of a measurement."""
    try:
        vals = sorted(float(v) for v in data[t][m])
    except ValueError:
        return None
    if not vals:
        return None
    mid = len(vals) // 2
    return vals[mid] if len(vals) % 2 else (vals[mid - 1] + vals[mid]) / 2


def fmt(v):
    if v is None:
        return "—"
    return f"{v:,.0f}" if abs(v) >= 100 else (f"{v:.1f}" if abs(v) >= 1 or v == 0 else f"{v:.2f}")


def added(t, m):
    a, d = num(t, m), num("direct", m)
    return None if a is None or d is None else a - d


def ratio(a, b):
    return "—" if a is None or b is None or b == 0 else f"{a / b:.2f}×"


rows = []  # (label, {target: value}, show ratio)


def row(label, get, with_ratio=True, direct=True):
    vals = {t: (get(t) if (direct or t != "direct") else None) for t in targets}
    rows.append((label, vals, with_ratio))


for kind, edge, label in (("plain", "ttlb", "plain"), ("stream", "ttfb", "stream, first byte"),
                          ("stream", "ttlb", "stream, last byte"),
                          ("gap", "ttlb", "stream 20 events 1 ms apart, last byte")):
    for p in ("p50", "p99"):
        if kind == "gap" and p == "p99":
            continue
        m = f"{kind}_{edge}_{p}"
        rows.append((f"added latency c=1, {label}, {p} (µs)",
                     {t: (num(t, m) if t == "direct" else added(t, m)) for t in targets}, True))
for kind in ("plain", "stream"):
    row(f"CPU µs per request, {kind}, c=1", lambda t, k=kind: num(t, f"{k}_cpu_us_per_req"))
    for c in (16, 64):
        row(f"CPU µs per request, {kind}, {c} conns", lambda t, k=kind, c=c: num(t, f"{k}_c{c}_cpu_us_per_req"))
for kind in ("plain", "stream"):
    for c in (16, 64):
        row(f"req/s, {kind}, {c} conns", lambda t, k=kind, c=c: num(t, f"{k}_c{c}_rps"))
    row(f"p99 (µs), {kind}, 64 conns", lambda t, k=kind: num(t, f"{k}_c64_p99_us"))
row("failed requests (all wrk runs)",
    lambda t: sum((num(t, f"{k}_c{c}_{e}") or 0) for k in ("plain", "stream") for c in (16, 64)
                  for e in ("errors", "non2xx")), with_ratio=False)
for m, label in (("plain_seq_conns_per_k", "sequential plain"), ("stream_seq_conns_per_k", "sequential streamed"),
                 ("plain_c64_conns_per_k", "plain, 64 conns"), ("stream_c64_conns_per_k", "stream, 64 conns")):
    row(f"new upstream connections per 1,000 requests, {label}", lambda t, m=m: num(t, m),
        with_ratio=False, direct=False)
for kind in ("plain", "stream"):
    row(f"syscalls per request, {kind}, c=1", lambda t, k=kind: num(t, f"{k}_syscalls_per_req"), direct=False)
for m, label in (("rss_idle_kib", "RSS idle (MiB)"),
                 ("rss_10k_idle_added_kib", "RSS added by 10,000 idle connections (MiB)")):
    row(label, lambda t, m=m: (num(t, m) / 1024 if num(t, m) is not None else None), with_ratio=False)
n_streams = num("gateway-dev", "streams_count") or num("nginx", "streams_count")
if n_streams:
    added_streams = num("gateway-dev", "rss_streams_added_kib")
    row(f"RSS added by {n_streams:,.0f} open streams, events 1 s apart (MiB)",
        lambda t: (added_streams / 1024 if t == "gateway-dev" and added_streams is not None else None),
        with_ratio=False)
    if n_streams != 10000:
        row("the same, scaled to 10,000 streams (MiB)",
            lambda t: (added_streams / 1024 * 10000 / n_streams
                       if t == "gateway-dev" and added_streams is not None else None), with_ratio=False)
    row(f"failed streams of the {n_streams:,.0f}", lambda t: num(t, "streams_failures"), with_ratio=False,
        direct=False)

rounds = max((len(v) for m, v in data["direct"].items() if m.endswith("_p50")), default=1)
cpus = data["meta"]["cpus"][-1].strip('"') if data["meta"]["cpus"] else "?"
print(f"Machine: {cores} cores, {cpu}; CPUs: {cpus}. Latency from a sequential keep-alive "
      f"probe, throughput from wrk; medians of {rounds} interleaved rounds. Streams are written "
      f"one event per write, the chunked terminator in its own write after [DONE]. Direct latency "
      f"is absolute; the others are added to it.\n")
print("| metric | " + " | ".join(targets) + " | gateway-dev ÷ nginx |")
print("|---|" + "---|" * (len(targets) + 1))
for label, vals, with_ratio in rows:
    r = ratio(vals.get("gateway-dev"), vals.get("nginx")) if with_ratio else "—"
    print(f"| {label} | " + " | ".join(fmt(vals[t]) for t in targets) + f" | {r} |")
for t in targets:
    for m in ("hold_result", "streams_result"):
        if m in data[t]:
            print(f"\n{m.replace('_', ' ')} ({t}): {data[t][m][-1].strip(chr(34))}")


# Comparisons of a variant of the development gateway with gateway-dev itself
# (same identity, same mock, same CPUs, same rounds).
def compare(title, variant, lines, base="gateway-dev", heads=("gateway-dev", "variant", "variant ÷ gateway-dev")):
    if variant not in data or base not in data:
        return
    print(f"\n{title}\n")
    print(f"| metric | {heads[0]} | {heads[1]} | {heads[2]} |")
    print("|---|---|---|---|")
    for label, get in lines:
        a, b = get(base), get(variant)
        print(f"| {label} | {fmt(a)} | {fmt(b)} | {ratio(b, a) if 'ratio' not in label else '—'} |")


def added_or_num(m):
    return lambda t: added(t, m) if "_ttfb_" in m or "_ttlb_" in m else num(t, m)


variant_lines = [
    ("added latency c=1, plain, p50 (µs)", added_or_num("plain_ttlb_p50")),
    ("added latency c=1, plain, p99 (µs)", added_or_num("plain_ttlb_p99")),
    ("added latency c=1, stream, first byte, p50 (µs)", added_or_num("stream_ttfb_p50")),
    ("added latency c=1, stream, last byte, p50 (µs)", added_or_num("stream_ttlb_p50")),
]
for kind in ("plain", "stream"):
    variant_lines.append((f"CPU µs per request, {kind}, c=1", added_or_num(f"{kind}_cpu_us_per_req")))
    for c in (16, 64):
        variant_lines.append((f"CPU µs per request, {kind}, {c} conns", added_or_num(f"{kind}_c{c}_cpu_us_per_req")))
for kind in ("plain", "stream"):
    variant_lines.append((f"req/s, {kind}, 64 conns", added_or_num(f"{kind}_c64_rps")))

compare("Policy routing (gateway-routed: a database, routing_enabled on, two rules, the second sending every "
        "request to its provider on the same mock) beside static routing:", "gateway-routed", variant_lines,
        heads=("static", "routed", "routed ÷ static"))
if "gateway-routed" in data:
    wrk_reqs = sum(float(v) for m, vs in data["gateway-routed"].items() if m.endswith("_requests") for v in vs)
    probe = sum(float(v) for v in data["gateway-routed"].get("probe_requests_during_rounds", []))
    print(f"\nDatabase transactions while gateway-routed served its rounds: "
          f"{fmt(num('gateway-routed', 'db_xacts_during_rounds'))} for {probe + wrk_reqs:,.0f} requests; "
          f"dispatches to the rule's provider: {fmt(num('gateway-routed', 'policy_routed_dispatches'))}.")

compare("Auditing (gateway-audit: the ClickHouse audit log and prompt encryption) beside none:", "gateway-audit",
        variant_lines, heads=("audit off", "audit on", "on ÷ off"))
if "gateway-audit" in data:
    kept = [num("gateway-audit", m) for m in ("audit_rows", "audit_dropped", "audit_failed_batches")]
    if kept[0] is not None:
        print(f"\nAudit rows written during the run: {kept[0]:,.0f}; entries dropped (queue full): "
              f"{kept[1] or 0:,.0f}; failed batches: {kept[2] or 0:,.0f}.")
if "audit-writer" in data:
    print("\nAudit writer alone into the local ClickHouse (one producer keeping the queue full):\n")
    print("| batch size | rows/s | inserts/s | failed inserts |")
    print("|---|---|---|---|")
    sizes = sorted({int(m.split("_")[0][5:]) for m in data["audit-writer"]})
    for b in sizes:
        print(f"| {b:,}{' (service default)' if b == 100 else ''} | {fmt(num('audit-writer', f'batch{b}_rows_per_s'))} "
              f"| {fmt(num('audit-writer', f'batch{b}_inserts_per_s'))} | {fmt(num('audit-writer', f'batch{b}_failed'))} |")

redis_lines = list(variant_lines)
for kind in ("plain", "stream"):
    redis_lines.append((f"CPU µs per request with the redis-server's, {kind}, c=1",
                        lambda t, k=kind: num("gateway-redis-with-server" if t == "gateway-redis" else t,
                                              f"{k}_cpu_us_per_req")))
compare("Shared buckets in Redis (gateway-redis: redis.url, a local Redis on a core of its own) beside the "
        "in-process buckets:", "gateway-redis", redis_lines, heads=("in-process", "Redis", "Redis ÷ in-process"))
if "gateway-redis" in data:
    d = None
    if added("gateway-redis", "plain_ttlb_p50") is not None and added("gateway-dev", "plain_ttlb_p50") is not None:
        d = added("gateway-redis", "plain_ttlb_p50") - added("gateway-dev", "plain_ttlb_p50")
    print(f"\nAdded by Redis at c=1, plain p50: {fmt(d)} µs; requests decided in-process (Redis fallbacks): "
          f"{fmt(num('gateway-redis', 'redis_fallbacks') or 0)}.")
    floor = num("redis-server", "script_p50")
    if floor is not None:
        share = f"{fmt(d - floor)} µs" if d is not None else "—"
        print(f"Floor of the check on this machine (redis-benchmark, c=1, from the gateway's cores to Redis's): "
              f"PING p50 {fmt(num('redis-server', 'ping_p50'))} µs, the bucket script p50 {fmt(floor)} µs; "
              f"the gateway's own share of the added latency: {share}.")

# The PII step: the same prompt with pseudonymisation off and on.
if "gateway-pii-on" in data and "gateway-pii-off" in data:
    print("\nPII step (~1 KB prompt with a name, an e-mail, an IBAN and a phone number; "
          "reference PII service on loopback; both gateways with a database):\n")
    print("| metric | PII off | PII on | added by PII |")
    print("|---|---|---|---|")
    for p in ("p50", "p99"):
        off, on = num("gateway-pii-off", f"pii_ttlb_{p}"), num("gateway-pii-on", f"pii_ttlb_{p}")
        add = None if off is None or on is None else on - off
        print(f"| latency c=1, plain {p} (µs) | {fmt(off)} | {fmt(on)} | {fmt(add)} |")
    if "pii_stream_restore_on_ttfb_p50" in data["gateway-pii-on"]:
        print("\nStreamed, 200 events (one per write) with two pseudonyms cut across events (PII on):\n")
        print("| metric | restoration off | restoration on | difference |")
        print("|---|---|---|---|")
        for edge, label in (("ttfb", "first byte"), ("ttlb", "last byte")):
            for p in ("p50", "p99"):
                off = num("gateway-pii-on", f"pii_stream_restore_off_{edge}_{p}")
                on = num("gateway-pii-on", f"pii_stream_restore_on_{edge}_{p}")
                d = None if off is None or on is None else on - off
                print(f"| {label} {p} (µs) | {fmt(off)} | {fmt(on)} | {fmt(d)} |")
        off = num("gateway-pii-on", "pii_stream_restore_off_values_restored")
        on = num("gateway-pii-on", "pii_stream_restore_on_values_restored")
        print(f"| original values in one answer | {fmt(off)} | {fmt(on)} | — |")
