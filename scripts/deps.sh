# What the scripts need, checked before anything is built.  Sourced by the
# scripts next to it.
#
# On Debian (dpkg and apt-get present) the packages named are installed when
# missing: by apt-get when run as root, else the one command needed is
# printed and the script stops.  Elsewhere (a cluster with netCDF from
# modules, conda or spack) nothing is installed: the commands the run needs
# are looked for on the PATH, netCDF and GoogleTest where their own tools and
# CMAKE_PREFIX_PATH say, and whatever is missing is named at once.
#
# Either way netCDF is then located (nc-config, else pkg-config), said on one
# line, and its prefix put first in CMAKE_PREFIX_PATH, where CMake looks.

# What building the tool needs (the example, the benchmark and the fuzzer
# build nothing else), and what building its tests adds, as Debian packages.
TOOL_PACKAGES=(cmake make g++ libnetcdf-dev netcdf-bin zlib1g-dev libdeflate-dev)
BUILD_PACKAGES=("${TOOL_PACKAGES[@]}" libgtest-dev)
# What the full test run adds: the second compiler with its sanitizer and
# fuzzer runtimes, what the Debian package is made with, the manual page's
# formatter, what the benchmark compares and measures with (the netCDF4
# Python module, GNU time), and the FUSE file systems that lack unnamed
# files and hard links (bindfs; a FAT image through fusefat, made by
# dosfstools), Lmod, which loads the installed modulefile, and HDF5's own
# tools (h5dump), which read a compressed output back.  A name
# ending in "?" is asked for only where the release and the processor have
# it: Debian 11 has no libclang-rt-dev (its clang brings the runtimes
# itself), and fusefat is built for some processors alone (the tests that
# need it say so and are skipped).
CLANG_PACKAGES=(clang "libclang-rt-dev?")
FULL_PACKAGES=("${CLANG_PACKAGES[@]}" dpkg-dev groff-base man-db python3-netcdf4 time bindfs fuse3 "fusefat?" dosfstools lmod hdf5-tools)

on_debian() { command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; }

# Off Debian: the commands that stand for a package list.
commands_for() {
    local p
    for p in "$@"; do
        case "${p%\?}" in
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

# The prefix of the netCDF C library that nc-config (else pkg-config) on the
# PATH reports, as "PREFIX<tab>HOW"; nothing when neither knows one whose
# netcdf.h is there.
netcdf_prefix() {
    local prefix includedir
    if command -v nc-config >/dev/null 2>&1; then
        prefix=$(nc-config --prefix 2>/dev/null) || prefix=""
        includedir=$(nc-config --includedir 2>/dev/null) || includedir="$prefix/include"
        if [ -n "$prefix" ] && [ -e "$includedir/netcdf.h" ]; then
            printf '%s\t%s\n' "$prefix" "nc-config --prefix"
            return
        fi
    fi
    if command -v pkg-config >/dev/null 2>&1 && pkg-config --exists netcdf 2>/dev/null; then
        prefix=$(pkg-config --variable=prefix netcdf)
        includedir=$(pkg-config --variable=includedir netcdf)
        if [ -n "$prefix" ] && [ -e "${includedir:-$prefix/include}/netcdf.h" ]; then
            printf '%s\t%s\n' "$prefix" "pkg-config netcdf"
        fi
    fi
}

# The prefixes CMake would search for a package of its own accord or by
# our leave: CMAKE_PREFIX_PATH's, then the system's.
search_prefixes() {
    local IFS=:
    # shellcheck disable=SC2086
    printf '%s\n' ${CMAKE_PREFIX_PATH:-} /usr/local /usr
}

# Finds netCDF, says where, and puts it first in CMAKE_PREFIX_PATH.  Fails,
# naming what to do, when it is nowhere.
locate_netcdf() {
    local found prefix how p
    found=$(netcdf_prefix)
    if [ -n "$found" ]; then
        prefix=${found%%$'\t'*} how=${found#*$'\t'}
        echo "netCDF: $prefix (from $how)"
        # The system's prefixes CMake searches anyway, after any given.
        case ":${CMAKE_PREFIX_PATH:-}:/usr:/usr/local:" in
            *":$prefix:"*) ;;
            *) export CMAKE_PREFIX_PATH="$prefix${CMAKE_PREFIX_PATH:+:$CMAKE_PREFIX_PATH}" ;;
        esac
        return 0
    fi
    while read -r p; do
        if [ -n "$p" ] && [ -e "$p/include/netcdf.h" ]; then
            echo "netCDF: $p (neither nc-config nor pkg-config knows it; found its netcdf.h there)"
            return 0
        fi
    done < <(search_prefixes)
    echo "not found: the netCDF C library (netcdf.h and libnetcdf): neither nc-config nor pkg-config" >&2
    echo "on the PATH knows it.  Load its module (or put its bin/ on the PATH), or name its prefix:" >&2
    echo "  CMAKE_PREFIX_PATH=/its/prefix $0" >&2
    return 1
}

