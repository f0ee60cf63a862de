"""Times, interleaved round by round, (a) cat of the two inputs into one new
file, (b) lufrac-merge and (c) the same merge with the netCDF4 module, after a
warm-up round that is not kept; with --floor also (d) the tool's data path
alone (bench/datapath.c: the same reads, swaps and writes, no header work),
and with --variant also (v) another build of the tool, against (b); and
(e) lufrac-merge --deflate against (f) nccopy -d1 -s of (b)'s output (made
once, outside the timing), the user's way to the same compressed file, and
on the gridded cases the same two on one processor (taskset -c 0): (g) and
(h), with the sizes of both outputs and (e)'s peak memory on 1, 4 and all
the processors, beside what its --check says.  Each
output is removed right after its run, outside the timing, so that no
unwritten output piles up and no background write-back of one command lands
in another's time.

Cases: 24 float variables + 40 categories on 1000 x 1000 and 2000 x 2000
cells (with --large 500 x 500, 3000 x 3000 and 4000 x 4000 too), and 2000
variables + 40 categories on 10 x 10 cells (the cost of many small
variables).  Prints, per case, the median time of each command and the
ratios b/a and c/b as the median of the per-round ratios with their range,
the peak resident memory of (b), and (b)'s time per gigabyte moved at each
grid size.  The inputs are made in WORKDIR and removed at the end (--keep
keeps them for the next run).

  run.py BINARY WORKDIR [--smoke] [--reps N] [--large] [--grids N,N...] [--cold] [--sync]
                        [--floor DATAPATH] [--variant BINARY] [--no-netcdf4] [--no-deflate] [--keep]
    --smoke    small grids, one round: that it works
    --grids    these grid sizes (cells a side) instead
    --cold     before every run the inputs' pages are dropped from the page
               cache (POSIX_FADV_DONTNEED), and checked to be gone
    --sync     every command's time includes writing its output back to the
               disk (sync OUT), which is where allocated-but-unwritten blocks
               cost their conversion
    --floor    also times DATAPATH, the data path alone, on the gridded cases
    --variant  also times BINARY, another build of the tool, against (b)
    --no-netcdf4  leaves (c) out, which takes most of a run's time
    --no-deflate  leaves (e) to (h) out, which take much of the rest
(c) needs the netCDF4 module in the Python that runs this; without it (c) is
left out, and one line says so."""
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = sys.executable


