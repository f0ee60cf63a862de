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


def measure(binary, work, ncols, reps):
    os.makedirs(work, exist_ok=True)
    lu, inp = f"{work}/lufrac.nc", f"{work}/ingrid.nc"
    if not (os.path.exists(lu) and os.path.exists(inp)):
        subprocess.run([PYTHON, f"{HERE}/make_inputs.py", work, str(ncols), str(ncols)], check=True)
    outs = {k: f"{work}/out-{k}.nc" for k in "abc"}
    env = dict(os.environ, LUFRAC=lu, INGRID=inp, OUTGRID=outs["b"])
    runs = {
        "a": lambda: timed(["/bin/sh", "-c", f"cat '{lu}' '{inp}' > '{outs['a']}'"]),
        "b": lambda: timed([binary], env=env),
        "c": lambda: timed([PYTHON, f"{HERE}/merge_netcdf4.py", lu, inp, outs["c"]]),
    }
    times = {k: [] for k in runs}
    for rep in range(reps + 1):  # the first round warms the cache and is not kept
        for k, run in runs.items():
            remove(outs[k])
            seconds = run()
            if rep > 0:
                times[k].append(seconds)
    remove(outs["b"])
    rss = peak_rss([binary], env=env)
    for path in outs.values():
        remove(path)
    return {k: statistics.median(v) for k, v in times.items()}, rss


def main():
    binary, work = os.path.abspath(sys.argv[1]), sys.argv[2]
    smoke = "--smoke" in sys.argv
    reps = int(sys.argv[sys.argv.index("--reps") + 1]) if "--reps" in sys.argv else (1 if smoke else 9)
    base = 100 if smoke else 1000
    idle_rss = peak_rss([binary, "--version"])
    results = {}
    for ncols in (base, 2 * base):
        med, rss = measure(binary, f"{work}/grid{ncols}", ncols, reps)
        results[ncols] = med
        layer_mib = ncols * ncols * 4 / 2**20
        print(f"{ncols} x {ncols}, 24 variables + 40 categories, median of {reps}:")
        print(f"  (a) cat {med['a']:.3f} s   (b) lufrac-merge {med['b']:.3f} s   (c) netCDF4 module {med['c']:.3f} s")
        print(f"  b/a = {med['b'] / med['a']:.2f}   c/b = {med['c'] / med['b']:.2f}")
        print(f"  peak resident memory of (b): {rss / 1024:.1f} MiB = two one-layer buffers "
              f"({2 * layer_mib:.1f} MiB) + {rss / 1024 - 2 * layer_mib:.1f} MiB "
              f"(the binary alone, with its libraries loaded: {idle_rss / 1024:.1f} MiB)")
    print(f"(b) at four times the cells / at one: {results[2 * base]['b'] / results[base]['b']:.2f}")


if __name__ == "__main__":
    main()
