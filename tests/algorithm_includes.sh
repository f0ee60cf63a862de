#!/bin/sh
# Every source file that calls a function of <algorithm> includes it: GCC
# 14's library no longer brings it in through other headers, so a file that
# leans on them builds on older systems and fails on newer ones.
#   algorithm_includes.sh SOURCE_DIR
src=$1
names='all_of|any_of|none_of|for_each|count|count_if|mismatch|find|find_if|find_if_not|find_end'
names="$names|find_first_of|adjacent_find|search|search_n|copy_if|copy_n|copy_backward|fill|fill_n"
names="$names|transform|generate|generate_n|remove_if|replace|replace_if|reverse|rotate|unique|partition"
names="$names|is_sorted|sort|partial_sort|stable_sort|nth_element|lower_bound|upper_bound|binary_search"
names="$names|equal_range|merge|max|max_element|min|min_element|minmax|clamp|equal|lexicographical_compare"
status=0
files=$(find "$src/src" "$src/gridlib" "$src/tests" "$src/bench" -name '*.cpp' -o -name '*.h' -o -name '*.cc')
[ -n "$files" ] || { echo "no sources under $src"; exit 1; }
for f in $files; do
    used=$(grep -oE "std::($names) *[(<]" "$f" | sed -E 's/ *[(<]$//' | sort -u | tr '\n' ' ')
    [ -z "$used" ] && continue
    grep -q '^#include <algorithm>' "$f" || { echo "${f#"$src/"} calls ${used}without #include <algorithm>"; status=1; }
done
exit $status
