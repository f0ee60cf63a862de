// A path as a diagnostic line shows it: a utility the library offers to the
// program, so that the lines of both show a path the same way.
//
// A path with no control character (below 0x20, or 0x7F) is shown as it
// stands.  In any other path each control character is escaped as in C
// (\n, \t, \r, or three octal digits as \033) and each backslash doubled,
// so that the escapes read back unambiguously and the line stays one line.
#ifndef LUFRAC_GRIDIO_SHOWNPATH3_H
#define LUFRAC_GRIDIO_SHOWNPATH3_H

#include <cstddef>
#include <cstring>

// Whether the LEN bytes of PATH are shown as they stand.
inline bool PLAIN_PATH3(const char* PATH, size_t LEN) {
    for (size_t I = 0; I < LEN; ++I) {
        const unsigned char CH = static_cast<unsigned char>(PATH[I]);
        if (CH < 0x20 || CH == 0x7F) return false;
    }
    return true;
}

// Writes the LEN bytes of PATH as shown into the ROOM bytes at OUT, with no
// terminator, and returns how many it wrote.  A character whose form does
// not fit whole is left out with all that follows.  Needs no memory, for a
// line made when there is none.
inline size_t SHOWN_PATH3(const char* PATH, size_t LEN, char* OUT, size_t ROOM) {
    const bool PLAIN = PLAIN_PATH3(PATH, LEN);
    size_t USED = 0;
    for (size_t I = 0; I < LEN; ++I) {
        const unsigned char CH = static_cast<unsigned char>(PATH[I]);
        char FORM[4] = {static_cast<char>(CH)};
        size_t N = 1;
        // A backslash is doubled only in a path that has escapes.
        if ((CH == '\\' && !PLAIN) || CH == '\n' || CH == '\t' || CH == '\r') {
            FORM[0] = '\\';
            FORM[1] = CH == '\\' ? '\\' : CH == '\n' ? 'n' : CH == '\t' ? 't' : 'r';
            N = 2;
        } else if (CH < 0x20 || CH == 0x7F) {
            FORM[0] = '\\';
            FORM[1] = static_cast<char>('0' + (CH >> 6));
            FORM[2] = static_cast<char>('0' + ((CH >> 3) & 7));
            FORM[3] = static_cast<char>('0' + (CH & 7));
            N = 4;
        }
        if (N > ROOM - USED) break;
        std::memcpy(OUT + USED, FORM, N);
        USED += N;
    }
    return USED;
}

#endif
