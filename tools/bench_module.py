"""Wall time of runs through the boardsim module, for tools/bench.sh:
   python3 tools/bench_module.py IMAGE RUNS [--fault KIND ...]
It prints the median and the fastest wall time in seconds and the stop.
Each run is a Board made and run to its end in this one interpreter (what a
test in pytest pays); the interpreter's own start is measured apart."""

import sys
import time

import boardsim


def main():
    image, runs = sys.argv[1], int(sys.argv[2])
    faults = [sys.argv[i + 1] for i in range(3, len(sys.argv) - 1) if sys.argv[i] == "--fault"]
    walls = []
    for _ in range(runs):
        start = time.perf_counter()
        with boardsim.Board(image, faults=faults) as board:
            result = board.run(time_limit=60.0)  # as bench.sh's --time-limit 60
        walls.append(time.perf_counter() - start)
    walls.sort()
    print(f"{walls[(len(walls) - 1) // 2]:.4f} {walls[0]:.4f} {result.reason.replace(' ', '-')}")


main()
