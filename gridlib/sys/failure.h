// How a step inside the library fails: it throws a Failure that carries the
// cause, and the entry point that called it turns that into one diagnostic
// line and a false result; and how a cause shows a path.
#ifndef LUFRAC_GRIDLIB_FAILURE_H
#define LUFRAC_GRIDLIB_FAILURE_H

#include <string>
#include <utility>

#include "shownpath3.h"

namespace gridlib {

// Why a call fails: the cause part of its diagnostic line.
struct Failure {
    std::string cause;
};

[[noreturn]] inline void fail(std::string cause) { throw Failure{std::move(cause)}; }

// A failure for want of memory that can say more than std::bad_alloc: CAUSE
// follows "out of memory: " in its line.
struct NoMemory {
    std::string cause;
};

// PATH as a diagnostic shows it (see shownpath3.h).
inline std::string shown_path(const std::string& path) {
    if (PLAIN_PATH3(path.data(), path.size())) return path;
    std::string out(4 * path.size(), '\0');
    out.resize(SHOWN_PATH3(path.data(), path.size(), out.data(), out.size()));
    return out;
}

}  // namespace gridlib

#endif