# Off Debian: whether GoogleTest's headers are under a prefix CMake searches
# (GTest_ROOT, CMAKE_PREFIX_PATH, the system's).
gtest_present() {
    local p
    for p in "${GTest_ROOT:-}" "${GTEST_ROOT:-}" $(search_prefixes); do
        [ -n "$p" ] && [ -e "$p/include/gtest/gtest.h" ] && return 0
    done
    return 1
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

# Whether the archive has PACKAGE for this processor.  As root, package
# lists that were never fetched (a fresh system) are fetched first.
lists_fetched=0
in_archive() {
    if [ $lists_fetched -eq 0 ] && [ "$(id -u)" -eq 0 ]; then
        ls /var/lib/apt/lists/*_Packages* >/dev/null 2>&1 || apt-get update -qq
        lists_fetched=1
    fi
    # Read whole before it is searched: grep -q leaving early would fail
    # the pipeline (pipefail) when apt-cache meets the closed pipe.
    local policy
    policy=$(apt-cache policy "$1" 2>/dev/null) || return 1
    case "$policy" in
        *"Candidate: ("*) return 1 ;;
        *"Candidate: "*) return 0 ;;
        *) return 1 ;;
    esac
}

install_missing() {
    local missing=() p
    if ! on_debian; then
        local bad=0
        for p in $(commands_for "$@"); do
            command -v "$p" >/dev/null 2>&1 || missing+=("$p")
        done
        if [ ${#missing[@]} -ne 0 ]; then
            echo "not found on the PATH: ${missing[*]}" >&2
            bad=1
        fi
        case " $* " in
            *" libgtest-dev "*)
                if ! gtest_present; then
                    echo "not found: GoogleTest (include/gtest/gtest.h under GTest_ROOT, CMAKE_PREFIX_PATH, /usr/local or /usr)." >&2
                    echo "Install or load it, then name its prefix: GTest_ROOT=/its/prefix $0" >&2
                    echo "(for CMake by hand: -DGTest_ROOT=/its/prefix, or add the prefix to CMAKE_PREFIX_PATH)" >&2
                    bad=1
                fi ;;
        esac
        case " $* " in
            *" libnetcdf-dev "*) locate_netcdf || bad=1 ;;
        esac
        if [ $bad -ne 0 ]; then
            echo "(no dpkg/apt-get here, so nothing is installed: load or install what is named, then run again)" >&2
            return 1
        fi
        return 0
    fi
    local wanted=() absent=()
    for p in "$@"; do
        case "$p" in
            *\?) p=${p%\?}
                 if installed "$p" || in_archive "$p"; then wanted+=("$p"); else absent+=("$p"); fi ;;
            *) wanted+=("$p") ;;
        esac
    done
    if [ ${#absent[@]} -ne 0 ]; then
        echo "not in this release for $(dpkg --print-architecture), so not asked for: ${absent[*]}" >&2
    fi
    for p in ${wanted[@]+"${wanted[@]}"}; do
        installed "$p" || missing+=("$p")
    done
    if [ ${#missing[@]} -ne 0 ]; then
        if [ "$(id -u)" -ne 0 ]; then
            echo "missing Debian packages: ${missing[*]}" >&2
            echo "install them as root (su, or sudo where it is set up), then run this again:" >&2
            echo "  apt-get install -y --no-install-recommends ${missing[*]}" >&2
            return 1
        fi
        echo "installing ${missing[*]}" >&2
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
    case " $* " in
        *" libnetcdf-dev "*) locate_netcdf ;;
    esac
}
