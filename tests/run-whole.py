#!/usr/bin/env python3
"""Runs every test executable of a build tree whole: one process per executable with all its tests,
as a developer running it by hand would, where CTest gives each test a process of its own. Each runs
in the folder and with the environment its CTest entries set, under the sanitizer options of
scripts/test.sh and VEYR_CI=1. Prints each failing executable and ends with 1 when there is one.

Usage: tests/run-whole.py BUILD-DIR [--jobs N] [--timeout SECONDS] [--filter REGEX]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor


def executables(build):
    # CTest complains about executables not built yet, and still lists the others; a listing that
    # failed as a whole (a test discovery that timed out on a loaded machine) gives no JSON.
    shown = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], capture_output=True,
                           text=True)
    if not shown.stdout.strip():
        raise SystemExit("ctest listed no tests:\n" + shown.stderr)
    found = {}
    for test in json.loads(shown.stdout)["tests"]:
        command = test.get("command") or []
        # Only the discovered gtest entries; scripts and unbuilt placeholders are left to CTest.
        if len(command) < 2 or not command[1].startswith("--gtest_filter="):
            continue
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        found.setdefault(command[0], props)
    return found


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


def run(exe, props, timeout):
    start = time.monotonic()
    try:
        done = subprocess.run([exe], cwd=props.get("WORKING_DIRECTORY"), env=environment_of(props),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        code = done.returncode
        output = done.stdout + done.stderr
    except subprocess.TimeoutExpired as e:
        code = "timeout"
        output = (e.stdout or b"") + (e.stderr or b"")
    return exe, code, output.decode(errors="replace"), time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=900, help="per executable")
    parser.add_argument("--filter", default="", help="only executables whose name matches")
    parser.add_argument("--log-dir", help="keep each failing executable's output here")
    args = parser.parse_args()

    found = {exe: p for exe, p in executables(args.build).items()
             if re.search(args.filter, os.path.basename(exe))}
    failed = []
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for exe, code, output, took in pool.map(lambda e: run(e, found[e], args.timeout), sorted(found)):
            name = os.path.basename(exe)
            print(f"{'ok  ' if code == 0 else 'FAIL'} {name} ({code}, {took:.0f} s)", flush=True)
            if code != 0:
                failed.append(name)
                if args.log_dir:
                    os.makedirs(args.log_dir, exist_ok=True)
                    with open(os.path.join(args.log_dir, name + ".log"), "w") as log:
                        log.write(output)
    print(f"{len(failed)} of {len(found)} test executables fail when run whole")
    for name in failed:
        print(f"  {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
