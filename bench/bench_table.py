"""Prints the proxy benchmark's tables from the result lines of proxy_bench.

Each result line is "<proxy> <case> key=value ...", "<proxy> <case> n/a" or
"<proxy> <case> failed" (either may be followed by key=value too). Load
cases carry wrk's figures (wrk_report.lua), one line per round (round=N);
the new-name case carries handshake times (names, mean_us, p50_us, p99_us,
errors); the idle case resident memory (rss_kib, before_kib, conns). A load
line may carry cpu_us, the proxy's CPU time over the run: CPU/req is that
per request served, which a busy machine disturbs less than req/s. Cases
are given as "id|label|..." arguments in the order to print them.

A load case's figures are the median round: each figure is its own median
over the rounds that ran (a failed round counts for nothing), errors are
summed, and the spread is (max - min) / median of req/s over the rounds.

Every figure is also given as a ratio to the best peer (the proxies other
than Bramblecot) and to nginx. For load cases the best peer is the one with
the most requests per second (marked "*"), and its p50 and p99 are the ones
compared; for the other cases it is the one with the lowest figure.
"""
import argparse
import statistics


def parse_results(path):
    results, rounds = {}, {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 3:
                continue
            proxy, case, rest = parts[0], parts[1], parts[2:]
            if rest[0] in ("n/a", "failed"):
                results.setdefault((proxy, case), rest[0])
                continue
            v = {k: int(x) for k, x in (kv.split("=", 1) for kv in rest)}
            if "requests" in v:
                secs = v["duration_us"] / 1e6
                rounds.setdefault((proxy, case), []).append({
                    "rps": v["requests"] / secs if secs > 0 else 0.0,
                    "p50": v["p50_us"],
                    "p99": v["p99_us"],
                    "errors": v["connect_errors"] + v["read_errors"] + v["write_errors"]
                    + v["timeouts"] + v["status_errors"],
                    "cpu": v["cpu_us"] / v["requests"] if v.get("cpu_us") is not None and v["requests"] else None,
                })
            elif "mean_us" in v:
                results[(proxy, case)] = {
                    "kind": "figure",
                    "value": v["mean_us"] / 1000,
                    "text": f"{v['mean_us'] / 1000:.2f} ms",
                    "detail": f"p50 {fmt_us(v['p50_us'])}, p99 {fmt_us(v['p99_us'])}, "
                    f"{v['names']} names, {v['errors']} errors",
                }
            elif "rss_kib" in v:
                mib, before = v["rss_kib"] / 1024, v["before_kib"] / 1024
                results[(proxy, case)] = {
                    "kind": "figure",
                    "value": mib,
                    "text": f"{mib:.1f} MiB",
                    "detail": f"{mib - before:+.1f} MiB over its {before:.1f} MiB before "
                    f"({v['conns']} connections)",
                }
    # A case with a round that ran shows it, even when another round failed.
    results.update({key: median_round(runs) for key, runs in rounds.items()})
    return results


def median_round(runs):
    median = lambda key: statistics.median(r[key] for r in runs)
    cpus = [r["cpu"] for r in runs if r["cpu"] is not None]
    rps = median("rps")
    rates = [r["rps"] for r in runs]
    return {
        "kind": "load",
        "rps": rps,
        "spread": (max(rates) - min(rates)) / rps * 100 if rps > 0 else None,
        "p50": median("p50"),
        "p99": median("p99"),
        "errors": sum(r["errors"] for r in runs),
        "cpu": statistics.median(cpus) if cpus else None,
    }


def fmt_us(us):
    if us >= 1_000_000:
        return f"{us / 1e6:.2f}s"
    if us >= 1000:
        return f"{us / 1000:.2f}ms"
    return f"{us:.0f}us"


def fmt_spread(pct):
    return "-" if pct is None else f"{pct:.1f}%"


def fmt_cpu(us):
    return "-" if us is None else f"{us:.1f}us"


def ratio(value, base):
    if not isinstance(value, (int, float)) or not isinstance(base, (int, float)) or base <= 0:
        return "-"
    return f"{value / base:.2f}"


def render(head, rows, numeric):
    widths = [max(len(str(x)) for x in col) for col in zip(head, *rows)]

    def line(cells):
        out = []
        for i, (c, w) in enumerate(zip(cells, widths)):
            out.append(str(c).rjust(w) if i in numeric else str(c).ljust(w))
        return "  ".join(out).rstrip()

    print(line(head))
    print(line(["-" * w for w in widths]))
    for r in rows:
        print(line(r))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", required=True)
    ap.add_argument("--notes", required=True)
    ap.add_argument("--proxies", required=True)
    ap.add_argument("--peers", default="")
    ap.add_argument("--header", action="append", default=[])
    ap.add_argument("cases", nargs="*")
    a = ap.parse_args()

    results = parse_results(a.results)
    proxies = a.proxies.split()
    peers = a.peers.split()

    load_rows, figure_rows = [], []
    for spec in a.cases:
        case_id, label = spec.split("|")[:2]
        got = {p: results.get((p, case_id), "n/a") for p in proxies}
        kinds = {r["kind"] for r in got.values() if isinstance(r, dict)}
        kind = kinds.pop() if len(kinds) == 1 else "load"
        measured = [p for p in peers if isinstance(got.get(p), dict)]
        nginx = got.get("nginx") if isinstance(got.get("nginx"), dict) else {}
        # The best peer: the most req/s for a load case, the lowest figure
        # (lower is better) for the others.
        if kind == "load":
            best_peer = max(measured, key=lambda p: got[p]["rps"], default=None)
        else:
            best_peer = min(measured, key=lambda p: got[p]["value"], default=None)
        best = got[best_peer] if best_peer else {}
        cheapest = min((got[p]["cpu"] for p in measured if got[p].get("cpu")), default=None)
        rows = load_rows if kind == "load" else figure_rows
        for i, proxy in enumerate(proxies):
            r = got[proxy]
            cells = [label if i == 0 else "", proxy + ("*" if proxy == best_peer else "")]
            if isinstance(r, str):
                rows.append(cells + [r] + [""] * (11 if kind == "load" else 3))
            elif kind == "load":
                rows.append(cells + [
                    f"{r['rps']:.0f}", fmt_spread(r["spread"]), fmt_us(r["p50"]), fmt_us(r["p99"]),
                    ratio(r["rps"], best.get("rps")), ratio(r["p99"], best.get("p99")),
                    ratio(r["rps"], nginx.get("rps")), ratio(r["p50"], nginx.get("p50")),
                    ratio(r["p99"], nginx.get("p99")), fmt_cpu(r["cpu"]), ratio(r["cpu"], cheapest),
                    str(r["errors"]),
                ])
            else:
                rows.append(cells + [
                    r["text"], ratio(r["value"], best.get("value")),
                    ratio(r["value"], nginx.get("value")), r["detail"],
                ])

    for h in a.header:
        print(h)
    if load_rows:
        print()
        render(["case", "proxy", "req/s", "spread", "p50", "p99", "req/s:best", "p99:best",
                "req/s:nginx", "p50:nginx", "p99:nginx", "CPU/req", "CPU:best", "errors"],
               load_rows, set(range(2, 14)))
    if figure_rows:
        print()
        render(["case", "proxy", "figure", ":best", ":nginx", "detail"], figure_rows, {2, 3, 4})
    print()
    print("* the best peer of the case, which the :best ratios compare with "
          "(load: the most req/s; other cases: the lowest figure, lower is better);\n"
          "spread: how far req/s moved over the rounds, (highest - lowest) / median;\n"
          "CPU/req: the proxy's CPU time per request served, CPU:best its ratio to the peer that needed the least")
    with open(a.notes) as f:
        notes = [n.strip() for n in f if n.strip()]
    if notes:
        print()
        for n in notes:
            print(f"note: {n}")


if __name__ == "__main__":
    main()
