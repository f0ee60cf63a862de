#!/bin/sh
# The README's build and install commands in a clean folder, as a user without root
# and without GoogleTest types them: the build makes the tool and its manual
# and no test, free of warnings; the install under $HOME/.local puts the
# tool, its manual and the licence there; man finds the page beside the
# PATH's bin/; the page names no path of another prefix.
#   install_commands.sh SOURCE_DIR WORK_DIR
set -eu
src=$1 work=$2
rm -rf "$work"
mkdir -p "$work/home"
cd "$work"
export HOME="$work/home"
cmake -S "$src" -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_CXX_FLAGS=-Werror >/dev/null
cmake --build build -j 4 >/dev/null
if [ -e build/tests ]; then echo "the Install build built the tests"; exit 1; fi
cmake --install build --prefix "$HOME/.local" >/dev/null
prefix=$HOME/.local
"$prefix/bin/lufrac-merge" --version >/dev/null
cmp "$src/LICENSE" "$prefix/share/doc/lufrac-merge/copyright"
page=$prefix/share/man/man1/lufrac-merge.1.gz
gzip -t "$page"
if gzip -dc "$page" | grep -n '/usr/share/doc'; then
    echo "the manual page names /usr/share/doc, which a $prefix install does not have"
    exit 1
fi
if command -v man >/dev/null 2>&1; then
    found=$(env -u MANPATH PATH="$prefix/bin:$PATH" man -w lufrac-merge)
    [ "$found" = "$page" ] || { echo "man -w lufrac-merge gives '$found', not $page"; exit 1; }
fi
cd / && rm -rf "$work"
