#!/usr/bin/env python3
"""Times whole runs of several programs, paired: each round runs every program once, in a
shuffled order, on the same input, so that what the machine does meanwhile falls on all of them
alike. Prints each program's median wall time and, against the first, the median of the
per-round ratios with its interquartile range.

Usage: paired.py --input FILE --rounds N --seed S PROGRAM...
"""
import argparse
import random
import statistics
import subprocess
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--input", required=True)
    parser.add_argument("--rounds", type=int, default=500)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    with open(args.input, "rb") as f:
        data = f.read()
    rng = random.Random(args.seed)
    times = {program: [] for program in args.programs}
    for round_number in range(args.rounds + 20):  # the first 20 rounds warm the caches
        order = list(args.programs)
        rng.shuffle(order)
        for program in order:
            start = time.perf_counter()
            done = subprocess.run([program], input=data, stdout=subprocess.DEVNULL)
            elapsed = time.perf_counter() - start
            if done.returncode != 0:
                raise SystemExit(f"{program} exited with {done.returncode}")
            if round_number >= 20:
                times[program].append(elapsed)
    first = args.programs[0]
    print(f"{'program':<32} {'median':>10}   ratio to {first} (median, interquartile range)")
    for program in args.programs:
        ratios = [t / f for t, f in zip(times[program], times[first])]
        q1, median, q3 = statistics.quantiles(ratios, n=4)
        print(f"{program:<32} {statistics.median(times[program]) * 1e3:>8.3f} ms   "
              f"{median:.3f} ({q1:.3f} to {q3:.3f})")


if __name__ == "__main__":
    main()
