// The file description record: the gridded-file library's one process-wide
// description of a file, shared by the library and the program.
//
// DESC3 fills it from an open file; OPEN3 with FSNEW3 creates a file from it.
// The two groups are laid out field after field, with no padding, exactly as
// the library and every program built against it expect; the static
// assertions below pin that layout.  Character fields are fixed-width and
// blank-padded on the right, with no terminator.
#ifndef LUFRAC_GRIDIO_FDESC3_H
#define LUFRAC_GRIDIO_FDESC3_H

#include <cstddef>
#include <cstdint>

constexpr int MXVARS3 = 2048;  // variables a description can hold
constexpr int MXDESC3 = 60;    // file and update description lines
constexpr int MXLAYS3 = 100;   // layers (so MXLAYS3 + 1 level values)
constexpr int NAMLEN3 = 16;    // width of names, units, grid and program names
constexpr int MXDLEN3 = 80;    // width of descriptions and description lines

// Fixed-width, blank-padded character fields.
typedef char NAME16[NAMLEN3];
typedef char DESC80[MXDLEN3];

// Numeric group.
struct BDESC3_T {
    double P_ALP3D;   // first map projection parameter
    double P_BET3D;   // second map projection parameter
    double P_GAM3D;   // third map projection parameter
    double XCENT3D;   // x of the projection centre
    double YCENT3D;   // y of the projection centre
    double XORIG3D;   // x of the grid origin
    double YORIG3D;   // y of the grid origin
    double XCELL3D;   // cell size along x
    double YCELL3D;   // cell size along y
    int32_t FTYPE3D;  // file type code (1 = gridded)
    int32_t CDATE3D;  // creation date, YYYYDDD
    int32_t CTIME3D;  // creation time, HHMMSS
    int32_t WDATE3D;  // date of the last write
    int32_t WTIME3D;  // time of the last write
    int32_t SDATE3D;  // starting date of the data, YYYYDDD
    int32_t STIME3D;  // starting time, HHMMSS
    int32_t TSTEP3D;  // time step, HHMMSS; 0 for time-independent
    int32_t MXREC3D;  // number of time records
    int32_t NVARS3D;  // variables: entries in use in the variable arrays
    int32_t NCOLS3D;  // grid columns
    int32_t NROWS3D;  // grid rows
    int32_t NLAYS3D;  // layers
    int32_t NTHIK3D;  // boundary thickness
    int32_t GDTYP3D;  // map projection type code
    int32_t VGTYP3D;  // vertical coordinate type code
    float VGTOP3D;    // top of the vertical coordinate
    float VGLVS3D[MXLAYS3 + 1];  // vertical level boundaries
    int32_t VTYPE3D[MXVARS3];    // data type code of each variable
};

// Character group.
struct CDESC3_T {
    NAME16 GDNAM3D;            // grid name
    NAME16 UPNAM3D;            // program that last updated the file
    DESC80 EXECN3D;            // execution identifier
    DESC80 FDESC3D[MXDESC3];   // file description lines
    DESC80 UPDSC3D[MXDESC3];   // update description lines
    NAME16 VNAME3D[MXVARS3];   // variable names
    NAME16 UNITS3D[MXVARS3];   // units of each variable
    DESC80 VDESC3D[MXVARS3];   // description of each variable
};

// The record itself; its storage belongs to the library.
extern "C" BDESC3_T BDESC3;
extern "C" CDESC3_T CDESC3;

// Type codes of VTYPE3D.
constexpr int32_t M3INT = 4;    // 32-bit integer
constexpr int32_t M3REAL = 5;   // 32-bit float
constexpr int32_t M3DBLE = 6;   // 64-bit double
constexpr int32_t M3INT8 = 10;  // 64-bit integer, where the storage format has it

// File type code of gridded files.
constexpr int32_t GRDDED3 = 1;

static_assert(offsetof(BDESC3_T, P_ALP3D) == 0);
static_assert(offsetof(BDESC3_T, YCELL3D) == 64);
static_assert(offsetof(BDESC3_T, FTYPE3D) == 72);
static_assert(offsetof(BDESC3_T, SDATE3D) == 92);
static_assert(offsetof(BDESC3_T, NVARS3D) == 108);
static_assert(offsetof(BDESC3_T, VGTYP3D) == 132);
static_assert(offsetof(BDESC3_T, VGTOP3D) == 136);
static_assert(offsetof(BDESC3_T, VGLVS3D) == 140);
static_assert(offsetof(BDESC3_T, VTYPE3D) == 140 + 4 * (MXLAYS3 + 1));
static_assert(sizeof(BDESC3_T) == 140 + 4 * (MXLAYS3 + 1) + 4 * MXVARS3);

static_assert(offsetof(CDESC3_T, UPNAM3D) == 16);
static_assert(offsetof(CDESC3_T, EXECN3D) == 32);
static_assert(offsetof(CDESC3_T, FDESC3D) == 112);
static_assert(offsetof(CDESC3_T, UPDSC3D) == 112 + 80 * MXDESC3);
static_assert(offsetof(CDESC3_T, VNAME3D) == 112 + 160 * MXDESC3);
static_assert(offsetof(CDESC3_T, UNITS3D) == 112 + 160 * MXDESC3 + 16 * MXVARS3);
static_assert(offsetof(CDESC3_T, VDESC3D) == 112 + 160 * MXDESC3 + 32 * MXVARS3);
static_assert(sizeof(CDESC3_T) == 112 + 160 * MXDESC3 + 112 * MXVARS3);

#endif
