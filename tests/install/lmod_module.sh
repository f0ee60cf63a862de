#!/bin/bash
# The installed Lmod modulefile, loaded by Lmod as a site's users load it
# (their login shell's Lmod set-up, nothing else in the environment): once
# loaded, lufrac-merge and man lufrac-merge are the installed ones; once
# unloaded, PATH and MANPATH are as before and neither is found.  The
# installed tree is moved before it is loaded, since the modulefile names its
# paths relative to its own place, and it is published both ways a site does:
# its folder put on MODULEPATH, and a symbolic link from the site's own module
# tree.  Skipped (status 77) where Lmod or man is not installed.
#   lmod_module.sh BUILD_DIR WORK_DIR VERSION
set -eu
build=$1 work=$2 version=$3

init=
for candidate in ${LMOD_PKG:+"$LMOD_PKG/init/profile"} /usr/share/lmod/lmod/init/profile; do
    if [ -r "$candidate" ]; then init=$candidate; break; fi
done
if [ -z "$init" ]; then
    echo "skipped: Lmod is not installed (Debian: apt-get install lmod; elsewhere load it so that LMOD_PKG is set)"
    exit 77
fi
if ! command -v man >/dev/null 2>&1; then
    echo "skipped: man is not installed (Debian: apt-get install man-db)"
    exit 77
fi

rm -rf "$work"
mkdir -p "$work/home" "$work/site/lufrac-merge"
cmake --install "$build" --prefix "$work/installed" >/dev/null
# Moved whole: nothing in it may name the folder it was installed to.
mv "$work/installed" "$work/moved"
prefix=$work/moved
module=$prefix/share/modulefiles/lufrac-merge/$version.lua
[ -f "$module" ] || { echo "cmake --install wrote no $module"; exit 1; }
ln -s "$module" "$work/site/lufrac-merge/$version.lua"

failed=0
for published in "$prefix/share/modulefiles" "$work/site"; do
    out=$(env -i HOME="$work/home" USER="${USER:-tester}" LOGNAME="${USER:-tester}" LANG=C \
              PATH=/usr/local/bin:/usr/bin:/bin MANPAGER=cat PAGER=cat \
              INIT="$init" MODULES="$published" PREFIX="$prefix" VERSION="$version" bash -c '
        . "$INIT" || { echo "sourcing $INIT failed"; exit 1; }
        path0=$PATH manpath0=${MANPATH-}
        # Lmod writes a trailing empty entry of MANPATH (the system pages) as
        # "::" or ":" alike; both mean the same to man.
        squeezed() { printf "%s" "$1" | tr -s :; }
        fail() { echo "$*"; status=1; }
        status=0
        module use "$MODULES"
        module load lufrac-merge || fail "module load lufrac-merge failed"
        [ "$(command -v lufrac-merge)" = "$PREFIX/bin/lufrac-merge" ] ||
            fail "loaded: lufrac-merge is \"$(command -v lufrac-merge)\", not $PREFIX/bin/lufrac-merge"
        first=$(lufrac-merge --version | head -1)
        [ "$first" = "lufrac-merge $VERSION" ] || fail "loaded: lufrac-merge --version says \"$first\""
        # man would find the page beside the PATH'"'"'s bin/ even without it.
        case ":${MANPATH-}:" in
            *":$PREFIX/share/man:"*) ;;
            *) fail "loaded: MANPATH is \"${MANPATH-}\", without $PREFIX/share/man" ;;
        esac
        page=$(man -w lufrac-merge 2>&1)
        [ "$page" = "$PREFIX/share/man/man1/lufrac-merge.1.gz" ] || fail "loaded: man -w lufrac-merge gives \"$page\""
        man lufrac-merge 2>/dev/null | grep -q "^LUFRAC-MERGE(1) " ||
            fail "loaded: man lufrac-merge does not show the page"
        module unload lufrac-merge || fail "module unload lufrac-merge failed"
        [ "$PATH" = "$path0" ] || fail "unloaded: PATH is \"$PATH\", was \"$path0\""
        [ "$(squeezed "${MANPATH-}")" = "$(squeezed "$manpath0")" ] ||
            fail "unloaded: MANPATH is \"${MANPATH-}\", was \"$manpath0\""
        if command -v lufrac-merge >/dev/null; then fail "unloaded: lufrac-merge is still found"; fi
        if man -w lufrac-merge >/dev/null 2>&1; then fail "unloaded: man still finds lufrac-merge"; fi
        exit $status' 2>&1) || { echo "published in $published:"; echo "$out"; failed=1; }
done
[ $failed -eq 0 ] || exit 1
rm -rf "$work"
