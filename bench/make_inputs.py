"""Writes a realistic pair of inputs on one NCOLS x NROWS grid in the 64-bit
offset netCDF format and the gridded convention, with Python's standard
library alone (the format's header is written here byte by byte), so that
the benchmark runs wherever there is a Python 3:
  lufrac.nc  one variable LUFRAC of NCATS layers (land-use fractions)
  ingrid.nc  NVARS float variables of one layer
The values are pseudo-random, the same on every run; the tool never looks
at them, but compressing them (--deflate) does: the fractions are mostly
zero, as real ones are (each category covers a share of the cells, in
patches, and a few cover none), and the fields are noise.
Usage: make_inputs.py DIR NCOLS NROWS [NVARS NCATS]"""
import array
import random
import struct
import sys

CHAR, INT, FLOAT, DOUBLE = 2, 4, 5, 6
DIMENSION, VARIABLE, ATTRIBUTE = 10, 11, 12


def pad(text, width):
    return text.ljust(width)[:width]


def padded(data):
    return data + b"\0" * (-len(data) % 4)


def name(text):
    raw = text.encode()
    return struct.pack(">i", len(raw)) + padded(raw)


def attribute(key, value):
    """KEY and VALUE as the header holds them: text, an int32 ("i"), a
    float32 array ("f") or a double."""
    if isinstance(value, str):
        kind, raw, count = CHAR, value.encode(), len(value)
    elif isinstance(value, array.array):
        kind, count = {"i": INT, "f": FLOAT}[value.typecode], len(value)
        raw = struct.pack(f">{count}{value.typecode}", *value)
    else:
        kind, raw, count = DOUBLE, struct.pack(">d", value), 1
    return name(key) + struct.pack(">ii", kind, count) + padded(raw)


def att_list(atts):
    if not atts:
        return struct.pack(">ii", 0, 0)
    return struct.pack(">ii", ATTRIBUTE, len(atts)) + b"".join(attribute(k, v) for k, v in atts.items())


def ints(*values):
    return array.array("i", values)


def floats(*values):
    return array.array("f", values)


def layers(rng, ncols, nrows, count):
    """COUNT layers of NCOLS x NROWS big-endian floats, noise: each row is a
    slice, at a pseudo-random place, of one long pseudo-random run, so that
    rows and layers differ at little cost, and no row repeats a recent one
    (which would let compression find it)."""
    length = max(1 << 20, 2 * ncols)
    base = array.array("f", (rng.random() for _ in range(length)))
    base.byteswap()
    raw = base.tobytes()
    for _ in range(count):
        yield b"".join(raw[4 * o:4 * (o + ncols)] for o in (rng.randrange(length - ncols) for _ in range(nrows)))


# The share of the cells that each category covers, in turn: a few common
# ones, many rare ones, some absent.
SHARES = [0.5, 0.3, 0.2, 0.15, 0.1, 0.08, 0.0, 0.05, 0.04, 0.03, 0.02, 0.01, 0.0]


def fractions(rng, ncols, nrows, count):
    """COUNT layers of NCOLS x NROWS big-endian float fractions, mostly zero:
    category N covers SHARES[N % len(SHARES)] of the cells, in patches of
    about 20 cells along a row.  Each row is a slice, at a pseudo-random
    place, of a long run of patches and gaps made for the layer, so that
    rows differ without a random number per cell."""
    length = max(1 << 20, 2 * ncols)
    for n in range(count):
        share = SHARES[n % len(SHARES)]
        base = array.array("f", bytes(4 * length))
        if share > 0:
            i, patch = 0, 20.0
            gap = patch * (1 - share) / share
            while i < length:
                i += int(rng.expovariate(1 / gap))
                level = rng.random()
                for k in range(i, min(length, i + 1 + int(rng.expovariate(1 / patch)))):
                    base[k] = level * (0.5 + 0.5 * rng.random())
                    i = k + 1
        base.byteswap()
        raw = base.tobytes()
        yield b"".join(raw[4 * o:4 * (o + ncols)] for o in (rng.randrange(length - ncols) for _ in range(nrows)))


