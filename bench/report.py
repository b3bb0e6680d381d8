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

targets = [t for t in ("direct", "nginx", "gateway-dev", "gateway-oidc", "gateway-routed", "gateway-audit", "gateway-redis") if t in data]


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

# The policy-routed gateway against the static one (same identity, same mock).
if "gateway-routed" in data and "gateway-dev" in data:
    def ratio(m, f=num):
        a, b = f("gateway-routed", m), f("gateway-dev", m)
        return "—" if a is None or b is None or b == 0 else f"{a / b:.2f}×"
    for m, label in (("plain_ttlb_p50", "added latency c=1, plain p50"), ("stream_ttfb_p50", "added latency c=1, stream first byte p50")):
        rows.append((f"routed / static, {label}", ["—" if t != "gateway-routed" else ratio(m, added) for t in targets]))
    for kind in ("plain", "stream"):
        rows.append((f"routed / static, CPU per request, {kind}",
                     ["—" if t != "gateway-routed" else ratio(f"{kind}_cpu_us_per_req") for t in targets]))
    rows.append(("database transactions during the probe rounds / requests",
                 ["—" if t != "gateway-routed" else f"{fmt(num(t, 'db_xacts_during_rounds'))} / {fmt(num(t, 'requests_during_rounds'))}" for t in targets]))
    rows.append(("dispatches by the policy (to the rule's provider)",
                 ["—" if t != "gateway-routed" else fmt(num(t, "policy_routed_dispatches")) for t in targets]))
# Auditing on beside off: the same development gateway with the ClickHouse
# audit log and prompt encryption.
if "gateway-audit" in data and "gateway-dev" in data:
    def ratio(a, b):
        return "—" if a is None or b is None or b == 0 else f"{a / b:.3f}×"
    audit_rows = []
    for m, label in (("plain_ttlb_p50", "added latency c=1, plain p50"),
                     ("plain_ttlb_p99", "added latency c=1, plain p99"),
                     ("stream_ttlb_p50", "added latency c=1, stream last byte p50")):
        audit_rows.append((label, fmt(added("gateway-dev", m)), fmt(added("gateway-audit", m)),
                           ratio(added("gateway-audit", m), added("gateway-dev", m))))
    for kind in ("plain", "stream"):
        m = f"{kind}_cpu_us_per_req"
        audit_rows.append((f"CPU µs per request, {kind}", fmt(num("gateway-dev", m)),
                           fmt(num("gateway-audit", m)),
                           ratio(num("gateway-audit", m), num("gateway-dev", m))))
    m = "plain_c64_rps"
    audit_rows.append(("req/s, plain, 64 conns", fmt(num("gateway-dev", m)), fmt(num("gateway-audit", m)),
                       ratio(num("gateway-audit", m), num("gateway-dev", m))))
    extra_audit = audit_rows
else:
    extra_audit = []

# Buckets in Redis against the in-process buckets (same identity, same mock).
if "gateway-redis" in data and "gateway-dev" in data:
    def delta(m):
        a, b = num("gateway-redis", m), num("gateway-dev", m)
        return None if a is None or b is None else a - b
    for m, label in (("plain_ttlb_p50", "plain p50"), ("plain_ttlb_p99", "plain p99"), ("stream_ttfb_p50", "stream first byte p50")):
        rows.append((f"Redis buckets − in-process, added latency c=1, {label} (µs)",
                     ["—" if t != "gateway-redis" else fmt(delta(m)) for t in targets]))
    for kind in ("plain", "stream"):
        rows.append((f"Redis buckets − in-process, gateway CPU µs per request, {kind}",
                     ["—" if t != "gateway-redis" else fmt(delta(f"{kind}_cpu_us_per_req")) for t in targets]))
        w = num("gateway-redis-with-server", f"{kind}_cpu_us_per_req")
        rows.append((f"gateway + redis-server CPU µs per request, {kind}",
                     ["—" if t != "gateway-redis" else fmt(w) for t in targets]))
    rows.append(("requests decided in-process (Redis fallbacks)",
                 ["—" if t != "gateway-redis" else fmt(num(t, "redis_fallbacks") or 0) for t in targets]))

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

if extra_audit:
    print("\nAuditing on beside off (gateway-dev without, gateway-audit with the ClickHouse audit log"
          " and prompt encryption):\n")
    print("| metric | audit off | audit on | on / off |")
    print("|---|---|---|---|")
    for label, off, on, r in extra_audit:
        print(f"| {label} | {off} | {on} | {r} |")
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
    if "pii_stream_restore_on_ttfb_p50" in data["gateway-pii-on"]:
        print("\nStreamed, 200 events with two pseudonyms cut across events (PII on):\n")
        print("| metric | restoration off | restoration on | difference |")
        print("|---|---|---|---|")
        for edge, label in (("ttfb", "first byte"), ("ttlb", "last byte")):
            for p in ("p50", "p99"):
                off = num("gateway-pii-on", f"pii_stream_restore_off_{edge}_{p}")
                on = num("gateway-pii-on", f"pii_stream_restore_on_{edge}_{p}")
                d = None if off is None or on is None else on - off
                print(f"| {label} {p} (µs) | {fmt(off)} | {fmt(on)} | {fmt(d)} |")
