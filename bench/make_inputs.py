"""Writes a realistic pair of inputs on one NCOLS x NROWS grid, the way other
pre-processors write them (64-bit offset netCDF, the gridded convention):
  lufrac.nc  one variable LUFRAC of NCATS layers (land-use fractions)
  ingrid.nc  NVARS float variables of one layer
Usage: make_inputs.py DIR NCOLS NROWS [NVARS NCATS]"""
import sys

import netCDF4
import numpy as np


def pad(text, width):
    return text.ljust(width)[:width]


def gridded(path, ncols, nrows, nlays, names, units, descs, sdate, stime, tstep, fill):
    nc = netCDF4.Dataset(path, "w", format="NETCDF3_64BIT_OFFSET")
    nc.set_fill_off()
    nc.createDimension("TSTEP", None)
    nc.createDimension("DATE-TIME", 2)
    nc.createDimension("LAY", nlays)
    nc.createDimension("VAR", len(names))
    nc.createDimension("ROW", nrows)
    nc.createDimension("COL", ncols)
    head = dict(EXEC_ID=pad("????????????????", 80), FTYPE=np.int32(1), CDATE=np.int32(2026300),
                CTIME=np.int32(120000), WDATE=np.int32(2026300), WTIME=np.int32(120000),
                SDATE=np.int32(sdate), STIME=np.int32(stime), TSTEP=np.int32(tstep), NTHIK=np.int32(1),
                NCOLS=np.int32(ncols), NROWS=np.int32(nrows), NLAYS=np.int32(nlays),
                NVARS=np.int32(len(names)), GDTYP=np.int32(2), P_ALP=33.0, P_BET=45.0, P_GAM=-97.0,
                XCENT=-97.0, YCENT=40.0, XORIG=-2556000.0, YORIG=-1728000.0, XCELL=12000.0,
                YCELL=12000.0, VGTYP=np.int32(7), VGTOP=np.float32(5000.0),
                VGLVLS=np.linspace(1.0, 0.0, nlays + 1).astype(np.float32),
                GDNAM=pad("BENCH_GRID", 16), UPNAM=pad("BENCHGEN", 16),
                **{"VAR-LIST": "".join(pad(n, 16) for n in names)},
                FILEDESC=pad("benchmark input", 80), HISTORY=pad("", 80))
    for key, value in head.items():
        nc.setncattr(key, value)
    tflag = nc.createVariable("TFLAG", "i4", ("TSTEP", "VAR", "DATE-TIME"))
    tflag.units = "<YYYYDDD,HHMMSS>"
    tflag.long_name = pad("TFLAG", 16)
    tflag.var_desc = pad("Timestep-valid flags:  (1) YYYYDDD or (2) HHMMSS", 80)
    variables = []
    for name, unit, desc in zip(names, units, descs):
        v = nc.createVariable(name, "f4", ("TSTEP", "LAY", "ROW", "COL"))
        v.long_name = pad(name, 16)
        v.units = pad(unit, 16)
        v.var_desc = pad(desc, 80)
        variables.append(v)
    tflag[0, :, :] = np.array([[sdate, stime]] * len(names), dtype=np.int32)
    for i, v in enumerate(variables):
        v[0, :, :, :] = fill(i)
    nc.close()


def main():
    out, ncols, nrows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    nvars = int(sys.argv[4]) if len(sys.argv) > 4 else 24
    ncats = int(sys.argv[5]) if len(sys.argv) > 5 else 40
    rng = np.random.default_rng(20261221)
    fractions = rng.random((ncats, nrows, ncols), dtype=np.float32)
    fractions /= fractions.sum(axis=0)
    gridded(f"{out}/lufrac.nc", ncols, nrows, ncats, ["LUFRAC"], ["fraction"],
            ["land-use fraction of each category"], 0, 0, 0, lambda i: fractions)
    names = [f"FIELD{i:02d}" for i in range(1, nvars + 1)]
    gridded(f"{out}/ingrid.nc", ncols, nrows, 1, names, ["m"] * nvars, ["surface field"] * nvars,
            2026182, 0, 10000,
            lambda i: rng.standard_normal((1, nrows, ncols), dtype=np.float32) * 100 + i)


if __name__ == "__main__":
    main()
