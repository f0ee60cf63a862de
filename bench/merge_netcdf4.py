"""The merge a user would write without lufrac-merge, with the netCDF4 module:
INGRID's variables, then LUFRAC_01 ... one per layer of LUFRAC's variable.
Usage: merge_netcdf4.py LUFRAC INGRID OUTGRID"""
import sys

import netCDF4
import numpy as np


def main():
    lu = netCDF4.Dataset(sys.argv[1])
    src = netCDF4.Dataset(sys.argv[2])
    out = netCDF4.Dataset(sys.argv[3], "w", format="NETCDF3_64BIT_OFFSET")
    out.set_fill_off()
    luname = lu.getncattr("VAR-LIST").strip()
    names = [n for n in src.variables if n != "TFLAG"]
    cats = [f"LUFRAC_{n:02d}" for n in range(1, lu.dimensions["LAY"].size + 1)]
    for name, dim in src.dimensions.items():
        size = None if dim.isunlimited() else dim.size
        out.createDimension(name, len(names) + len(cats) if name == "VAR" else size)
    for key in src.ncattrs():
        out.setncattr(key, src.getncattr(key))
    out.NVARS = np.int32(len(names) + len(cats))
    out.setncattr("VAR-LIST", "".join(n.ljust(16) for n in names + cats))
    tflag = out.createVariable("TFLAG", "i4", ("TSTEP", "VAR", "DATE-TIME"))
    for key in src["TFLAG"].ncattrs():
        tflag.setncattr(key, src["TFLAG"].getncattr(key))
    for name in names:
        v = out.createVariable(name, src[name].dtype, src[name].dimensions)
        for key in src[name].ncattrs():
            v.setncattr(key, src[name].getncattr(key))
    for name in cats:
        v = out.createVariable(name, lu[luname].dtype, src[names[0]].dimensions)
        v.long_name = name.ljust(16)
        v.units = lu[luname].units
        v.var_desc = lu[luname].var_desc
    start = [src.SDATE, src.STIME]
    tflag[0, :, :] = np.array([start] * (len(names) + len(cats)), dtype=np.int32)
    for name in names:
        out[name][0] = src[name][0]
    for n, name in enumerate(cats):
        out[name][0, 0] = lu[luname][0, n]
    out.close()


if __name__ == "__main__":
    main()
