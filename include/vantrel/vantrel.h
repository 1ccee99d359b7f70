/* Vantrel: the records and exported functions a caller (a host script, a tool, a test) sees.
 *
 * Every record is little-endian, every field at its natural alignment, allocated by the caller.
 * Every function returns a signed 32-bit code: 1 done, 0 a required address is null (nothing
 * written), -1..-4 failures around the script library and the script object. */
#ifndef VANTREL_VANTREL_H
#define VANTREL_VANTREL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VANTREL_INTERFACE_VERSION = 4,

    VANTREL_REQUEST_UVS = 0x01,
    VANTREL_REQUEST_NORMALS = 0x02,
    VANTREL_REQUEST_COLOURS = 0x04,

    VANTREL_STATUS_UV_TAG_SHORT = 0x02,
    VANTREL_STATUS_OUT_OF_MEMORY = 0x04,
    VANTREL_STATUS_TOO_MANY_POINTS = 0x08,
    VANTREL_STATUS_MATERIAL_UNMAPPED = 0x10,

    VANTREL_SNAPSHOT_MESSAGE = 1069973,
    VANTREL_HANDSHAKE_MESSAGE = 1069972,
    VANTREL_RELEASE_SCRIPT_HANDLE_MESSAGE = 300002146,

    /* Separators of the material table string and the assignment string. */
    VANTREL_RECORD_SEPARATOR = 0x1E,
    VANTREL_FIELD_SEPARATOR = 0x1F
};

/* "VANTRLHS" read as one big-endian number: in memory the bytes read "SHLRTNAV". */
#define VANTREL_HANDSHAKE_TAG 0x56414E54524C4853ULL

/* Filled by Vantrel_Result: where the arrays are and how many entries of each are usable.
 * A channel is usable only where its count is non-zero; an address is null only for an
 * empty array. Addresses stay valid until the next Begin, Visit or Release. */
typedef struct VantrelResultRecord {
    uint32_t version;             /* 4 */
    uint32_t status;              /* VANTREL_STATUS_* bits */
    uint32_t normalsOk;           /* 1 while normals are still being gathered */
    uint32_t objectCount;         /* polygon objects accepted */
    int64_t totalPoints;
    int64_t totalPolygons;
    int64_t totalCorners;
    int64_t uvCorners;
    int64_t normalCorners;
    int64_t colourPoints;
    const float* positionData;    /* 3 per point */
    const uint32_t* cornerPointIndexData; /* 1 per corner */
    const uint8_t* cornerCountData;       /* 1 per polygon, 3 or 4 */
    const float* uvData;          /* 2 per corner */
    const float* normalData;      /* 3 per corner */
    const float* colourData;      /* 4 per point */
    int64_t materialPolygons;
    const int16_t* materialData;  /* 1 per polygon */
    uint32_t defaultUsed;
    uint32_t reserved;
} VantrelResultRecord;

/* Filled by Vantrel_State: the plug-in message counters and remembered addresses. */
typedef struct VantrelStateRecord {
    uint32_t version;
    uint32_t snapshots;
    uint32_t handshakeQueries;
    uint32_t handshakesAnswered;
    uint32_t messages;
    uint32_t reserved;
    const void* lastSnapshotData;
    const void* lastHandshakeData;
    const void* snapshotFirstObject;
} VantrelStateRecord;

/* The data of the handshake message. The caller sets tag; the library fills the rest. */
typedef struct VantrelHandshakeRecord {
    uint64_t tag;
    const void* snapshotData;
    const void* firstObject;
    uint32_t snapshotCount;
    uint32_t version;
} VantrelHandshakeRecord;

#ifdef __cplusplus
static_assert(sizeof(VantrelResultRecord) == 136, "ResultRecord is 136 bytes");
static_assert(sizeof(VantrelStateRecord) == 48, "StateRecord is 48 bytes");
static_assert(sizeof(VantrelHandshakeRecord) == 32, "HandshakeRecord is 32 bytes");
#endif

/* Function types of the exports, for callers that resolve them at run time. */
typedef int32_t (*VantrelMainFn)(int32_t action, void* p1, void* p2, void* p3);
typedef int32_t (*VantrelBeginFn)(int32_t requestFlags, const char* materialTable);
typedef int32_t (*VantrelResultFn)(VantrelResultRecord* record);
typedef void (*VantrelReleaseFn)(void);
typedef int32_t (*VantrelDocumentFn)(void** firstObject, int32_t* objectCount, int32_t* pointCount,
                                     int32_t* polygonCount);
typedef int32_t (*VantrelObjectSizesFn)(void* object, int32_t* type, int32_t* pointCount,
                                        int32_t* polygonCount);
typedef int32_t (*VantrelResolveFn)(void* scriptObject, void** hostObject, int32_t* type,
                                    int32_t* pointCount, int32_t* polygonCount);
typedef int32_t (*VantrelVisitFn)(void* scriptObject, const double* matrix12, int32_t includeChildren,
                                  const char* assignments);
typedef int32_t (*VantrelStateFn)(VantrelStateRecord* record);

#ifdef __cplusplus
}
#endif

#endif
