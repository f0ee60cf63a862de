"""Times, interleaved round by round, (a) cat of the two inputs into one new
file, (b) lufrac-merge and (c) the same merge with the netCDF4 module, after a
warm-up round that is not kept; with --floor also (d) the tool's data path
alone (bench/datapath.c: the same reads, swaps and writes, no header work).  Each output is removed right after its run,
outside the timing, so that no unwritten output piles up and no background
write-back of one command lands in another's time.

Cases: 24 float variables + 40 categories on 1000 x 1000 and 2000 x 2000
cells (3000 x 3000 too with --large), and 2000 variables + 40 categories on
10 x 10 cells (the cost of many small variables).  Prints, per case, the
median time of each command and the ratios b/a and c/b as the median of the
per-round ratios with their range, the peak resident memory of (b), and
(b)'s growth at four times the cells.

  run.py BINARY WORKDIR [--smoke] [--reps N] [--large] [--cold] [--sync] [--floor DATAPATH]
    --smoke   small grids, one round: that it works
    --cold    before every run the inputs' pages are dropped from the page
              cache (POSIX_FADV_DONTNEED), and checked to be gone
    --sync    every command's time includes writing its output back to the
              disk (sync OUT), which is where allocated-but-unwritten blocks
              cost their conversion
    --floor   also times DATAPATH, the data path alone, on the gridded cases"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's, which has python3-netcdf4


def timed(argv, env=None):
    """Seconds of one run of ARGV."""
    start = time.perf_counter()
    proc = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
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


def resident_bytes(path):
    out = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES", path],
                         capture_output=True, text=True, check=True).stdout
    return int(out.split()[0])


def drop_from_cache(paths):
    """Drops the files' pages from the page cache and checks that they went."""
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)
        left = resident_bytes(path)
        if left > os.path.getsize(path) // 100:
            sys.exit(f"{path}: {left} bytes still in the page cache after POSIX_FADV_DONTNEED")


def spread(values):
    return f"{statistics.median(values):.2f} [{min(values):.2f} to {max(values):.2f}]"


class Case:
    """One pair of inputs, the three ways of merging them, and their times."""

    def __init__(self, binary, work, ncols, nvars, ncats, opts):
        os.makedirs(work, exist_ok=True)
        lu, inp = f"{work}/lufrac.nc", f"{work}/ingrid.nc"
        if not (os.path.exists(lu) and os.path.exists(inp)):
            subprocess.run([PYTHON, f"{HERE}/make_inputs.py", work, str(ncols), str(ncols), str(nvars),
                            str(ncats)], check=True)
            # Written back now, so that their pages are clean and can be
            # dropped in the cold mode.
            subprocess.run(["sync", lu, inp], check=True)
        self.inputs = [lu, inp]
        self.name = f"{ncols} x {ncols}, {nvars} variables + {ncats} categories"
        self.ncols = ncols
        self.opts = opts
        # The data path alone means something only where layers are large.
        self.keys = "abcd" if opts.floor and nvars < 100 else "abc"
        self.outs = {k: f"{work}/out-{k}.nc" for k in self.keys}
        self.env = dict(os.environ, LUFRAC=lu, INGRID=inp, OUTGRID=self.outs["b"])
        self.binary = binary
        argv = {
            "a": f"cat '{lu}' '{inp}' > '{self.outs['a']}'",
            "b": f"exec '{binary}'" if not opts.sync else f"'{binary}'",
            "c": f"'{PYTHON}' '{HERE}/merge_netcdf4.py' '{lu}' '{inp}' '{self.outs['c']}'",
        }
        if "d" in self.keys:
            argv["d"] = f"exec '{opts.floor}' {ncols * ncols * 4} '{self.outs['d']}' '{lu}' '{inp}'"
        if opts.sync:
            argv = {k: f"{v} && sync '{self.outs[k]}'" for k, v in argv.items()}
        self.argv = {k: ["/bin/sh", "-c", v] for k, v in argv.items()}
        self.times = {k: [] for k in self.keys}

    def run(self, k, keep):
        remove(self.outs[k])
        if self.opts.cold:
            drop_from_cache(self.inputs)
        seconds = timed(self.argv[k], env=self.env if k == "b" else None)
        remove(self.outs[k])
        if keep:
            self.times[k].append(seconds)

    def ratios(self, x, y):
        return [p / q for p, q in zip(self.times[x], self.times[y])]

    def peak_rss(self):
        remove(self.outs["b"])
        rss = peak_rss([self.binary], env=self.env)
        remove(self.outs["b"])
        return rss

    def report(self, idle_rss):
        t = {k: statistics.median(v) for k, v in self.times.items()}
        rss = self.peak_rss()
        layer_mib = self.ncols * self.ncols * 4 / 2**20
        print(f"{self.name}, {len(self.times['a'])} rounds:")
        print(f"  (a) cat {t['a']:.4f} s   (b) lufrac-merge {t['b']:.4f} s   (c) netCDF4 module {t['c']:.4f} s")
        print(f"  b/a = {spread(self.ratios('b', 'a'))}   c/b = {spread(self.ratios('c', 'b'))}")
        if "d" in self.keys:
            print(f"  (d) data path alone {t['d']:.4f} s   d/a = {spread(self.ratios('d', 'a'))}   "
                  f"b/d = {spread(self.ratios('b', 'd'))}")
        print(f"  peak resident memory of (b): {rss / 1024:.1f} MiB = two one-layer buffers "
              f"({2 * layer_mib:.1f} MiB) + {rss / 1024 - 2 * layer_mib:.1f} MiB "
              f"(the binary alone, with its libraries loaded: {idle_rss / 1024:.1f} MiB)")


