#!/usr/bin/env python3
"""Runs the benchmark binaries and prints every hot path beside its bare baseline.

Naming rule, which every benchmark in bench/ follows:
  BM_<Path>                  a hot path of the library;
  BM_<Path>Baseline_<What>   a bare baseline of that path, doing the same work without the library;
  BM_<Path>Report_<What>     a figure reported beside the path, without a ratio.
A variant (/<args>, /threads:N) of a path pairs with the same variant of its baseline, or with
the baseline's only variant. A path without a baseline, or a baseline or report without its
path, is an error: the script prints them and exits with 1. So is a path whose process fails or
whose benchmark stops with an error in any repetition: it gives no figures, and is named at the
end. So is a ratio above its aim: the table marks it, and the end names it with its ratio and
its aim.

The ratio is ours / bare of the medians over the repetitions, in the time the benchmark
reports (real time where it uses real or manual time, else CPU time). Aims are upper bounds on
that ratio; a bandwidth aim ("at least 0.7x of memcpy's bandwidth") is shown as its time bound.

Each path runs in a process of its own, with its baselines and reports, and the repetitions of
those benchmarks interleaved in random order (--benchmark_enable_random_interleaving): both
sides of a pair are sampled over the same stretch of time, so a change in the machine's speed
during the run (another vCPU's load on the host, the scheduler moving the thread to a slower
core) falls on both, and nothing an earlier path left behind in the process runs beside them.

Every benchmark runs the repetitions --repetitions asks for, none fixes its own count; a path
whose calls take a few nanoseconds runs a multiple of them (MORE_REPETITIONS), so that its
medians and its baselines' fall in the same speed state of the machine.

Usage: bench/ratios.py [--build DIR] [--repetitions N] [--filter REGEX] [--cores LIST]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

# (path, baseline) -> upper bound on ours / bare, with the words of the aim.
AIMS = {
    ("BM_ConfigTypedReadUnsetKey", "Getenv"): (2.0, "2x"),
    # Against the line built by hand. The bare send of a ready line (ZmqSend) is printed beside
    # it without an aim: it leaves out the clock read, the prefix and the socket's lock that
    # every line needs, which alone come to about twice the send.
    ("BM_LogLineNoCollector", "ClockPrefixZmqSend"): (1.3, "1.3x"),
    ("BM_RequesterRoundTrip", "UnixPingPong"): (1.5, "1.5x"),
    ("BM_CompositorGetAdapterId", "RawSocket"): (1.5, "1.5x"),
    ("BM_FetchEyeTrackingRecord", "RegionPinCopy"): (1.5, "1.5x"),
    ("BM_FetchEyeImage", "Memcpy"): (1 / 0.7, ">=0.7x bandwidth"),
    ("BM_HeadsetFetchThenGaze", "ExchangeLockCopy"): (1.5, "1.5x"),
    ("BM_CApiGetGazeVector", "DirectPlusConfigRead"): (1.5, "1.5x"),
    ("BM_GazeCast", "BareCast"): (1.5, "1.5x"),
    ("BM_EyeFrameWake", "BareSemaphore"): (1.5, "1.5x (p50)"),
    ("BM_ImagePngLoad", "LibpngDecode"): (1.1, "1.1x"),
    ("BM_ImageConvertToBGRA32/FromRGB24", "Memcpy"): (1 / 0.5, ">=0.5x bandwidth"),
    ("BM_ImageConvertToBGRA32/FromRGBA32", "Memcpy"): (1 / 0.7, ">=0.7x bandwidth"),
    ("BM_ImageFlip", "Memcpy"): (1 / 0.5, ">=0.5x bandwidth"),
    ("BM_ImageSubImageWithCopy", "Memcpy"): (1 / 0.8, ">=0.8x bandwidth"),
    ("BM_RenderTextureToSharedMem", "MemsetMemcpy"): (2.0, "2x"),
    ("BM_RenderTextureImport", "Exchange"): (3.0, "3x"),
    ("BM_RenderPassDrawWithoutWaiting", "BareWalk"): (1.5, "1.5x"),
    ("BM_TextCreate", "FreeType"): (1.5, "1.5x"),
    ("BM_StagingUpload", "Chunks"): (1.2, "1.2x"),
    ("BM_TextureRepeatedLoadBGRA", "Upload"): (1.25, "1.25x"),
    ("BM_EntityDraws", "Bare"): (1.5, "1.5x"),
    ("BM_PassFrame", "Bare"): (1.3, "1.3x"),
    ("BM_RoadSubmission", "Bare"): (1.3, "1.3x"),
    ("BM_CompositorSubmit", "TexturedQuads"): (1.2, "1.2x"),
    ("BM_LayerBlockFlip", "SharedMutex"): (1.1, "1.1x"),
    ("BM_LayerBlockFlip", "LockWord"): (1.1, "1.1x"),
    ("BM_RenderPoseRead", "RegionPinCopy"): (1.5, "1.5x"),
    ("BM_AnalyticsRecordEvent", "SerializeAndQueue"): (4.0, "4x"),
    ("BM_BackbufferFrame", "Swapchain"): (1.2, "1.2x"),
    ("BM_GlWrapperGetError", "DirectPointer"): (1.1, "1.1x"),
    ("BM_GlJobOutermostEmpty", "MakeCurrent"): (1.5, "1.5x"),
    ("BM_GlSetStateEveryField", "BareCalls"): (1.2, "1.2x"),
    # The load flips the rows (GL's first row is the bottom one) into a copy of its own, as the
    # caller keeps the picture: the aim holds against the bare upload that does the same. The
    # upload of a picture flipped beforehand is printed beside it.
    ("BM_GlTextureLoad1024", "FlippedCopyAndTexImage"): (1.3, "1.3x"),
    ("BM_GlDrawPassFrame/256", "BareFrame"): (1.2, "1.2x"),
    ("BM_DrmPageFlipWakesBlockedWaiter", "PollReadAndNotify"): (1.5, "1.5x"),
    ("BM_MacCompositorSubmitAppleGL", "TexturedQuads"): (1.3, "1.3x"),
    ("BM_MetalCopyPass", "BareCalls"): (2.0, "2x"),
}

# Path -> how many times --repetitions it runs, with its baselines: calls of a few nanoseconds,
# which the machine's speed states (moving a call by half its time) outweigh, need more samples
# for medians that fall in the same state.
MORE_REPETITIONS = {
    "BM_GlWrapperGetError": 3,
    "BM_LayerBlockFlip": 2,
}

NAME = re.compile(r"^(BM_[A-Za-z0-9_]+?)(?:(Baseline|Report)_([A-Za-z0-9_]+))?$")
TIME_KINDS = ("real_time", "manual_time")


def split(run_name):
    """'BM_X/16/real_time/threads:8' -> ('BM_X', '16/threads:8', 'real')."""
    parts = run_name.split("/")
    kind = "real" if any(p in TIME_KINDS for p in parts) else "cpu"
    # The time kind and a fixed repetition count name no variant of their own.
    parts = [p for p in parts if p not in TIME_KINDS and not p.startswith("repeats:")]
    return parts[0], "/".join(parts[1:]), kind


def listed(binary, regex):
    """The base names the binary holds (matching regex), in the binary's order."""
    cmd = [binary, "--benchmark_list_tests=true"] + ([f"--benchmark_filter={regex}"] if regex else [])
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True, cwd=os.path.dirname(binary)).stdout
    names = []
    for line in out.split():
        base = split(line)[0]
        if base not in names:
            names.append(base)
    return names


