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


def fmt(v, unit=""):
    return "—" if v is None else (f"{v:,.0f}{unit}" if abs(v) >= 100 else f"{v:.1f}{unit}")


def added(t, m):
    a, d = num(t, m), num("direct", m)
    return None if a is None or d is None else a - d


rows = []
for kind in ("plain", "stream"):
    for edge in ("ttfb", "ttlb"):
        if kind == "plain" and edge == "ttfb":
            continue
        for p in ("p50", "p99"):
            m = f"{kind}_{edge}_{p}"
            label = f"added latency c=1, {kind}{' first byte' if edge == 'ttfb' else (' last byte' if kind == 'stream' else '')} {p} (µs)"
            rows.append((label, [fmt(added(t, m)) if t != "direct" else fmt(num(t, m)) + " (abs)" for t in targets]))
for kind, c in (("plain", 64), ("plain", 256), ("stream", 64)):
    rows.append((f"req/s, {kind}, {c} conns", [fmt(num(t, f"{kind}_c{c}_rps")) for t in targets]))
    rows.append((f"p99 (µs), {kind}, {c} conns", [fmt(num(t, f"{kind}_c{c}_p99_us")) for t in targets]))
    rows.append((f"failed requests, {kind}, {c} conns",
                 [fmt((num(t, f"{kind}_c{c}_errors") or 0) + (num(t, f"{kind}_c{c}_non2xx") or 0)) for t in targets]))
for kind in ("plain", "stream"):
    rows.append((f"CPU µs per request, {kind}", [fmt(num(t, f"{kind}_cpu_us_per_req")) for t in targets]))
    n = num("nginx", f"{kind}_cpu_us_per_req")
    rows.append((f"CPU ratio to nginx, {kind}",
                 [("—" if n is None or num(t, f"{kind}_cpu_us_per_req") is None or t == "direct"
                   else f"{num(t, f'{kind}_cpu_us_per_req') / n:.2f}×") for t in targets]))
for m, label in (("rss_idle_kib", "RSS idle (MiB)"), ("rss_load_kib", "RSS under 256-conn load (MiB)"),
                 ("rss_10k_added_kib", "RSS added by 10,000 idle connections (MiB)")):
    rows.append((label, [fmt(num(t, m) / 1024) if num(t, m) is not None else "—" for t in targets]))

rounds = max((len(v) for m, v in data["direct"].items() if m.endswith("_p50")), default=1)
print(f"Machine: {cores} cores, {cpu}. Latency from a sequential keep-alive probe "
      f"(median of {rounds} interleaved rounds); throughput from wrk.\n")
print("| metric | " + " | ".join(targets) + " |")
print("|---|" + "---|" * len(targets))
for label, vals in rows:
    print(f"| {label} | " + " | ".join(vals) + " |")
for t in targets:
    if "hold_result" in data[t]:
        print(f"\n10,000-connection hold ({t}): {data[t]['hold_result'][-1].strip(chr(34))}")

# The PII step: the same prompt with pseudonymisation off and on.
if "gateway-pii-on" in data and "gateway-pii-off" in data:
    print("\nPII step (~1 KB prompt with a name, an e-mail, an IBAN and a phone number; "
          "reference PII service on loopback):\n")
    print("| metric | PII off | PII on | added by PII |")
    print("|---|---|---|---|")
    for p in ("p50", "p99"):
        off, on = num("gateway-pii-off", f"pii_ttlb_{p}"), num("gateway-pii-on", f"pii_ttlb_{p}")
        add = None if off is None or on is None else on - off
        print(f"| latency c=1, plain {p} (µs) | {fmt(off)} | {fmt(on)} | {fmt(add)} |")