def has_netcdf4():
    return subprocess.run([PYTHON, "-c", "import netCDF4, numpy"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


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
    """Drops the files' pages from the page cache and checks that they went.
    Pages that the kernel is busy with at that moment stay, which happens on
    a loaded machine: the advice is given again, a few times, before this
    gives up."""
    for path in paths:
        for tries in range(1, 6):
            fd = os.open(path, os.O_RDONLY)
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)
            left = resident_bytes(path)
            if left <= os.path.getsize(path) // 100:
                break
            if tries == 5:
                sys.exit(f"{path}: {left} bytes still in the page cache after POSIX_FADV_DONTNEED")
            time.sleep(0.1 * tries)


def free_page_reporting():
    """The smallest block of free memory (as a power of two of pages) that this
    machine hands back to its host, when it is a virtual machine whose balloon
    device takes free memory back (free page reporting), with the setting that
    stops it (one more than the largest block); else None.  The next
    use of such memory waits for the host to give it again, which slows the
    kernel's large page-cache allocations of a new file and makes times vary
    from run to run by tens of percent."""
    param = "/sys/module/page_reporting/parameters/page_reporting_order"
    balloons = "/sys/bus/virtio/drivers/virtio_balloon"
    try:
        with open(param) as f:
            order = int(f.read())
        with open("/proc/buddyinfo") as f:
            orders = len(f.readline().split()) - 4
        # A device's features are a string of 0s and 1s, bit 0 first; bit 5:
        # it takes reports of free memory.
        features = [pathlib.Path(balloons, dev, "features").read_text() for dev in os.listdir(balloons)
                    if dev.startswith("virtio")]
        reporting = any(len(bits) > 5 and bits[5] == "1" for bits in features)
    except (OSError, ValueError):
        return None
    return (order, orders) if reporting and order < orders else None


def processor_sets():
    """Sets of the processors this run may use, for taskset: the first, the
    first four and all, each with its count."""
    cpus = sorted(os.sched_getaffinity(0))
    sets = [cpus[:1], cpus[:4], cpus]
    seen = []
    for s in sets:
        if s not in seen:
            seen.append(s)
    return [(",".join(map(str, s)), len(s)) for s in seen]


def check_memory(argv, env):
    """What lufrac-merge --check says of the threads and memory of the merge
    ARGV (its lines "threads: N" and "memory: M MiB")."""
    out = subprocess.run(argv + ["--check"], env=env, capture_output=True, text=True).stdout
    said = {line.split(": ")[0]: line.split(": ")[1] for line in out.splitlines()
            if line.startswith(("threads: ", "memory: "))}
    return f"threads: {said.get('threads', '?')}, memory: {said.get('memory', '?')}"


def spread(values, digits=2):
    return f"{statistics.median(values):.{digits}f} [{min(values):.{digits}f} to {max(values):.{digits}f}]"


def input_bytes(ncols, nvars, ncats):
    """Bytes of the two inputs of a case (the headers left out), and so of its output."""
    return ncols * ncols * 4 * (nvars + ncats)


class Case:
    """One pair of inputs, the ways of merging them, and their times."""

    def __init__(self, binary, work, ncols, nvars, ncats, opts):
        os.makedirs(work, exist_ok=True)
        lu, inp = f"{work}/lufrac.nc", f"{work}/ingrid.nc"
        self.work = work
        self.made = not (os.path.exists(lu) and os.path.exists(inp))
        if self.made:
            subprocess.run([PYTHON, f"{HERE}/make_inputs.py", work, str(ncols), str(ncols), str(nvars),
                            str(ncats)], check=True)
            # Written back now, so that their pages are clean and can be
            # dropped in the cold mode.
            subprocess.run(["sync", lu, inp], check=True)
        self.inputs = [lu, inp]
        self.name = f"{ncols} x {ncols}, {nvars} variables + {ncats} categories"
        self.ncols = ncols
        self.bytes = input_bytes(ncols, nvars, ncats)
        self.opts = opts
        gridded = nvars < 100
        self.keys = "ab" + ("c" if opts.netcdf4 else "") + ("d" if opts.floor and gridded else "")
        self.keys += "v" if opts.variant else ""
        self.keys += ("ef" + ("gh" if gridded else "")) if opts.deflate else ""
        self.outs = {k: f"{work}/out-{k}.nc" for k in "abcdvefgh"}
        self.env = dict(os.environ, LUFRAC=lu, INGRID=inp, OUTGRID=self.outs["b"])
        self.venv = dict(self.env, OUTGRID=self.outs["v"]) if opts.variant else None
        self.envs = {k: dict(self.env, OUTGRID=self.outs[k]) for k in "eg"}
        self.binary = binary
        # nccopy's input: the plain output, made once.
        self.plain = f"{work}/plain.nc"
        self.sizes = {}
        if opts.deflate:
            remove(self.plain)
            subprocess.run([binary], env=dict(self.env, OUTGRID=self.plain), stdout=subprocess.DEVNULL, check=True)
        argv = {
            "a": f"cat '{lu}' '{inp}' > '{self.outs['a']}'",
            "b": f"exec '{binary}'",
            "c": f"exec '{PYTHON}' '{HERE}/merge_netcdf4.py' '{lu}' '{inp}' '{self.outs['c']}'",
            "d": f"exec '{opts.floor}' {ncols * ncols * 4} '{self.outs['d']}' '{lu}' '{inp}'",
            "v": f"exec '{opts.variant}'",
            "e": f"exec '{binary}' --deflate",
            "f": f"exec nccopy -d1 -s '{self.plain}' '{self.outs['f']}'",
            "g": f"exec taskset -c 0 '{binary}' --deflate",
            "h": f"exec taskset -c 0 nccopy -d1 -s '{self.plain}' '{self.outs['h']}'",
        }
        argv = {k: v for k, v in argv.items() if k in self.keys}
        if opts.sync:
            argv = {k: f"{v[5:] if v.startswith('exec ') else v} && sync '{self.outs[k]}'" for k, v in argv.items()}
        self.argv = {k: ["/bin/sh", "-c", v] for k, v in argv.items()}
        self.times = {k: [] for k in self.keys}

    def run(self, k, keep):
        remove(self.outs[k])
        if self.opts.cold:
            drop_from_cache(self.inputs)
        env = self.env if k == "b" else self.venv if k == "v" else self.envs.get(k)
        seconds = timed(self.argv[k], env=env)
        if k in "ef":
            self.sizes[k] = os.path.getsize(self.outs[k])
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
        line = f"  (a) cat {t['a']:.4f} s   (b) lufrac-merge {t['b']:.4f} s"
        if "c" in self.keys:
            line += f"   (c) netCDF4 module {t['c']:.4f} s"
        print(line)
        line = f"  b/a = {spread(self.ratios('b', 'a'))}"
        if "c" in self.keys:
            line += f"   c/b = {spread(self.ratios('c', 'b'))}"
        print(line)
        if "d" in self.keys:
            print(f"  (d) data path alone {t['d']:.4f} s   d/a = {spread(self.ratios('d', 'a'))}   "
                  f"b/d = {spread(self.ratios('b', 'd'))}")
        if "v" in self.keys:
            print(f"  (v) variant {t['v']:.4f} s   v/b = {spread(self.ratios('v', 'b'))}   "
                  f"v/a = {spread(self.ratios('v', 'a'))}")
        if "e" in self.keys:
            line = (f"  (e) lufrac-merge --deflate {t['e']:.4f} s   (f) nccopy -d1 -s {t['f']:.4f} s   "
                    f"e/f = {spread(self.ratios('e', 'f'))}")
            print(line)
            if "g" in self.keys:
                print(f"  one processor: (g) {t['g']:.4f} s   (h) {t['h']:.4f} s   g/h = {spread(self.ratios('g', 'h'))}")
            print(f"  sizes: (b) {os.path.getsize(self.plain) / 1e6:.1f} MB   (e) {self.sizes['e'] / 1e6:.1f} MB   "
                  f"(f) {self.sizes['f'] / 1e6:.1f} MB   e/f = {self.sizes['e'] / self.sizes['f']:.4f}")
            print(f"  peak resident memory of (e) against processors, beside what --check says and the plain "
                  f"merge's {rss / 1024:.1f} MiB:")
            for cpus, n in processor_sets():
                argv = ["taskset", "-c", cpus, self.binary, "--deflate"]
                remove(self.outs["e"])
                deflate_rss = peak_rss(argv, env=self.envs["e"])
                remove(self.outs["e"])
                said = check_memory(argv, self.envs["e"])
                print(f"    {n:3d} processor{'s' if n > 1 else ' '}: {deflate_rss / 1024:6.1f} MiB "
                      f"(plain + {(deflate_rss - rss) / 1024:5.1f} MiB; --check says {said})")
        print(f"  peak resident memory of (b): {rss / 1024:.1f} MiB = two one-layer buffers "
              f"({2 * layer_mib:.1f} MiB) + {rss / 1024 - 2 * layer_mib:.1f} MiB "
              f"(the binary alone, with its libraries loaded: {idle_rss / 1024:.1f} MiB)")

    def cleanup(self):
        remove(self.plain)
        if self.made and not self.opts.keep:
            shutil.rmtree(self.work)


class Options:
    def __init__(self, argv):
        self.smoke = "--smoke" in argv
        self.large = "--large" in argv
        self.cold = "--cold" in argv
        self.sync = "--sync" in argv
        self.keep = "--keep" in argv
        self.floor = os.path.abspath(argv[argv.index("--floor") + 1]) if "--floor" in argv else None
        self.variant = os.path.abspath(argv[argv.index("--variant") + 1]) if "--variant" in argv else None
        self.reps = int(argv[argv.index("--reps") + 1]) if "--reps" in argv else (1 if self.smoke else 9)
        self.grids = ([int(n) for n in argv[argv.index("--grids") + 1].split(",")] if "--grids" in argv
                      else [100, 200] if self.smoke else [500, 1000, 2000, 3000, 4000] if self.large
                      else [1000, 2000])
        self.netcdf4 = "--no-netcdf4" not in argv and has_netcdf4()
        self.deflate = "--no-deflate" not in argv and shutil.which("nccopy") is not None


def check_disk(work, grids, many):
    """Says how much disk the run needs and stops when WORKDIR has not that much free."""
    sizes = {n: input_bytes(n, 24, 40) for n in grids}
    sizes[f"many{many}"] = input_bytes(10, many, 40) + (many + 40) * 300
    absent = sum(b for n, b in sizes.items()
                 if not os.path.exists(f"{work}/grid{n}-vars24/ingrid.nc") and not str(n).startswith("many"))
    # Inputs are made as they are missing; one output exists at a time.
    need = absent + 2 * max(sizes.values()) + (1 << 30)  # with nccopy's input beside
    os.makedirs(work, exist_ok=True)
    free = shutil.disk_usage(work).free
    print(f"disk: {need / 1e9:.1f} GB needed in {work} (inputs {absent / 1e9:.1f} GB to make, one output "
          f"{max(sizes.values()) / 1e9:.1f} GB at a time), {free / 1e9:.1f} GB free")
    if free < need:
        sys.exit(f"not enough free disk in {work}: {need / 1e9:.1f} GB needed, {free / 1e9:.1f} GB free")


def main():
    binary, work = os.path.abspath(sys.argv[1]), sys.argv[2]
    opts = Options(sys.argv)
    many = 200 if opts.smoke else 2000
    check_disk(work, opts.grids, many)
    if not opts.netcdf4 and "--no-netcdf4" not in sys.argv:
        print(f"(c) left out: {PYTHON} cannot import the netCDF4 module (and numpy)")
    if not opts.deflate and "--no-deflate" not in sys.argv:
        print("(e) to (h) left out: there is no nccopy on the PATH")
    print(f"processors this run may use: {len(os.sched_getaffinity(0))}")
    reporting = free_page_reporting()
    if reporting is not None:
        order, stop = reporting
        print(f"note: this virtual machine hands free memory back to its host (free page reporting, blocks of "
              f"2^{order} pages), which slows large writes and makes times vary by tens of percent; as root, "
              f"'echo {stop} > /sys/module/page_reporting/parameters/page_reporting_order' stops it until the "
              f"next boot")
    idle_rss = peak_rss([binary, "--version"])
    # Each pair of inputs is kept in a folder named after its shape, so that
    # runs of other sizes never reuse it.
    cases = []
    mode = ("cold inputs" if opts.cold else "warm page cache") + (", output written back" if opts.sync else "")
    # Every case in every round, so that a slower spell of the machine falls
    # on all and not on one case's figures only; the first round warms up.
    # A run right after another has freed hundreds of megabytes can take
    # much longer in the kernel (bench/RESULTS.md), so that must not always
    # fall on the same command: the commands take turns at going first, in
    # their order and then in the reverse one, so that each follows each of
    # the others as often.
    try:
        # Made one case at a time inside the try, so that an interrupted
        # making removes the inputs already made.
        for n in opts.grids:
            cases.append(Case(binary, f"{work}/grid{n}-vars24", n, 24, 40, opts))
        cases.append(Case(binary, f"{work}/grid10-vars{many}", 10, many, 40, opts))
        print(f"{mode}; ratios are medians of the per-round ratios, with their range")
        for rep in range(opts.reps + 1):
            for case in cases:
                n = len(case.keys)
                order = case.keys if rep // n % 2 == 0 else case.keys[::-1]
                for k in order[rep % n:] + order[:rep % n]:
                    case.run(k, keep=rep > 0)
        for case in cases:
            case.report(idle_rss)
        print("(b) per gigabyte moved (seconds; cat's own beside it):")
        for case in cases[:-1]:
            per_gb = [s / (case.bytes / 1e9) for s in case.times["b"]]
            cat_gb = [s / (case.bytes / 1e9) for s in case.times["a"]]
            print(f"  {case.ncols:5d} x {case.ncols:<5d} {spread(per_gb, 3)}   (cat: {spread(cat_gb, 3)})   "
                  f"b/a {spread(case.ratios('b', 'a'))}")
    finally:
        for case in cases:
            case.cleanup()


if __name__ == "__main__":
    main()
