#!/bin/sh
# The Debian package from a built tree, on a system without the file
# command: the tool, its manual and the licence in it; netCDF recommended,
# not required, so that it installs where netCDF is not; the C and C++
# libraries required with the least versions the binary needs; no
# modulefile.
#   debian_package.sh CPACK CPACK_CONFIG BINARY WORK_DIR
set -eu
cpack=$1 config=$2 binary=$3 work=$4
rm -rf "$work"
mkdir -p "$work/nofile"
# A file command that is not there.
printf '#!/bin/sh\necho "file: not installed" >&2\nexit 127\n' > "$work/nofile/file"
chmod +x "$work/nofile/file"
PATH="$work/nofile:$PATH" "$cpack" -G DEB -B "$work" --config "$config" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/lufrac-merge_*.deb)
files=$(dpkg-deb -c "$deb")
for f in ./usr/bin/lufrac-merge ./usr/share/man/man1/lufrac-merge.1.gz ./usr/share/doc/lufrac-merge/copyright; do
    echo "$files" | grep -q " $f\$" || { echo "missing $f"; exit 1; }
done
# A tool in /usr needs no module; one there would put /usr/bin first on the
# PATH of whoever loads it.
if echo "$files" | grep modulefiles; then echo "the package holds a modulefile"; exit 1; fi
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Depends: $depends"
echo "Recommends: $recommends"
echo "$recommends" | grep -q libnetcdf || { echo "netCDF is not recommended"; exit 1; }
if echo "$depends" | grep -q netcdf; then echo "netCDF is required"; exit 1; fi
for lib in libc6 libstdc++6; do
    case ", $depends" in
        *", $lib (>= "[0-9]*) ;;
        *) echo "$lib is not required with a version"; exit 1 ;;
    esac
done
# The C library's version covers the newest one whose symbols the binary uses.
need=$(objdump -T "$binary" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -1)
have=$(echo "$depends" | sed -n 's/.*libc6 (>= \([^)]*\)).*/\1/p')
[ "$(printf '%s\n%s\n' "$need" "$have" | sort -V | tail -1)" = "$have" ] ||
    { echo "the binary needs GLIBC_$need, the package requires only libc6 $have"; exit 1; }
rm -rf "$work"
