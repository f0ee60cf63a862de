#!/bin/sh
# Each folder of the product includes only the folders beneath it, in the
# order below, from the top: every quoted include of a file under src/ or
# gridlib/ is looked up as the compiler does (beside the file, then from its
# part's root, src/ or gridlib/, then in the contract, gridlib/include/), and
# one that reaches a folder not beneath the file's own fails, as does a
# folder that has no place in the order.  The program sees nothing of the
# library but its contract: gridlib/ is not on its include path.
#   layers.sh SOURCE_DIR
root=$1
order="src src/gridio src/console src/ending
gridlib/api gridlib/convention gridlib/store/deflate gridlib/store/netcdf gridlib/store/nc3 gridlib/store
gridlib/sys gridlib/include"
rank() {
    i=0
    for layer in $order; do
        [ "$layer" = "$1" ] && { echo $i; return; }
        i=$((i + 1))
    done
    echo -1
}
status=0
for f in $(cd "$root" && find src gridlib -name '*.h' -o -name '*.cpp' | sort); do
    dir=${f%/*}
    base=${f%%/*}
    from=$(rank "$dir")
    [ "$from" -ge 0 ] || { echo "$dir/ has no place among the layers (tests/layers.sh)"; status=1; continue; }
    for inc in $(sed -n 's/^ *# *include *"\([^"]*\)".*/\1/p' "$root/$f"); do
        case $inc in *..*) echo "$f includes $inc: name it from $base/"; status=1; continue ;; esac
        if [ -f "$root/$dir/$inc" ]; then to=$dir/$inc
        elif [ -f "$root/$base/$inc" ]; then to=$base/$inc
        elif [ -f "$root/gridlib/include/$inc" ]; then to=gridlib/include/$inc
        else continue  # made by the build, or the system's
        fi
        [ "${to%/*}" = "$dir" ] && continue
        [ "$(rank "${to%/*}")" -gt "$from" ] || { echo "$f includes $to, which is not beneath $dir/"; status=1; }
    done
done
exit $status
