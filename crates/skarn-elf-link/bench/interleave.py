#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs link commands interleaved and reports wall time and peak memory.

Usage: interleave.py --runs N [--seed S] [--json OUT] PLAN

PLAN is a JSON list of {"job", "name", "cwd", "argv"[, "cpus": N]}. The jobs
are measured one after the other, in the plan's order: after one untimed
round of a job's commands (caches warm), each round runs each of them once,
in an order of its own shuffled from --seed (default 1, so that a run can be
repeated), so that no command always follows the same one. On a shared
machine what ran just before a command moves its time by a tenth or more,
and most of all another job's gigabyte: run among every job's commands, a
medium-job command would follow a large one in some rounds and not in
others, as the shuffle fell. A command with "cpus" is pinned with taskset
to the last N of the CPUs this process may run on (the same ones for every
command). Wall time is measured around `/usr/bin/time -f %M`, which gives
the peak resident set (a few hundred microseconds of its own are in every
figure alike). Prints,
per job, the median and the range (min-max) of both, then the ratios that the
linker's goals are stated in, for the commands named skarn, skarn-t1, lld,
lld-t1 and mold:
  wall:  skarn / the faster of lld and mold          (goal at most 0.5)
  peak:  skarn / mold                                 (goal at most 0.8)
  wall:  skarn-t1 / lld-t1                            (goal at most 0.7)
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time


CPUS = sorted(os.sched_getaffinity(0))


def run_once(command, memory_file):
    argv = ["/usr/bin/time", "-f", "%M", "-o", memory_file]
    if command.get("cpus"):
        argv += ["taskset", "-c", ",".join(map(str, CPUS[-command["cpus"]:]))]
    argv += command["argv"]
    started = time.perf_counter()
    done = subprocess.run(argv, cwd=command["cwd"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    wall = time.perf_counter() - started
    if done.returncode != 0:
        sys.exit("interleave: %s/%s failed (%d): %s" % (command["job"], command["name"],
                                                         done.returncode,
                                                         done.stderr.decode(errors="replace")))
    with open(memory_file) as f:
        kib = int(f.read().split()[-1])
    return wall, kib


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "all": values}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--json")
    parser.add_argument("plan")
    args = parser.parse_args()
    with open(args.plan) as f:
        plan = json.load(f)
    memory_file = tempfile.mkstemp(prefix="interleave-")[1]
    walls = {id(c): [] for c in plan}
    peaks = {id(c): [] for c in plan}
    jobs = {}
    for command in plan:
        jobs.setdefault(command["job"], []).append(command)
    try:
        order = random.Random(args.seed)
        for commands in jobs.values():
            for command in commands:  # the untimed round
                run_once(command, memory_file)
            for _ in range(args.runs):
                round_ = commands[:]
                order.shuffle(round_)
                for command in round_:
                    wall, kib = run_once(command, memory_file)
                    walls[id(command)].append(wall)
                    peaks[id(command)].append(kib)
    finally:
        os.unlink(memory_file)

    results = {}
    for command in plan:
        results.setdefault(command["job"], {})[command["name"]] = {
            "wall_s": summary(walls[id(command)]),
            "peak_mib": summary([kib / 1024 for kib in peaks[id(command)]]),
        }
    for job, commands in results.items():
        print("\n%s job, %d runs each (median, min-max):" % (job, args.runs))
        print("  %-14s %24s %26s" % ("", "wall s", "peak MiB"))
        for name, r in commands.items():
            w, m = r["wall_s"], r["peak_mib"]
            print("  %-14s %8.3f (%.3f-%.3f) %9.1f (%.1f-%.1f)" % (
                name, w["median"], w["min"], w["max"], m["median"], m["min"], m["max"]))
        ratios = {}

        def med(name, what):
            return commands[name][what]["median"] if name in commands else None

        if med("skarn", "wall_s") and med("lld", "wall_s") and med("mold", "wall_s"):
            faster = min(("lld", "mold"), key=lambda n: med(n, "wall_s"))
            ratios["wall skarn / faster peer (%s)" % faster] = (
                med("skarn", "wall_s") / med(faster, "wall_s"), 0.5)
        if med("skarn", "peak_mib") and med("mold", "peak_mib"):
            ratios["peak skarn / mold"] = (med("skarn", "peak_mib") / med("mold", "peak_mib"), 0.8)
        if med("skarn-t1", "wall_s") and med("lld-t1", "wall_s"):
            ratios["wall skarn --threads 1 / lld --threads=1"] = (
                med("skarn-t1", "wall_s") / med("lld-t1", "wall_s"), 0.7)
        for text, (ratio, goal) in ratios.items():
            print("  %-46s %6.2f  (goal <= %.1f: %s)" % (text, ratio, goal,
                                                          "met" if ratio <= goal else "not met"))
        results[job] = {"commands": commands, "ratios": {k: v[0] for k, v in ratios.items()}}
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