class Options:
    def __init__(self, argv):
        self.smoke = "--smoke" in argv
        self.large = "--large" in argv
        self.cold = "--cold" in argv
        self.sync = "--sync" in argv
        self.floor = os.path.abspath(argv[argv.index("--floor") + 1]) if "--floor" in argv else None
        self.reps = int(argv[argv.index("--reps") + 1]) if "--reps" in argv else (1 if self.smoke else 9)


def main():
    binary, work = os.path.abspath(sys.argv[1]), sys.argv[2]
    opts = Options(sys.argv)
    base = 100 if opts.smoke else 1000
    grids = [base, 2 * base] + ([3 * base] if opts.large else [])
    idle_rss = peak_rss([binary, "--version"])
    # Each pair of inputs is made once and kept in a folder named after its
    # shape, so that runs of other sizes never reuse it.
    cases = [Case(binary, f"{work}/grid{n}-vars24", n, 24, 40, opts) for n in grids]
    many = 200 if opts.smoke else 2000
    cases.append(Case(binary, f"{work}/grid10-vars{many}", 10, many, 40, opts))
    mode = ("cold inputs" if opts.cold else "warm page cache") + (", output written back" if opts.sync else "")
    print(f"{mode}; ratios are medians of the per-round ratios, with their range")
    # Every case in every round, so that a slower spell of the machine falls
    # on all and not on one case's figures only; the first round warms up.
    # The commands take turns at going first: on this kind of machine a run
    # right after another has freed hundreds of megabytes can take twice as
    # long in the kernel (measured: 0.9 s instead of 0.4 s, all of it in
    # copying into new page-cache pages), and that should not always fall
    # on the same command.
    for rep in range(opts.reps + 1):
        for case in cases:
            n = len(case.keys)
            for k in case.keys[rep % n:] + case.keys[:rep % n]:
                case.run(k, keep=rep > 0)
    for case in cases:
        case.report(idle_rss)
    small, large = cases[0], cases[1]
    growth = [p / q for p, q in zip(large.times["b"], small.times["b"])]
    cat_growth = [p / q for p, q in zip(large.times["a"], small.times["a"])]
    print(f"(b) at four times the cells / at one: {spread(growth)}   (cat's own: {spread(cat_growth)})")


if __name__ == "__main__":
    main()
