#!/bin/sh
# Checks which system calls the tool's binary makes, by its undefined
# symbols: every one named in CALLED is there, none named in NOT_CALLED
# (each also under its 64-bit name).
#   tool_calls.sh NM BINARY "CALLED ..." "NOT_CALLED ..."
nm=$1 binary=$2 called=$3 not_called=$4
syms=$("$nm" -u "$binary" | sed 's/.* //; s/@.*//') || exit 1
echo "$syms" | grep -qx close || { echo "cannot read the symbols of $binary"; exit 1; }
status=0
for f in $called; do
    echo "$syms" | grep -qxE "$f(64)?" || { echo "does not call $f, which the build found"; status=1; }
done
for f in $not_called; do
    echo "$syms" | grep -qxE "$f(64)?" && { echo "calls $f"; status=1; }
done
exit $status
