// The seam between the library and the ways it stores files: an input is
// read through a Reader, a new file is made through a Writer.  The library's
// own netCDF-3 codec reads and writes the classic, 64-bit offset and 64-bit
// data formats; netCDF, loaded only when needed, reads netCDF-4 and writes
// the compressed files.  Nothing above this interface asks which one it
// has, nor knows a byte of any format: a new file is described as a Schema,
// and its writer alone decides what it is at its end.
#ifndef LUFRAC_GRIDLIB_STORAGE_H
#define LUFRAC_GRIDLIB_STORAGE_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace gridlib {

// netCDF's external types: the codes by which this interface and both its
// implementations name a value's type (netCDF's NC_BYTE ... NC_STRING),
// with each type's name and width.
constexpr int kByte = 1, kChar = 2, kShort = 3, kInt = 4, kFloat = 5, kDouble = 6, kString = 12;

// One type of a netCDF-3 file: its name, bytes per value, and whether only
// the 64-bit data format may hold it.
struct TypeInfo {
    const char* name;
    unsigned width;
    bool data64_only;
};

// The types of codes 1 to 11, in the order of their codes.
inline constexpr TypeInfo kTypes[] = {
    {"byte", 1, false},  {"char", 1, false},  {"short", 2, false}, {"int", 4, false},
    {"float", 4, false}, {"double", 8, false}, {"ubyte", 1, true},  {"ushort", 2, true},
    {"uint", 4, true},   {"int64", 8, true},   {"uint64", 8, true},
};

// The type with CODE, or null for a code that no netCDF-3 file holds.
inline const TypeInfo* type_info(uint64_t code) { return code >= 1 && code <= 11 ? &kTypes[code - 1] : nullptr; }

// Name of any netCDF type code (netCDF-4's too), for diagnostics.
inline const char* type_name(int code) {
    if (const TypeInfo* t = type_info(static_cast<uint64_t>(code))) return t->name;
    return code == kString ? "string" : "non-atomic";
}

// Bytes of one value of a type that type_info knows; 0 for any other.
inline unsigned type_width(uint64_t code) {
    const TypeInfo* t = type_info(code);
    return t ? t->width : 0;
}

// Id of the file's own attributes where a variable id is asked for.
constexpr int kGlobal = -1;

// A file open for reading.
class Reader {
   public:
    virtual ~Reader() = default;

    // Type (netCDF's code) and value count of attribute NAME of VARID; false
    // when absent.
    virtual bool att(int varid, const std::string& name, int& type, uint64_t& count) const = 0;
    // Its first N values: numbers as double (floats widened) or as float
    // (floats bit for bit), text as it stands, or the first string of a
    // string attribute (into OUT, whose room is reused: thousands of
    // attributes cost no allocation each).
    virtual void att_doubles(int varid, const std::string& name, uint64_t n, double* out) const = 0;
    virtual void att_floats(int varid, const std::string& name, uint64_t n, float* out) const = 0;
    virtual void att_text(int varid, const std::string& name, uint64_t n, std::string& out) const = 0;
    // Id and length of dimension NAME (the records held, for the unlimited
    // one); false when absent.
    virtual bool dim(const std::string& name, int& id, uint64_t& length) const = 0;
    // Id of variable NAME, false when absent; its type and dimension ids.
    virtual bool var(const std::string& name, int& varid) const = 0;
    virtual void var_shape(int varid, int& type, std::vector<int>& dims) const = 0;

    // Data.  A variable's record holds layers of LAYER_VALUES values of WIDTH
    // bytes; values pass in the machine's byte order.
    virtual void read_layers(int varid, size_t rec, size_t first_layer, size_t nlayers, size_t layer_values,
                             size_t width, void* buffer, const std::string& what) = 0;
    // Entries V to V + N - 1 of TFLAG (variable TFLAG) at record REC.
    virtual void read_flags(int tflag, size_t rec, int v, int n, int* flags) = 0;

