// Names found in constant time without a node for each: an open-addressing
// table of names and their positions in a list, so that indexing the
// thousands of variables of a file costs one allocation, and finding one a
// hash and, most often, one comparison.  A name is not copied: its text
// stays where its owner keeps it, for as long as the table is used.
#ifndef LUFRAC_GRIDLIB_NAMEINDEX_H
#define LUFRAC_GRIDLIB_NAMEINDEX_H

#include <cstddef>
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
        slots_.assign(slots, Slot{});
    }

    // Adds NAME at position I; returns the position of an earlier name equal
    // to it (and adds nothing), or -1.  At most the N of reset() names may be
    // added.
    int add(std::string_view name, int i) {
        Slot& s = slots_[slot(name)];
        if (s.at >= 0) return s.at;
        s = {name, i};
        return -1;
    }

    // Position of NAME, or -1.
    int find(std::string_view name) const { return slots_.empty() ? -1 : slots_[slot(name)].at; }

   private:
    struct Slot {
        std::string_view name;
        int at = -1;  // -1: empty
    };
    // NAME's slot, or the empty one where it would go.
    size_t slot(std::string_view name) const {
        size_t s = std::hash<std::string_view>{}(name) & (slots_.size() - 1);
        while (slots_[s].at >= 0 && slots_[s].name != name) s = (s + 1) & (slots_.size() - 1);
        return s;
    }
    std::vector<Slot> slots_;
};

}  // namespace gridlib

#endif
