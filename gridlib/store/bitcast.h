// The bits of one value read as another type of the same size, as
// std::bit_cast does, which GCC 10's and clang 11's C++ libraries lack: a
// copy of the bytes does the same, and compilers make it the same single
// move.
#ifndef LUFRAC_GRIDLIB_BITCAST_H
#define LUFRAC_GRIDLIB_BITCAST_H

#include <cstring>
#include <type_traits>

namespace gridlib {

template <typename To, typename From>
To bit_cast(const From& from) noexcept {
    static_assert(sizeof(To) == sizeof(From), "bit_cast between types of different sizes");
    static_assert(std::is_trivially_copyable_v<To> && std::is_trivially_copyable_v<From>,
                  "bit_cast of a type that is not trivially copyable");
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

}  // namespace gridlib

#endif
