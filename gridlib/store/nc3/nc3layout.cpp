// Laying out and validating a parsed netCDF-3 header (see nc3format.h).
#include <algorithm>

#include "nc3format.h"

namespace gridlib {
namespace {

using u128 = unsigned __int128;

// Largest offset or size any file can have: off_t's range.
constexpr u64 kMaxOffset = (u64{1} << 63) - 1;

}  // namespace

const Nc3Attr* Nc3Layout::attribute(int var, const std::string& name) const {
    const Nc3Var* v = var < 0 ? nullptr : &vars[static_cast<size_t>(var)];
    for (const Nc3Attr& a : std::span(atts).subspan(v ? v->first_att : 0, v ? v->natts : ngatts))
        if (a.name == name) return &a;
    return nullptr;
}

void lay_out_nc3(Nc3Layout& lay) {
    // Dimension lengths are non-negative 32-bit integers but in the 64-bit
    // data format; one of them at most is the unlimited one.
    const u64 max_length = lay.version == 5 ? kMaxOffset : 0x7FFFFFFFULL;
    int unlimited = -1;
    for (size_t i = 0; i < lay.dims.size(); ++i) {
        const Nc3Dim& d = lay.dims[i];
        if (d.length > max_length)
            damaged("dimension " + d.name + " has length " + std::to_string(d.length) + "; this format allows at most " +
                    std::to_string(max_length));
        if (d.length == 0) {
            if (unlimited >= 0) damaged("dimensions " + lay.dims[static_cast<size_t>(unlimited)].name + " and " + d.name + " are both unlimited");
            unlimited = static_cast<int>(i);
        }
    }

    // Names are looked up once per listed variable: in constant time, so
    // that a file of thousands of variables opens as fast as a small one.
    lay.var_index.reset(lay.vars.size());
    for (size_t i = 0; i < lay.vars.size(); ++i)
        if (lay.var_index.add(lay.vars[i].name, static_cast<int>(i)) >= 0)
            damaged("two variables are named " + lay.vars[i].name);

    int nrecvars = 0;
    for (Nc3Var& v : lay.vars) {
        const std::span<const int> dims = lay.dims_of(v);
        for (size_t d = 0; d < dims.size(); ++d)
            if (dims[d] == unlimited && d != 0)
                damaged("variable " + v.name + " has the unlimited dimension " + lay.dims[static_cast<size_t>(unlimited)].name +
                        " other than first");
        v.record = !dims.empty() && dims[0] == unlimited;
        // Exact sizes: a product beyond any file means a damaged header, not
        // a file that was cut.
        // INNER: bytes of one step along the first dimension (one record,
        // for a record variable).
        u128 inner = type_width(static_cast<u64>(v.type));
        for (size_t d = 1; d < dims.size(); ++d) {
            inner *= lay.dims[static_cast<size_t>(dims[d])].length;
            if (inner > kMaxOffset) damaged("variable " + v.name + " would hold more bytes than any file can");
        }
        const u128 bytes = v.record || dims.empty() ? inner : inner * lay.dims[static_cast<size_t>(dims[0])].length;
        if (bytes > kMaxOffset) damaged("variable " + v.name + " would hold more bytes than any file can");
        v.step = static_cast<u64>(inner);
        v.bytes = static_cast<u64>(bytes);
        if (v.record) ++nrecvars;
    }
    // One record holds every record variable's data, each padded to four
    // bytes; a lone record variable is not padded, so that a record of bytes
    // or shorts packs tightly.
    u128 recsize = 0;
    for (const Nc3Var& v : lay.vars)
        if (v.record) recsize += nrecvars == 1 ? v.bytes : pad4(v.bytes);
    if (recsize > kMaxOffset) damaged("a record would hold more bytes than any file can");
    lay.recsize = static_cast<u64>(recsize);
    for (Nc3Var& v : lay.vars)
        if (v.record) v.step = lay.recsize;

    if (lay.records == (lay.version == 5 ? ~0ULL : 0xFFFFFFFFULL)) {
        // A file written as a stream leaves the count open (all ones): it
        // holds the whole records that fit.
        u64 first = ~0ULL;
        for (const Nc3Var& v : lay.vars)
            if (v.record) first = std::min(first, v.begin);
        lay.records = lay.recsize == 0 || first > lay.size ? 0 : (lay.size - first) / lay.recsize;
    }

    // The places the header states.
    const u64 max_begin = lay.version == 1 ? 0x7FFFFFFFULL : kMaxOffset;
    // Variables other than record ones lie after the header, in the order
    // they are defined, none overlapping the next; record data follows all
    // of them, its variables in order within the record.
    u64 end = lay.header_end;
    const Nc3Var* previous = nullptr;
    for (const bool records : {false, true}) {
        u64 first_begin = 0;
        for (const Nc3Var& v : lay.vars) {
            if (v.record != records) continue;
            if (v.begin > max_begin)
                damaged("variable " + v.name + " begins at " + std::to_string(v.begin) +
                        ", beyond what this format can address");
            if (v.begin < lay.header_end)
                damaged("variable " + v.name + "'s data begins at " + std::to_string(v.begin) +
                        ", inside the header (which ends at " + std::to_string(lay.header_end) + ")");
            if (v.begin < end)
                damaged("variable " + v.name + "'s data begins at " + std::to_string(v.begin) + ", inside " +
                        (records && !previous->record ? std::string("the data before the records")
                                                      : "variable " + previous->name + "'s") +
                        " (which ends at " + std::to_string(end) + ")");
            if (previous == nullptr || previous->record != v.record) first_begin = v.begin;
            const u128 v_end = static_cast<u128>(v.begin) + (records ? v.bytes : pad4(v.bytes));
            if (v_end > kMaxOffset) damaged("variable " + v.name + " ends beyond any file");
            if (records && v_end > static_cast<u128>(first_begin) + lay.recsize)
                damaged("variable " + v.name + " reaches past the end of its record (" +
                        std::to_string(first_begin + lay.recsize) + ")");
            end = static_cast<u64>(v_end);
            previous = &v;
        }
    }
    const u128 all = static_cast<u128>(lay.records) * lay.recsize;
    if (all > kMaxOffset)
        damaged(std::to_string(lay.records) + " records of " + std::to_string(lay.recsize) +
                " bytes are more than any file can hold");
}

u64 Nc3Layout::needed(u64 nrecords) const {
    u128 need = header_end;
    for (const Nc3Var& v : vars) {
        u128 end = v.begin;
        if (!v.record)
            end += v.bytes;
        else if (nrecords > 0)
            end += static_cast<u128>(nrecords - 1) * recsize + v.bytes;
        else
            continue;  // no records: the variable takes no bytes
        need = std::max(need, end);
    }
    return need > ~0ULL ? ~0ULL : static_cast<u64>(need);
}

}  // namespace gridlib
