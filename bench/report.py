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

targets = [t for t in ("direct", "nginx", "gateway-dev", "gateway-oidc") if t in data]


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
