"""Prints the benchmark table from the raw figures bench/run.sh leaves."""
import json
import statistics
import sys
from pathlib import Path

out = Path(sys.argv[1])


def hyper(name):
    """The times of each command, over every round ("NAME-<round>.json") or the one file NAME."""
    files = sorted(out.glob(name.replace(".json", "-*.json"))) or [out / name]
    times = {}
    for f in files:
        for r in json.loads(f.read_text())["results"]:
            times.setdefault(r["command"], []).extend(r["times"])
    return times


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


def optional(name):
    return numbers(name) if (out / name).exists() else None


healthy = {}
for store in ("lab", "system"):
    h = hyper(f"healthy-{store}.json")
    f = {}
    f["vantrel"] = row(f"[{store} store] vantrel --yes --quiet (full)", h["vantrel"])
    if "vantrel-before" in h:
        f["before"] = row(f"[{store} store] vantrel before the change", h["vantrel-before"])
    f["curl"] = row(f"[{store} store] floor: one curl process (4 requests)", h["curl-one-process"])
    f["close"] = row(f"[{store} store] floor: one curl process, check on its own connection", h["curl-close"])
    f["skopeo"] = row(f"[{store} store] skopeo inspect", h["skopeo"])
    if "curl-script" in h:
        f["script"] = row(f"[{store} store] curl script (4 processes)", h["curl-script"])
    f["transfers"] = row(f"[{store} store] curl's time_total, 4 transfers summed", numbers(f"transfers-{store}.txt"))
    f["rss"] = row(f"[{store} store] peak RSS, healthy diagnosis", numbers(f"rss-{store}.txt"),
                   lambda kb: f"{kb / 1024:9.2f} MB")
    before_rss = optional(f"rss-before-{store}.txt")
    if before_rss:
        f["rss_before"] = row(f"[{store} store] peak RSS before the change", before_rss,
                              lambda kb: f"{kb / 1024:9.2f} MB")
    healthy[store] = f

start = hyper("startup.json")
sv_min, sv_med = row("vantrel --version", start["vantrel --version"])
if "vantrel-before --version" in start:
    row("vantrel --version before the change", start["vantrel-before --version"])
sc_min, sc_med = row("curl --version", start["curl --version"])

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
ratios = {}
for store, f in healthy.items():
    v = f["vantrel"][1]
    r = ratios[store] = {
        "curl": v / f["curl"][1],
        "close": v / f["close"][1],
        "skopeo": v / f["skopeo"][1],
        "transfers": v / f["transfers"][1],
    }
    if "before" in f:
        r["before"] = v / f["before"][1]
    print(f"  [{store}] vantrel / one curl process  {r['curl']:6.2f}   (min/min {f['vantrel'][0] / f['curl'][0]:.2f})")
    print(f"  [{store}] vantrel / check's-connection floor{r['close']:6.2f}   (min/min {f['vantrel'][0] / f['close'][0]:.2f})")
    print(f"  [{store}] vantrel / skopeo            {r['skopeo']:6.2f}")
    print(f"  [{store}] vantrel / curl time_total   {r['transfers']:6.2f}")
    if "before" in f:
        print(f"  [{store}] vantrel / before            {r['before']:6.2f}")
ratios["version"] = sv_med / sc_med
print(f"  vantrel --version / curl --version  {sv_med / sc_med:6.2f}")
print(f"  tshark / analysis      {t_med / ana['median_s']:6.1f}   (whole processes: {t_med / p_med:.1f})")

print()
print("targets:")
sysf, labf = healthy["system"], healthy["lab"]
target(f"lab store: diagnosis <= 1.25x the floor with the check's connection ({ratios['lab']['close']:.2f}x)",
       labf["vantrel"][1] <= 1.25 * labf["close"][1])
target(f"system store: diagnosis <= 1.0x the one curl process ({ratios['system']['curl']:.2f}x)",
       sysf["vantrel"][1] <= sysf["curl"][1])
for store, f in healthy.items():
    target(f"{store} store: diagnosis <= 0.9x skopeo ({ratios[store]['skopeo']:.2f}x)",
           f["vantrel"][1] <= 0.9 * f["skopeo"][1])
target(f"system store: peak RSS <= 16 MB ({sysf['rss'][1] / 1024:.2f} MB median)", sysf["rss"][1] <= 16 * 1024)
target(f"vantrel --version <= 1.0x curl --version ({sv_med / sc_med:.2f}x)", sv_med <= sc_med)
for store, f in healthy.items():
    if "before" in f:
        target(f"{store} store: diagnosis no slower than before ({f['vantrel'][1] / f['before'][1]:.2f}x)",
               f["vantrel"][1] <= f["before"][1])
# A frame-period wait would show as tens of milliseconds in every round; what
# remains is the wake-up of the indicator's thread (the maximum is scheduler noise).
target(f"spinners add no wait after their actions (median {spin['median_wait_us']:.0f} us,"
       f" max {spin['max_wait_us']:.0f} us)", spin["median_wait_us"] < 1000)
target(f"analysis >= 20x faster than tshark ({t_med / ana['median_s']:.1f}x)", t_med >= 20 * ana["median_s"])
print("\n".join(verdicts))

# The ratios again, for comparing runs (bench/README.md gives their ranges).
(out / "ratios.json").write_text(json.dumps(ratios, indent=1) + "\n")