    // Refuses a file shorter than its header says it must be: netCDF would
    // read the missing bytes as zeros.  Asked once the header has been read,
    // so that a header that contradicts itself is reported as such first.
    virtual void check_complete() const {}

    // Changes whenever the reader has read from the file since it was last
    // asked.  Where the reader cannot tell (netCDF keeps caches of its own),
    // every ask is a new read.
    virtual uint64_t file_reads() const { return ++asked_; }

    // The file's status, from fstat of a descriptor the reader keeps on the
    // file it was opened on (never a path, which can come to name another);
    // false, with errno set, where it cannot be had.
    virtual bool status(struct stat& st) const = 0;

    // The device and inode numbers of the file that a reader which opened
    // it again by a path (netCDF's) holds open; false where it cannot say.
    virtual bool identify(uint64_t&, uint64_t&) const { return false; }

    // Closes the file: "" or the cause of a failure.
    virtual std::string close() = 0;

   private:
    mutable uint64_t asked_ = 0;
};

// What a new file is once its writer has ended it: whole under its name;
// under its name with part of its data (its TFLAG marks which); or absent.
enum class Made { kWhole, kPart, kNothing };

// A new file being made.
class Writer {
   public:
    virtual ~Writer() = default;

    // Data and TFLAG, as a Reader has them; a TFLAG entry is written only
    // after its data.  A write may be held back to join the next one (small
    // variables): flush() hands everything held to the system, or throws.
    virtual void write_values(int varid, size_t rec, size_t nvalues, size_t width, const void* buffer,
                              const std::string& what) = 0;
    virtual void write_flag(int tflag, size_t rec, int v, const int flag[2]) = 0;
    virtual void flush() = 0;
    // Grows the file from FROM to TO records whose NFLAGS TFLAG entries all
    // hold FILL.
    virtual void add_records(int tflag, size_t from, size_t to, int nflags, int fill) = 0;
    // The first N TFLAG entries of record REC as the file holds them now,
    // the one record of what it holds: asked at its end, maybe once memory
    // has run out, so only a failure allocates.
    virtual void read_flags(int tflag, size_t rec, int n, int* flags) = 0;
    // The file read back while it is made; throws where it cannot be.
    virtual Reader& read_back() = 0;
    // The device and inode numbers of the file, from fstat; false when
    // they cannot be had.
    virtual bool identify(uint64_t& dev, uint64_t& ino) const = 0;

    // Ends the file, what was held back handed out first: whole when
    // COMPLETE (every variable of every record written), else as
    // unfinished() says.  WHY gets the cause of a failure (a file made
    // whole or not at all: ending in "; no LNAME was made").
    virtual Made commit(bool complete, std::string& why) = 0;
    // Ends the file unfinished, needing no memory.
    virtual void abandon() noexcept = 0;
    // What an unfinished end leaves, kPart or kNothing, fixed from the
    // writer's making on: the lines that say it are made before memory may
    // run out.
    virtual Made unfinished() const noexcept = 0;
};

// What a new file defines, in netCDF's terms and in no format's bytes:
// dimensions, the file's own attributes, and variables with theirs.  Each
// list is one vector, so that a file of thousands of variables costs no
// allocation for each.  Attribute values are not copied: each points at
// values that outlive the file's creation (in the machine's order).
struct Schema {
    struct Dim {
        std::string name;
        uint64_t length;  // 0: the unlimited dimension
    };
    struct Att {
        const char* name;
        int type;            // kInt, kFloat, kDouble or kChar
        const void* values;  // COUNT values of TYPE
        size_t count;
    };
    struct Var {
        std::string name;
        int type;
        uint32_t first_dim, ndims;  // in dim_ids, slowest first
        uint32_t first_att, natts;  // in atts
    };
    std::vector<Dim> dims;
    std::vector<Att> atts;  // the file's own (the first NGATTS), then each variable's
    uint32_t ngatts = 0;
    std::vector<Var> vars;
    std::vector<int> dim_ids;

