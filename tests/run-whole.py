#!/usr/bin/env python3
"""Runs every test executable of a build tree whole: one process per executable with all its tests,
as a developer running it by hand would, where CTest gives each test a process of its own. Each runs
in the folder and with the environment its CTest entries set, under the sanitizer options of
scripts/test.sh and VEYR_CI=1. Prints each failing executable and ends with 1 when there is one.

In a cross tree CTest's command starts with the emulator (CMAKE_CROSSCOMPILING_EMULATOR): each
executable runs under it the same way. --label-exclude leaves out the tests with a label it matches,
as `ctest -LE` does: an executable runs with a negative --gtest_filter naming its left-out tests,
and one whose tests are all left out does not run. --others runs the CTest entries that are not a
discovered gtest (scripts, `cmake -P` checks, programs of their own) through ctest, the left-out
labels excepted. The executables start longest first, by the times the last run in this build tree
recorded, else by their count of tests (a Vulkan test counting as four): the longest sets the wall
time's floor.

Usage: tests/run-whole.py BUILD-DIR [--jobs N] [--timeout SECONDS] [--filter REGEX]
                          [--label-exclude REGEX] [--others] [--log-dir DIR]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor


class Executable:
    def __init__(self, command, props):
        self.command = command  # the emulator first in a cross tree, then the executable
        self.props = props
        self.tests = 0
        self.weight = 0  # a guess at its time when none is recorded
        self.left_out = []


def listed(build, label_exclude):
    """The executables of the discovered gtest entries, and the names of the other entries."""
    # CTest complains about executables not built yet, and still lists the others; a listing that
    # failed as a whole (a test discovery that timed out on a loaded machine) gives no JSON.
    shown = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], capture_output=True,
                           text=True)
    if not shown.stdout.strip():
        raise SystemExit("ctest listed no tests:\n" + shown.stderr)
    found = {}
    others = []
    for test in json.loads(shown.stdout)["tests"]:
        command = test.get("command") or []
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        excluded = bool(label_exclude) and any(re.search(label_exclude, label)
                                               for label in props.get("LABELS", []))
        at = next((i for i, arg in enumerate(command) if arg.startswith("--gtest_filter=")), None)
        if at is None or at == 0:
            # Scripts and unbuilt placeholders are left to CTest.
            if not excluded:
                others.append(test["name"])
            continue
        exe = found.setdefault(command[at - 1], Executable(command[:at], props))
        if excluded:
            exe.left_out.append(command[at].partition("=")[2])
        else:
            exe.tests += 1
            # A Vulkan test starts lavapipe and the validation layer: several times a plain one.
            exe.weight += 4 if any("vulkan" in label for label in props.get("LABELS", [])) else 1
    return {path: exe for path, exe in found.items() if exe.tests}, others


def environment_of(props):
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    env["VEYR_CI"] = "1"
    for entry in props.get("ENVIRONMENT", []):
        name, _, value = entry.partition("=")
        env[name] = value
    for entry in props.get("ENVIRONMENT_MODIFICATION", []):
        name, _, rest = entry.partition("=")
        op, _, value = rest.partition(":")
        old = env.get(name, "")
        if op in ("reset", "unset"):
            env.pop(name, None)
        elif op == "set":
            env[name] = value
        elif op == "string_append":
            env[name] = old + value
        elif op == "string_prepend":
            env[name] = value + old
        elif op in ("path_list_append", "cmake_list_append"):
            env[name] = old + (os.pathsep if op.startswith("path") else ";") + value if old else value
        elif op in ("path_list_prepend", "cmake_list_prepend"):
            env[name] = value + (os.pathsep if op.startswith("path") else ";") + old if old else value
        else:
            raise SystemExit(f"unknown environment modification {entry}")
    return env


def run(command, cwd, env, timeout):
    start = time.monotonic()
    try:
        done = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        code = done.returncode
        output = done.stdout
    except subprocess.TimeoutExpired as e:
        # The child is killed; a grandchild it started may still hold the pipe, but
        # subprocess.run reads no further once the time-out has passed.
        code = "timeout"
        output = e.stdout or b""
    return code, output.decode(errors="replace"), time.monotonic() - start


def run_executable(exe, timeout):
    command = list(exe.command)
    if exe.left_out:
        command.append("--gtest_filter=-" + ":".join(exe.left_out))
    return run(command, exe.props.get("WORKING_DIRECTORY"), environment_of(exe.props), timeout)


def run_others(build, names, label_exclude, jobs, timeout):
    # CTest's regular expressions take a backslash before any character as that character.
    pattern = "^(" + "|".join(re.sub(r"([.^$*+?()\[\]{}|\\])", r"\\\1", n) for n in names) + ")$"
    command = ["ctest", "--test-dir", build, "--output-on-failure", "-R", pattern, "-j", str(jobs),
               "--timeout", str(int(timeout))]
    if label_exclude:
        command += ["-LE", label_exclude]
    return run(command, None, dict(os.environ), None)


def passed_count(output):
    found = re.search(r"^\[  PASSED  \] (\d+) tests?\.", output, re.M)
    return int(found.group(1)) if found else 0


def failed_tests(output):
    """The names of the gtest tests the output reports failed, in order."""
    names = re.findall(r"^\[  FAILED  \] ([\w/]+\.[\w/]+)", output, re.MULTILINE)
    return list(dict.fromkeys(names))


def failure_excerpt(output, tail=60):
    """Each failed test's lines, from its start to its end; where none is found (a crash, a
    time-out, not a gtest program) the output's last lines, and then the whole output."""
    lines = output.splitlines()
    excerpt = []
    for name in failed_tests(output):
        start = next((i for i, l in enumerate(lines) if l.startswith("[ RUN      ] " + name)), None)
        end = next((i for i, l in enumerate(lines) if l.startswith("[  FAILED  ] " + name)), None)
        if start is not None and end is not None and start <= end:
            excerpt += lines[start:end + 1]
    if excerpt:
        return "\n".join(excerpt)
    return "\n".join(["[... the output's last lines ...]"] + lines[-tail:] + ["[... the whole output ...]", output])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=900, help="per executable")
    parser.add_argument("--filter", default="", help="only executables whose name matches")
    parser.add_argument("--log-dir", help="keep each failing executable's output here")
    parser.add_argument("--label-exclude", default="", help="leave out tests with a matching label")
    parser.add_argument("--others", action="store_true",
                        help="run the entries that are not gtest tests through ctest too")
    args = parser.parse_args()

    programs, others = listed(args.build, args.label_exclude)
    found = {path: exe for path, exe in programs.items()
             if re.search(args.filter, os.path.basename(path))}
    times_file = os.path.join(args.build, "Testing", "Temporary", "run-whole-times.json")
    try:
        with open(times_file) as f:
            times = json.load(f)
    except (OSError, ValueError):
        times = {}
    # Longest first; without a recorded time an executable counts by its tests, after those timed.
    order = sorted(found, key=lambda p: (p in times, times.get(p, 0), found[p].weight), reverse=True)
    failed = []
    passed = 0
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        jobs = []
        if args.others and others:
            # Short, and the scripts among them wait on their own children: among the first.
            jobs.append(("ctest others", pool.submit(run_others, args.build, others, args.label_exclude,
                                                     args.jobs, args.timeout)))
        jobs += [(path, pool.submit(run_executable, found[path], args.timeout)) for path in order]
        for path, job in jobs:
            code, output, took = job.result()
            name = os.path.basename(path)
            if path in found:
                times[path] = round(took, 1)
                count = passed_count(output)
            else:
                ran = re.search(r"tests passed, \d+ tests failed out of (\d+)", output)
                count = int(ran.group(1)) if ran and code == 0 else 0
            passed += count
            print(f"{'ok  ' if code == 0 else 'FAIL'} {name} ({code}, {took:.0f} s, {count} passed)", flush=True)
            if code != 0:
                failed.append((name, failed_tests(output)))
                if args.log_dir:
                    os.makedirs(args.log_dir, exist_ok=True)
                    with open(os.path.join(args.log_dir, name + ".log"), "w") as log:
                        log.write(output)
                elif args.others:
                    # The stage's own run: what failed is shown where it ran, the failed tests'
                    # own lines first (a long program's whole output may be cut where it is kept).
                    print(failure_excerpt(output), flush=True)
    try:
        os.makedirs(os.path.dirname(times_file), exist_ok=True)
        with open(times_file, "w") as f:
            json.dump(times, f, indent=1)
    except OSError:
        pass
    print(f"{len(failed)} of {len(jobs)} test executables fail when run whole; {passed} tests passed")
    for name, tests in failed:
        print(f"  {name}" + (": " + ", ".join(tests) if tests else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