def gridded(path, ncols, nrows, nlays, names, units, descs, sdate, stime, tstep, rng, values=layers):
    dims = [("TSTEP", 0), ("DATE-TIME", 2), ("LAY", nlays), ("VAR", len(names)), ("ROW", nrows),
            ("COL", ncols)]
    head = {"EXEC_ID": pad("????????????????", 80), "FTYPE": ints(1), "CDATE": ints(2026300),
            "CTIME": ints(120000), "WDATE": ints(2026300), "WTIME": ints(120000), "SDATE": ints(sdate),
            "STIME": ints(stime), "TSTEP": ints(tstep), "NTHIK": ints(1), "NCOLS": ints(ncols),
            "NROWS": ints(nrows), "NLAYS": ints(nlays), "NVARS": ints(len(names)), "GDTYP": ints(2),
            "P_ALP": 33.0, "P_BET": 45.0, "P_GAM": -97.0, "XCENT": -97.0, "YCENT": 40.0,
            "XORIG": -2556000.0, "YORIG": -1728000.0, "XCELL": 12000.0, "YCELL": 12000.0,
            "VGTYP": ints(7), "VGTOP": floats(5000.0),
            "VGLVLS": floats(*(1.0 - k / nlays for k in range(nlays + 1))),
            "GDNAM": pad("BENCH_GRID", 16), "UPNAM": pad("BENCHGEN", 16),
            "VAR-LIST": "".join(pad(n, 16) for n in names), "FILEDESC": pad("benchmark input", 80),
            "HISTORY": pad("", 80)}
    # TFLAG (TSTEP, VAR, DATE-TIME), then each variable (TSTEP, LAY, ROW, COL).
    tflag_atts = {"units": "<YYYYDDD,HHMMSS>", "long_name": pad("TFLAG", 16),
                  "var_desc": pad("Timestep-valid flags:  (1) YYYYDDD or (2) HHMMSS", 80)}
    variables = [("TFLAG", INT, (0, 3, 1), tflag_atts, 8 * len(names))]
    for n, unit, desc in zip(names, units, descs):
        atts = {"long_name": pad(n, 16), "units": pad(unit, 16), "var_desc": pad(desc, 80)}
        variables.append((n, FLOAT, (0, 2, 4, 5), atts, 4 * nlays * nrows * ncols))

    def header(begins):
        out = b"CDF\x02" + struct.pack(">i", 1)
        out += struct.pack(">ii", DIMENSION, len(dims)) + b"".join(name(n) + struct.pack(">i", d) for n, d in dims)
        out += att_list(head)
        out += struct.pack(">ii", VARIABLE, len(variables))
        for (n, kind, ids, atts, size), begin in zip(variables, begins):
            out += name(n) + struct.pack(f">i{len(ids)}i", len(ids), *ids) + att_list(atts)
            out += struct.pack(">iIq", kind, min(size, 2**32 - 1), begin)
        return out

    # Every variable lies along the unlimited dimension: one record holds
    # them one after the other, right after the header.
    size = len(header([0] * len(variables)))
    begins = []
    for v in variables:
        begins.append(size)
        size += v[4]
    with open(path, "wb") as f:
        f.write(header(begins))
        f.write(struct.pack(f">{2 * len(names)}i", *([sdate, stime] * len(names))))
        for _ in names:
            for layer in values(rng, ncols, nrows, nlays):
                f.write(layer)


def main():
    out, ncols, nrows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    nvars = int(sys.argv[4]) if len(sys.argv) > 4 else 24
    ncats = int(sys.argv[5]) if len(sys.argv) > 5 else 40
    rng = random.Random(20261221)
    gridded(f"{out}/lufrac.nc", ncols, nrows, ncats, ["LUFRAC"], ["fraction"],
            ["land-use fraction of each category"], 0, 0, 0, rng, fractions)
    names = [f"FIELD{i:02d}" for i in range(1, nvars + 1)]
    gridded(f"{out}/ingrid.nc", ncols, nrows, 1, names, ["m"] * nvars, ["surface field"] * nvars,
            2026182, 0, 10000, rng)


if __name__ == "__main__":
    main()