def groups(names):
    """Path name -> the benchmarks that run with it (the path, its baselines and reports); a name
    that does not follow the rule or whose path is missing runs alone, so that it is reported."""
    found = {}
    for base in names:
        m = NAME.match(base)
        found.setdefault(m.group(1) if m else base, []).append(base)
    return found


def run(binary, repetitions, names, cores):
    filt = "^(" + "|".join(re.escape(n) for n in names) + ")(/|$)"
    # Every repetition is reported, not only the aggregates: a repetition that stopped with an
    # error shows only in its own row, and the aggregates are made from the others.
    cmd = [binary, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
           "--benchmark_enable_random_interleaving=true", f"--benchmark_filter={filt}"]
    if cores:
        cmd = ["taskset", "-c", cores] + cmd
    print("running:", " ".join(cmd), file=sys.stderr, flush=True)
    # Into a file, not a pipe: a simulated service the benchmark started and left running when
    # it failed would hold a pipe open, and the read would never end.
    with tempfile.TemporaryFile() as out:
        subprocess.run(cmd, check=True, stdout=out, cwd=os.path.dirname(binary))
        out.seek(0)
        return json.loads(out.read())["benchmarks"]


def medians(entries):
    """name -> (variant, median seconds, kind) of each base name, from the aggregate rows."""
    found = {}
    for e in entries:
        if e.get("run_type") != "aggregate" or e.get("aggregate_name") != "median":
            continue
        base, variant, kind = split(e["run_name"])
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[e["time_unit"]]
        value = (e["real_time"] if kind == "real" else e["cpu_time"]) * unit
        found.setdefault(base, {})[variant] = (value, kind)
    return found


