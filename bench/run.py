"""Times, in one run and alternating, (a) cat of the two inputs into one new
file, (b) lufrac-merge and (c) the same merge with the netCDF4 module, after a
warm-up, with the page cache warm.  Prints medians, b/a, c/b, the peak
resident memory of (b), and (b)'s time at four times the cells over its time
at one.  Usage: run.py BINARY WORKDIR [--smoke] [--reps N]"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's, which has python3-netcdf4


def timed(argv, env=None, stdout=subprocess.DEVNULL):
    """Seconds of one run of ARGV."""
    start = time.perf_counter()
    proc = subprocess.run(argv, env=env, stdout=stdout, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"{argv[0]} failed: {proc.stderr.decode()}")
    return seconds


def peak_rss(argv, env=None):
    """Peak resident KiB of one run of ARGV, as GNU time reports it.  A child's
    own resource usage would not do: Linux counts in it the memory of the
    process it was forked from, here the whole Python interpreter."""
    with tempfile.NamedTemporaryFile(mode="r") as report:
        timed(["/usr/bin/time", "-f", "%M", "-o", report.name] + argv, env=env)
        return int(report.read().split()[-1])


def remove(path):
    if os.path.exists(path):
        os.remove(path)


class Pair:
    """One grid's inputs, the three ways of merging them, and their times."""

    def __init__(self, binary, work, ncols):
        os.makedirs(work, exist_ok=True)
        lu, inp = f"{work}/lufrac.nc", f"{work}/ingrid.nc"
        if not (os.path.exists(lu) and os.path.exists(inp)):
            subprocess.run([PYTHON, f"{HERE}/make_inputs.py", work, str(ncols), str(ncols)], check=True)
        self.ncols = ncols
        self.outs = {k: f"{work}/out-{k}.nc" for k in "abc"}
        self.env = dict(os.environ, LUFRAC=lu, INGRID=inp, OUTGRID=self.outs["b"])
        self.binary = binary
        self.argv = {
            "a": ["/bin/sh", "-c", f"cat '{lu}' '{inp}' > '{self.outs['a']}'"],
            "b": [binary],
            "c": [PYTHON, f"{HERE}/merge_netcdf4.py", lu, inp, self.outs["c"]],
        }
        self.times = {k: [] for k in "abc"}

    def run(self, k, keep):
        remove(self.outs[k])
        seconds = timed(self.argv[k], env=self.env if k == "b" else None)
        if keep:
            self.times[k].append(seconds)

    def median(self, k):
        return statistics.median(self.times[k])

    def peak_rss(self):
        remove(self.outs["b"])
        rss = peak_rss([self.binary], env=self.env)
        for path in self.outs.values():
            remove(path)
        return rss


def main():
    binary, work = os.path.abspath(sys.argv[1]), sys.argv[2]
    smoke = "--smoke" in sys.argv
    reps = int(sys.argv[sys.argv.index("--reps") + 1]) if "--reps" in sys.argv else (1 if smoke else 9)
    base = 100 if smoke else 1000
    idle_rss = peak_rss([binary, "--version"])
    pairs = [Pair(binary, f"{work}/grid{n}", n) for n in (base, 2 * base)]
    # Both grids in every round, so that a slower spell of the machine falls
    # on both and not on one grid's figures only; the first round warms the
    # cache and is not kept.
    for rep in range(reps + 1):
        for pair in pairs:
            for k in "abc":
                pair.run(k, keep=rep > 0)
    for pair in pairs:
        n = pair.ncols
        a, b, c = pair.median("a"), pair.median("b"), pair.median("c")
        rss = pair.peak_rss()
        layer_mib = n * n * 4 / 2**20
        print(f"{n} x {n}, 24 variables + 40 categories, median of {reps}:")
        print(f"  (a) cat {a:.3f} s   (b) lufrac-merge {b:.3f} s   (c) netCDF4 module {c:.3f} s")
        print(f"  b/a = {b / a:.2f}   c/b = {c / b:.2f}")
        print(f"  peak resident memory of (b): {rss / 1024:.1f} MiB = two one-layer buffers "
              f"({2 * layer_mib:.1f} MiB) + {rss / 1024 - 2 * layer_mib:.1f} MiB "
              f"(the binary alone, with its libraries loaded: {idle_rss / 1024:.1f} MiB)")
    small, large = pairs
    print(f"(b) at four times the cells / at one: {large.median('b') / small.median('b'):.2f}"
          f"   (cat's own: {large.median('a') / small.median('a'):.2f})")


if __name__ == "__main__":
    main()
