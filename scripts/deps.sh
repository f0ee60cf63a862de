# What the scripts need, checked before anything is built.  Sourced by the
# scripts next to it.
#
# On Debian (dpkg and apt-get present) the packages named are installed when
# missing: by apt-get when run as root, else the one command needed is
# printed and the script stops.  Elsewhere (a cluster with netCDF from
# modules, conda or spack) nothing is installed: the commands the run needs
# are looked for on the PATH, and any that is missing is named at once.

# What building and testing need, as Debian packages.
BUILD_PACKAGES=(cmake make g++ libnetcdf-dev netcdf-bin libgtest-dev)
# What the full test run adds: the sanitizers' and the fuzzer's runtimes,
# the manual page's formatter, what the benchmark compares and measures
# with (the netCDF4 Python module, GNU time), and the FUSE file systems
# that lack unnamed files and hard links (bindfs; a FAT image through
# fusefat, made by dosfstools).
FULL_PACKAGES=(clang libclang-rt-dev groff-base man-db python3-netcdf4 time bindfs fuse3 fusefat dosfstools)

on_debian() { command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; }

# Off Debian: the commands that stand for a package list.
commands_for() {
    local p
    for p in "$@"; do
        case "$p" in
            cmake) echo cmake ;;
            make) echo make ;;
            g++) echo c++ ;;
            netcdf-bin) echo ncgen; echo ncdump ;;
            clang) echo clang++ ;;
            groff-base) echo groff ;;
            time) echo /usr/bin/time ;;
            python3-netcdf4) echo python3 ;;
        esac
    done
}

install_missing() {
    local missing=() p
    if ! on_debian; then
        for p in $(commands_for "$@"); do
            command -v "$p" >/dev/null 2>&1 || missing+=("$p")
        done
        if [ ${#missing[@]} -ne 0 ]; then
            echo "not found on the PATH: ${missing[*]}" >&2
            echo "(no dpkg/apt-get here, so nothing is installed: load or install them, then run again)" >&2
            return 1
        fi
        return 0
    fi
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        local sudo=""
        command -v sudo >/dev/null 2>&1 && sudo="sudo "
        echo "missing packages; install them with:" >&2
        echo "  ${sudo}apt-get install -y ${missing[*]}" >&2
        return 1
    fi
    echo "installing ${missing[*]}" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
