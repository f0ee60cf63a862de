// Names found in constant time without a node for each: an open-addressing
// table of positions in a list that its owner keeps, so that indexing the
// thousands of variables of a file costs one allocation, and finding one a
// hash and, most often, one comparison.  The owner says how to read the
// name at a position (NAME_OF), so that nothing is copied.
#ifndef LUFRAC_GRIDLIB_NAMEINDEX_H
#define LUFRAC_GRIDLIB_NAMEINDEX_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace gridlib {

class NameIndex {
   public:
    // Empties the table and sizes it for N names.
    void reset(size_t n) {
        size_t slots = 16;
        while (slots < 2 * n) slots *= 2;  // at most half full
        slots_.assign(slots, kEmpty);
    }

    // Adds position I, whose name NAME_OF(I) gives; returns the position of
    // an earlier name equal to it (and adds nothing), or -1.  At most the N
    // of reset() positions may be added.
    template <typename NameOf>
    int add(int i, NameOf name_of) {
        const std::string_view name = name_of(i);
        size_t s = slot(name);
        for (; slots_[s] != kEmpty; s = next(s))
            if (name_of(slots_[s]) == name) return slots_[s];
        slots_[s] = i;
        return -1;
    }

    // Position of NAME, or -1.
    template <typename NameOf>
    int find(std::string_view name, NameOf name_of) const {
        if (slots_.empty()) return -1;
        for (size_t s = slot(name); slots_[s] != kEmpty; s = next(s))
            if (name_of(slots_[s]) == name) return slots_[s];
        return -1;
    }

   private:
    static constexpr int32_t kEmpty = -1;
    size_t slot(std::string_view name) const { return std::hash<std::string_view>{}(name) & (slots_.size() - 1); }
    size_t next(size_t s) const { return (s + 1) & (slots_.size() - 1); }
    std::vector<int32_t> slots_;
};

}  // namespace gridlib

#endif