def fmt(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def aim_for(path, variant, what):
    return AIMS.get((f"{path}/{variant}", what)) or AIMS.get((path, what))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(here, "..", "build", "release"),
                        help="a Release build tree (default: build/release)")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--filter", default="", help="regular expression on the path's name")
    parser.add_argument("--cores", default="", help="CPU list for taskset, e.g. 0,1")
    args = parser.parse_args()

    binaries = [os.path.join(os.path.abspath(args.build), "bench", b) for b in ("veyr_bench", "veyr_mac_bench")]
    binaries = [b for b in binaries if os.path.exists(b)]
    if not binaries:
        sys.exit(f"no benchmark binary under {args.build}/bench; build the target veyr_bench")

    # A path whose process fails is named at the end; the others' figures are kept.
    found, failed = {}, []
    for binary in binaries:
        for path, names in groups(listed(binary, args.filter)).items():
            where = f"{path} ({os.path.basename(binary)})"
            asked = args.repetitions * MORE_REPETITIONS.get(path, 1)
            try:
                entries = run(binary, asked, names, args.cores)
            except (subprocess.CalledProcessError, json.JSONDecodeError, KeyError) as e:
                failed.append(f"{where}: {e}")
                continue
            # A path with a failed repetition gives no figures: the others' medians would hide it.
            skipped = sorted({f"{e['name']}: {e.get('error_message', '')}" for e in entries if e.get("error_occurred")})
            # A benchmark that fixes its own count would run other repetitions than asked for.
            skipped += sorted({f"{e['run_name']}: fixes its own repetitions ({e['repetitions']})" for e in entries
                               if e.get("repetitions") not in (None, asked)})
            if skipped:
                failed.append(f"{where}: " + "; ".join(skipped))
            else:
                found.update(medians(entries))

    paths, companions, errors = {}, [], []
    for base in found:
        m = NAME.match(base)
        if not m:
            errors.append(f"{base}: name does not follow the rule")
        elif m.group(2):
            companions.append((m.group(1), m.group(2), m.group(3), base))
        else:
            paths.setdefault(base, {"Baseline": [], "Report": []})
    for path, kind, what, base in companions:
        if path not in paths:
            errors.append(f"{base}: no path {path}")
        else:
            paths[path][kind].append((what, base))

    rows, missed = [], []
    for path in sorted(paths):
        if not paths[path]["Baseline"]:
            errors.append(f"{path}: no baseline")
            continue
        for variant, (ours, kind) in sorted(found[path].items()):
            label = f"{path}/{variant}" if variant else path
            for what, base in sorted(paths[path]["Baseline"]):
                bare_variants = found[base]
                if variant in bare_variants:
                    bare = bare_variants[variant][0]
                elif len(bare_variants) == 1:
                    bare = next(iter(bare_variants.values()))[0]
                else:
                    errors.append(f"{label}: {base} has no variant {variant!r}")
                    continue
                ratio = ours / bare
                aim = aim_for(path, variant, what)
                holds = "-" if not aim else ("yes" if ratio <= aim[0] else "NO")
                if holds == "NO":
                    missed.append(f"{label} against {base}: {ratio:.2f}x, aim {aim[1]}")
                rows.append((label, what, fmt(ours), fmt(bare), f"{ratio:.2f}x", kind,
                             aim[1] if aim else "-", holds))
            for what, base in sorted(paths[path]["Report"]):
                for rv, (value, rkind) in sorted(found[base].items()):
                    rows.append((f"  {base}" + (f"/{rv}" if rv else ""), "(report)", fmt(value), "", "",
                                 rkind, "", ""))

    header = ("path", "baseline", "ours", "bare", "ratio", "time", "aim", "holds")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))
    if errors:
        print("\nunpaired:", file=sys.stderr)
        for e in errors:
            print("  " + e, file=sys.stderr)
    if failed:
        print("\nfailed:", file=sys.stderr)
        for f in failed:
            print("  " + f, file=sys.stderr)
    if missed:
        print("\naims not held:", file=sys.stderr)
        for m in missed:
            print("  " + m, file=sys.stderr)
    return 1 if errors or failed or missed else 0


if __name__ == "__main__":
    sys.exit(main())
