#!/usr/bin/env python3
"""Prints the table of the benchmark figures from the JSON files that scripts/bench wrote.

Usage: bench_table.py RESULT.json... [--failed NAME]...

Each figure is one Google Benchmark whose name starts with the figure id (P4/start_command,
P4/start_command/iterations:100, ...). Its user counters are value, baseline, ratio and, for the
latencies, p50 and p99 (ms); its label is the unit. A figure that no file reports shows "not run";
a benchmark that stopped with an error shows its message. Benchmarks outside the figure list are
printed below the table with their counters. `--failed TEXT` names a program that did not run to
its end; it is listed below the table.

Exit code: 0, or 2 for a usage error. A file that is no readable result is skipped with a note.
"""
import json
import sys

# Figure id -> (goal text, check of the counters: True met, False not met, None not decidable).
GOALS = {
    # Each placement against its own baseline; the goal is met when both rows of a size say so.
    "P1/inproc/1000/two_cores": (">= 0.6x the bare queue, both pinned across two cores",
                                 lambda c: c["ratio"] >= 0.6),
    "P1/inproc/1000/one_core": (">= 0.6x the bare queue, both on one core", lambda c: c["ratio"] >= 0.6),
    "P1/inproc/10000/two_cores": (">= 0.6x the bare queue, both pinned across two cores",
                                  lambda c: c["ratio"] >= 0.6),
    "P1/inproc/10000/one_core": (">= 0.6x the bare queue, both on one core", lambda c: c["ratio"] >= 0.6),
    "P1/socket": (">= 1,000,000 changes/s to one client process, >= 0.5x the raw line stream",
                  lambda c: c["value"] >= 1_000_000 and c["ratio"] >= 0.5),
    "P2/tag_memory": ("<= 750 bytes per data tag including its properties", lambda c: c["value"] <= 750),
    "P2/config_memory": ("<= 750 resident bytes per datapoint of a loaded config.xml",
                         lambda c: c["value"] <= 750),
    "P3/config_load": ("<= 3x the bare Expat parse; 100,000 datapoints in under 1.2 s",
                       lambda c: c["ratio"] <= 3 and c["value"] < 1.2),
    "P3/config_load_traced": ("<= 1.2 s with the example config's trace masks on", lambda c: c["value"] <= 1.2),
    "P4/start_command": ("p99 <= 2 ms", lambda c: c["value"] <= 2),
    "P5/fault_event": ("p99 <= 600 ms", lambda c: c["value"] <= 600),
    "P6/call_event": ("p99 <= 5 ms", lambda c: c["value"] <= 5),
    "P7/active_object": ("ActiveObject >= 0.9x the bare queue, pinned", lambda c: c["ratio"] >= 0.9),
    "P7/timer_queue": ("TimerQueue >= 0.8x std::priority_queue", lambda c: c["ratio"] >= 0.8),
    "P8/command_parse": (">= 0.9x the bare Expat parse", lambda c: c["ratio"] >= 0.9),
}


def figure_of(name):
    """The figure id a benchmark name belongs to, or None."""
    for fig in GOALS:
        if name == fig or name.startswith(fig + "/"):
            return fig
    return None


def number(x):
    if x is None:
        return "-"
    if abs(x) >= 1000:
        return f"{x:,.0f}"
    if x == 0:
        return "0"
    if abs(x) >= 100:
        return f"{x:.1f}"
    if abs(x) >= 1:
        return f"{x:.3g}" if abs(x) < 10 else f"{x:.2f}"
    return f"{x:.3g}"


def load(paths):
    """Benchmark entries per figure (the last run of each) and the other benchmarks."""
    figures, others = {}, []
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            # A program that ended early leaves no or half a result: its figures read "not run".
            print(f"bench_table: skipped {path}: {e}", file=sys.stderr)
            continue
        for b in data.get("benchmarks", []):
            # Repetitions: their median stands for them; otherwise the plain run.
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            name = b.get("run_name") or b.get("name", "")
            fig = figure_of(name)
            if fig is None:
                others.append(b)
            elif b.get("run_type") == "aggregate" or fig not in figures or \
                    figures[fig].get("run_type") != "aggregate":
                figures[fig] = b
    return figures, others


def row_of(fig, b):
    goal, check = GOALS[fig]
    if b is None:
        return [fig, "not run", "", "", goal, ""]
    if b.get("error_occurred"):
        return [fig, "error: " + b.get("error_message", "?"), "", "", goal, "no"]
    unit = b.get("label", "")
    try:
        counters = {k: float(b[k]) for k in ("value", "baseline", "ratio")}
    except (KeyError, TypeError, ValueError):
        return [fig, "no value/baseline/ratio counters", "", "", goal, ""]
    value = f"{number(counters['value'])} {unit}".strip()
    if "p50" in b:
        value += f" (p50 {number(float(b['p50']))})"
    met = check(counters)
    return [fig, value, f"{number(counters['baseline'])} {unit}".strip(), number(counters["ratio"]), goal,
            "-" if met is None else ("yes" if met else "no")]


def print_table(rows, header):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    line = "  ".join("-" * w for w in widths)
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip())
    print(line)
    for r in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())


def main(argv):
    paths, failed = [], []
    it = iter(argv)
    for a in it:
        if a == "--failed":
            failed.append(next(it, ""))
        elif a.startswith("-"):
            print(__doc__, file=sys.stderr)
            return 2
        else:
            paths.append(a)
    figures, others = load(paths)
    rows = [row_of(fig, figures.get(fig)) for fig in GOALS]
    print_table(rows, ["figure", "value", "baseline", "ratio", "goal", "met"])
    if others:
        print()
        print("Other benchmarks (no goal):")
        skip = {"name", "run_name", "run_type", "family_index", "per_family_instance_index", "repetitions",
                "repetition_index", "threads", "iterations", "time_unit", "aggregate_name", "aggregate_unit"}
        for b in others:
            counters = ", ".join(f"{k}={number(v)}" for k, v in b.items()
                                 if k not in skip and isinstance(v, (int, float)))
            label = f" [{b['label']}]" if b.get("label") else ""
            print(f"  {b.get('name', '?')}: {counters}{label}")
    for f in failed:
        print(f"did not finish: {f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
