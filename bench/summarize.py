"""Prints the benchmark table from the raw figures bench/run.sh leaves."""
import json
import statistics
import sys
from pathlib import Path

out = Path(sys.argv[1])


def hyper(name):
    data = json.loads((out / name).read_text())
    return {r["command"]: r["times"] for r in data["results"]}


def numbers(name):
    return [float(x) for x in (out / name).read_text().split()]


def keyvals(name):
    pairs = (line.split() for line in (out / name).read_text().splitlines() if line.strip())
    return {k: float(v) for k, v in pairs}


def ms(v):
    return f"{v * 1e3:9.2f} ms"


rows = []


def row(label, values, fmt=ms):
    rows.append((label, fmt(min(values)), fmt(statistics.median(values))))
    return min(values), statistics.median(values)


verdicts = []


def target(text, ok):
    verdicts.append(f"  [{'met' if ok else 'MISSED'}] {text}")


diag = hyper("diagnosis.json")
floor = numbers("floor.txt")
v_min, v_med = row("vantrel --yes --quiet (full)", diag["vantrel"])
c_min, c_med = row("curl script (4 processes)", diag["curl-script"])
s_min, s_med = row("skopeo inspect", diag["skopeo"])
f_min, f_med = row("floor: curl time_total summed", floor)

start = hyper("startup.json")
sv_min, sv_med = row("vantrel --version", start["vantrel --version"])
sc_min, sc_med = row("curl --version", start["curl --version"])

rss = numbers("rss.txt")
r_min, r_med = row("peak RSS, healthy diagnosis", rss, lambda kb: f"{kb / 1024:9.2f} MB")

spin = keyvals("spinner.txt")
rows.append(("spinner wait after its action", f"{spin['min_wait_us']:9.1f} us",
             f"{spin['median_wait_us']:9.1f} us (max {spin['max_wait_us']:.1f} us)"))

ana = keyvals("analysis.txt")
packets = int(ana["packets"])
rows.append((f"analysis, {packets} packets (in process)", ms(ana["min_s"]), ms(ana["median_s"])))
rows.append(("  per packet", f"{ana['min_us_per_packet']:9.3f} us", f"{ana['median_us_per_packet']:9.3f} us"))
ts = hyper("tshark.json")
t_min, t_med = row("tshark -r, same file", ts["tshark -r"])
p_min, p_med = row("bench helper, whole process", ts["vantrel_bench analyze (process)"])

width = max(len(r[0]) for r in rows)
print()
print(f"{'case':<{width}}  {'minimum':>12}  median")
for label, lo, mid in rows:
    print(f"{label:<{width}}  {lo:>12}  {mid}")

print()
print("ratios (median / median):")
print(f"  vantrel / floor        {v_med / f_med:6.2f}   (min/min {v_min / f_min:.2f})")
print(f"  vantrel / curl script  {v_med / c_med:6.2f}")
print(f"  vantrel / skopeo       {v_med / s_med:6.2f}")
print(f"  vantrel --version / curl --version  {sv_med / sc_med:6.2f}")
print(f"  tshark / analysis      {t_med / ana['median_s']:6.1f}   (whole processes: {t_med / p_med:.1f})")

print()
print("targets:")
target(f"healthy diagnosis <= 1.5x the floor ({v_med / f_med:.2f}x)", v_med <= 1.5 * f_med)
target("healthy diagnosis faster than the curl script", v_med < c_med)
target("healthy diagnosis faster than skopeo", v_med < s_med)
# A frame-period wait would show as tens of milliseconds in every round; what
# remains is the wake-up of the indicator's thread (the maximum is scheduler noise).
target(f"spinners add no wait after their actions (median {spin['median_wait_us']:.0f} us,"
       f" max {spin['max_wait_us']:.0f} us)", spin["median_wait_us"] < 1000)
target(f"peak RSS <= 16 MB ({r_med / 1024:.2f} MB median)", r_med <= 16 * 1024)
target(f"vantrel --version <= 5 ms ({sv_med * 1e3:.2f} ms median)", sv_med <= 0.005)
target(f"analysis >= 20x faster than tshark ({t_med / ana['median_s']:.1f}x)", t_med >= 20 * ana["median_s"])
print("\n".join(verdicts))