    // Adds a dimension; its id.
    int dim(std::string name, uint64_t length) {
        dims.push_back({std::move(name), length});
        return static_cast<int>(dims.size() - 1);
    }
    // Adds a variable along DIMS; the attributes added next are its own.
    void var(std::string name, int type, std::initializer_list<int> ids) {
        vars.push_back({std::move(name), type, static_cast<uint32_t>(dim_ids.size()),
                        static_cast<uint32_t>(ids.size()), static_cast<uint32_t>(atts.size()), 0});
        dim_ids.insert(dim_ids.end(), ids);
    }
    // Adds an attribute of the last variable, or of the file before any.
    void att(const char* name, int type, const void* values, size_t count) {
        atts.push_back({name, type, values, count});
        if (vars.empty()) ++ngatts;
        else ++vars.back().natts;
    }
    void text(const char* name, std::string_view value) { att(name, kChar, value.data(), value.size()); }
};

// The reader of an input: netCDF-3 files are read by the library itself; the
// rest go to netCDF, which also names the format of a file that is none.  FD
// is the input at PATH, open and checked to be a regular file whose fstat
// is JUDGED; it is owned from here on.
std::unique_ptr<Reader> open_storage(int fd, const struct stat& judged, const std::string& path);

// The writer of a new file at PATH (logical name LNAME) that defines SCHEMA:
// netCDF-3 in the 64-bit offset format for LEVEL 0, else netCDF-4 of the
// classic model compressed at LEVEL (1 to 9).  The file appears under its
// name only once its header is whole (a compressed one: once it is closed
// complete), and never replaces anything.  Throws, naming the cause, with
// no file made.
std::unique_ptr<Writer> create_storage(const std::string& path, const std::string& lname, const Schema& schema,
                                       int level);

// The bytes that a new file defining SCHEMA at LEVEL has once it holds one
// record (a compressed one: before compression), with nothing made; throws,
// as create_storage() would for logical name LNAME, for a schema that cannot
// be stored so or a format that cannot be written here.
uint64_t created_size(const Schema& schema, int level, const std::string& lname);

// The most memory that writing a new file defining SCHEMA at LEVEL holds
// at once, on the THREADS it is written on.
uint64_t created_memory(const Schema& schema, int level, unsigned& threads);

// The implementations that those four choose between.  The netCDF-3 file
// open on FD (of fstat ST), read only; null (FD left open) when the file is
// not netCDF-3.  FD is owned by the reader, or closed on a failure.
std::unique_ptr<Reader> nc3_open(int fd, const struct stat& st);
// A new netCDF-3 file in the 64-bit offset format.
std::unique_ptr<Writer> nc3_create(const std::string& path, const Schema& schema);
// Its bytes once it holds one record.
uint64_t nc3_created_size(const Schema& schema);
// The most memory that writing one holds at once.
uint64_t nc3_memory();
// The file at PATH through netCDF, read only; once made, the reader owns
// FD, open on that file, for its status.
std::unique_ptr<Reader> netcdf_storage(const std::string& path, int fd);
// A new compressed file, written through netCDF and the HDF5 beneath it;
// its failures end in "; no LNAME was made".
std::unique_ptr<Writer> netcdf4_create(const std::string& path, const std::string& lname, const Schema& schema,
                                       int level);
// The most memory that writing one on THREADS threads holds at once: the
// pieces in flight and TFLAG, and what netCDF and HDF5 hold for it.
uint64_t netcdf4_memory(const Schema& schema, unsigned threads);
// Throws what netcdf4_create() would for SCHEMA before it makes anything: a
// chunk too large, netCDF or its HDF5 not to be had.
void netcdf4_check(const Schema& schema, const std::string& lname);

}  // namespace gridlib

#endif
