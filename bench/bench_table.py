"""Prints the proxy benchmark's table from the result lines of proxy_bench.

Each result line is "<proxy> <case> key=value ..." (the line wrk_report.lua
prints), "<proxy> <case> n/a" or "<proxy> <case> failed". Cases are given
as "id|label|..." arguments in the order to print them.
"""
import argparse


def parse_results(path):
    results = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 3:
                continue
            proxy, case, rest = parts[0], parts[1], parts[2:]
            if rest[0] in ("n/a", "failed"):
                results[(proxy, case)] = rest[0]
                continue
            v = {k: int(x) for k, x in (kv.split("=", 1) for kv in rest)}
            secs = v["duration_us"] / 1e6
            results[(proxy, case)] = {
                "rps": v["requests"] / secs if secs > 0 else 0.0,
                "p50": v["p50_us"],
                "p99": v["p99_us"],
                "errors": v["connect_errors"] + v["read_errors"] + v["write_errors"]
                + v["timeouts"] + v["status_errors"],
            }
    return results


def fmt_us(us):
    if us >= 1_000_000:
        return f"{us / 1e6:.2f}s"
    if us >= 1000:
        return f"{us / 1000:.2f}ms"
    return f"{us}us"


def ratio(value, base):
    if not isinstance(base, (int, float)) or base <= 0:
        return "-"
    return f"{value / base:.2f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", required=True)
    ap.add_argument("--notes", required=True)
    ap.add_argument("--proxies", required=True)
    ap.add_argument("--header", action="append", default=[])
    ap.add_argument("cases", nargs="*")
    a = ap.parse_args()

    results = parse_results(a.results)
    proxies = a.proxies.split()
    head = ["case", "proxy", "req/s", "p50", "p99", "req/s:nginx", "p50:nginx", "p99:nginx", "errors"]
    rows = []
    for spec in a.cases:
        case_id, label = spec.split("|")[:2]
        base = results.get(("nginx", case_id))
        first = True
        for proxy in proxies:
            r = results.get((proxy, case_id), "n/a")
            cells = [label if first else "", proxy]
            first = False
            if isinstance(r, str):
                rows.append(cells + [r, "", "", "", "", "", ""])
                continue
            b = base if isinstance(base, dict) else {}
            rows.append(cells + [
                f"{r['rps']:.0f}", fmt_us(r["p50"]), fmt_us(r["p99"]),
                ratio(r["rps"], b.get("rps")), ratio(r["p50"], b.get("p50")),
                ratio(r["p99"], b.get("p99")), str(r["errors"]),
            ])

    widths = [max(len(str(x)) for x in col) for col in zip(head, *rows)]
    numeric = set(range(2, len(head)))

    def line(cells):
        out = []
        for i, (c, w) in enumerate(zip(cells, widths)):
            out.append(str(c).rjust(w) if i in numeric else str(c).ljust(w))
        return "  ".join(out).rstrip()

    for h in a.header:
        print(h)
    print()
    print(line(head))
    print(line(["-" * w for w in widths]))
    for r in rows:
        print(line(r))
    with open(a.notes) as f:
        notes = [n.strip() for n in f if n.strip()]
    if notes:
        print()
        for n in notes:
            print(f"note: {n}")


if __name__ == "__main__":
    main()
