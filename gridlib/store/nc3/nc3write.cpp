// Writing a netCDF-3 header (see nc3format.h), laid out by the same rules as
// a file that is read.  The dimensions, the file's attributes and the
// variables follow one another in that order, every list with its count, an
// empty one as absent; each variable's offset depends on the header's
// length, so it is written as zero and filled in once the header is whole.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "nc3format.h"
#include "store/storage.h"

namespace gridlib {
namespace {

// The largest size a variable's field can state; the last variable may be
// larger, and then states this.
constexpr u64 kMaxVsize = 0xFFFFFFFFULL - 3;
constexpr u64 kMaxRecordBytes = u64{1} << 60;

// netCDF's rule for names: a letter, digit, '_' or byte of a UTF-8
// character first, then no control character and no '/'.  A file with
// another name would be refused by netCDF readers.  Names arrive without
// trailing blanks: the convention's are trimmed.
void check_name(const char* what, const std::string& name) {
    const auto first = static_cast<unsigned char>(name.empty() ? '\0' : name[0]);
    bool ok = first != '\0' && (std::isalnum(first) || first == '_' || first >= 0x80);
    for (unsigned char ch : name) ok = ok && ch >= 0x20 && ch != 0x7F && ch != '/';
    if (!ok)
        fail(std::string(what) + " " + name +
             ": not a valid netCDF name (a letter, digit, '_' or UTF-8 character first; no '/' or control character)");
}

// A name, padded to four bytes.
void put_name(std::string& h, const char* s, size_t n) {
    append_be(h, n, 4);
    h.append(s, n);
    h.append(pad4(n) - n, '\0');
}

// A list's tag and count, or two zeros for an empty one.
void put_list(std::string& h, u64 tag, u64 count) {
    append_be(h, count == 0 ? 0 : tag, 4);
    append_be(h, count, 4);
}

// The N attributes of S from FIRST on, as a list.
void put_attributes(std::string& h, const Schema& s, uint32_t first, uint32_t n) {
    put_list(h, kAttributeTag, n);
    for (const Schema::Att& a : std::span(s.atts).subspan(first, n)) {
        put_name(h, a.name, std::strlen(a.name));
        append_be(h, static_cast<u64>(a.type), 4);
        append_be(h, a.count, 4);
        // Text goes in whole: the names, units and descriptions of thousands
        // of variables are most of a header's bytes.  Numbers are of 4 or 8
        // bytes, each swapped into the file's order.
        const size_t width = type_width(static_cast<u64>(a.type)), at = h.size();
        if (a.type == kChar) {
            h.append(static_cast<const char*>(a.values), a.count);
        } else {
            h.resize(at + a.count * width);
            swap_copy(h.data() + at, a.values, a.count, width);
        }
        h.append(pad4(a.count * width) - a.count * width, '\0');
    }
}

// Bytes of one time step of V; a size that no file offset can reach is
// refused rather than wrapped around.
u64 record_bytes(const Nc3Layout& lay, const Nc3Var& v) {
    unsigned __int128 n = type_width(static_cast<u64>(v.type));
    const std::span<const int> dims = lay.dims_of(v);
    for (size_t d = 1; d < dims.size(); ++d) {
        n *= lay.dims[static_cast<size_t>(dims[d])].length;
        if (n > kMaxRecordBytes) fail("variable " + v.name + " is too large for a file");
    }
    return static_cast<u64>(n);
}

}  // namespace

std::string nc3_header(const Schema& s, Nc3Layout& lay) {
    std::string h;
    h.reserve(static_cast<size_t>((272 * s.vars.size() + 16384 + kPage - 1) / kPage * kPage));
    h.assign("CDF\x02", 4);
    append_be(h, 0, 4);  // no records yet

    put_list(h, kDimensionTag, s.dims.size());
    for (const Schema::Dim& d : s.dims) {
        check_name("dimension", d.name);
        put_name(h, d.name.data(), d.name.size());
        append_be(h, d.length, 4);
        lay.dims.push_back({d.name, d.length});
    }
    put_attributes(h, s, 0, s.ngatts);

    // Where each variable's size and offset lie in H, to be filled in below.
    std::vector<size_t> begin_at;
    begin_at.reserve(s.vars.size());
    lay.vars.reserve(s.vars.size());
    lay.dim_ids = s.dim_ids;
    put_list(h, kVariableTag, s.vars.size());
    for (const Schema::Var& sv : s.vars) {
        check_name("variable", sv.name);
        put_name(h, sv.name.data(), sv.name.size());
        append_be(h, sv.ndims, 4);
        for (uint32_t i = sv.first_dim; i < sv.first_dim + sv.ndims; ++i)
            append_be(h, static_cast<u64>(s.dim_ids[i]), 4);
        put_attributes(h, s, sv.first_att, sv.natts);
        append_be(h, static_cast<u64>(sv.type), 4);
        append_be(h, 0, 4);
        begin_at.push_back(h.size());
        append_be(h, 0, 8);
        lay.vars.push_back({{sv.name, sv.type, sv.first_dim, sv.ndims, 0, 0}});  // LAY holds no attributes
    }

    // The records start on a page boundary (see kPage).
    const u64 data_start = (h.size() + kPage - 1) / kPage * kPage;
    u64 offset = data_start;
    for (size_t i = 0; i < lay.vars.size(); ++i) {
        Nc3Var& v = lay.vars[i];
        const u64 size = record_bytes(lay, v);
        // A size that does not fit the field is stated as its largest value,
        // which the format allows for the last variable only.
        if (size > kMaxVsize && i + 1 != lay.vars.size())
            fail("variable " + v.name + " holds " + std::to_string(size) +
                 " bytes per time step; a 64-bit offset file allows more than 4 GiB only in its last variable");
        unsigned char* at = reinterpret_cast<unsigned char*>(h.data()) + begin_at[i];
        store_be(at - 4, std::min<u64>(size, 0xFFFFFFFFULL), 4);
        store_be(at, offset, 8);
        v.begin = offset;
        offset += pad4(size);
        if (offset > kMaxRecordBytes) fail("the variables together are too large for a file");
    }
    lay.version = 2;
    lay.header_end = data_start;
    lay.size = data_start;
    lay_out_nc3(lay);
    h.resize(static_cast<size_t>(data_start), '\0');
    return h;
}

}  // namespace gridlib
