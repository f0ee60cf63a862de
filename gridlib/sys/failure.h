// How a step inside the library fails: it throws a Failure that carries the
// cause, and the entry point that called it turns that into one diagnostic
// line and a false result.
#ifndef LUFRAC_GRIDLIB_FAILURE_H
#define LUFRAC_GRIDLIB_FAILURE_H

#include <string>
#include <utility>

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

}  // namespace gridlib

#endif
