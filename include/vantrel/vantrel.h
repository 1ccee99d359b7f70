/* Vantrel: the records and exported functions a caller (a host script, a tool, a test) sees.
 *
 * Every record is little-endian, every field at its natural alignment, allocated by the caller.
 * Every function returns a signed 32-bit code: VANTREL_DONE (1), VANTREL_NULL_ARGUMENT (0: a
 * required address is null, nothing written), or -1..-4 for failures around the host's script
 * library and the script object. Calls must not overlap: the library has one batch and no locks.
 *
 * The constants below keep one `NAME = value,` per line (64-bit ones as a #define) so that other
 * languages' clients can read them out of this file. */
#ifndef VANTREL_VANTREL_H
#define VANTREL_VANTREL_H

#include <stddef.h>
#include <stdint.h>

/* Marks the exported functions. The library's own build defines VANTREL_BUILDING_LIBRARY and
 * exports them; a caller gets plain declarations, for linking against the plug-in or, more often,
 * for resolving the names at run time with the function types at the end. */
#ifndef VANTREL_API
#if defined(VANTREL_BUILDING_LIBRARY) && defined(_WIN32)
#define VANTREL_API __declspec(dllexport)
#elif defined(VANTREL_BUILDING_LIBRARY)
#define VANTREL_API __attribute__((visibility("default")))
#else
#define VANTREL_API
#endif
#endif

#ifdef __cplusplus
#define VANTREL_LAYOUT(condition, message) static_assert(condition, message)
extern "C" {
#else
#define VANTREL_LAYOUT(condition, message) _Static_assert(condition, message)
#endif

enum {
    VANTREL_INTERFACE_VERSION = 4,

    /* Result codes of the exported functions. */
    VANTREL_DONE = 1,
    VANTREL_NULL_ARGUMENT = 0,
    VANTREL_LOCK_UNAVAILABLE = -1,
    VANTREL_NO_INTERPRETER_HANDLE = -2,
    VANTREL_CONVERSION_FAILED = -3,
    VANTREL_NOT_A_SCENE_OBJECT = -4,

    /* Request flags of Vantrel_Begin: the optional channels. */
    VANTREL_REQUEST_UVS = 0x01,
    VANTREL_REQUEST_NORMALS = 0x02,
    VANTREL_REQUEST_COLOURS = 0x04,

    /* Status bits of the result record. The first problem ends extraction for the batch. */
    VANTREL_STATUS_UV_TAG_SHORT = 0x02,
    VANTREL_STATUS_OUT_OF_MEMORY = 0x04,
    VANTREL_STATUS_TOO_MANY_POINTS = 0x08,
    VANTREL_STATUS_MATERIAL_UNMAPPED = 0x10,

    /* Message ids: the plug-in's own two, and the host's request to release the script handle. */
    VANTREL_SNAPSHOT_MESSAGE = 1069973,
    VANTREL_HANDSHAKE_MESSAGE = 1069972,
    VANTREL_RELEASE_SCRIPT_HANDLE_MESSAGE = 300002146,

    /* Separators of the material table string and the assignment string. */
    VANTREL_RECORD_SEPARATOR = 0x1E,
    VANTREL_FIELD_SEPARATOR = 0x1F,
};

/* "VANTRLHS" read as one big-endian number: in memory the bytes read "SHLRTNAV". */
#define VANTREL_HANDSHAKE_TAG 0x56414E54524C4853ULL

/* Filled by Vantrel_Result: where the arrays are and how many entries of each are usable.
 * A channel is usable only where its count is non-zero; an address is null only for an
 * empty array. Addresses stay valid until the next Begin, Visit or Release. */
typedef struct VantrelResultRecord {
    uint32_t version;     /* 4 */
    uint32_t status;      /* VANTREL_STATUS_* bits */
    uint32_t normalsOk;   /* 1 while normals are still being gathered */
    uint32_t objectCount; /* polygon objects accepted */
    int64_t totalPoints;
    int64_t totalPolygons;
    int64_t totalCorners;
    int64_t uvCorners;
    int64_t normalCorners;
    int64_t colourPoints;
    const float* positionData;            /* 3 per point */
    const uint32_t* cornerPointIndexData; /* 1 per corner */
    const uint8_t* cornerCountData;       /* 1 per polygon, 3 or 4 */
    const float* uvData;                  /* 2 per corner */
    const float* normalData;              /* 3 per corner */
    const float* colourData;              /* 4 per point */
    int64_t materialPolygons;
    const int16_t* materialData; /* 1 per polygon */
    uint32_t defaultUsed;
    uint32_t reserved;
} VantrelResultRecord;

VANTREL_LAYOUT(sizeof(VantrelResultRecord) == 136, "VantrelResultRecord is 136 bytes");
VANTREL_LAYOUT(offsetof(VantrelResultRecord, status) == 4 && offsetof(VantrelResultRecord, normalsOk) == 8,
               "VantrelResultRecord: status, normalsOk");
VANTREL_LAYOUT(offsetof(VantrelResultRecord, objectCount) == 12 && offsetof(VantrelResultRecord, totalPoints) == 16,
               "VantrelResultRecord: objectCount, totalPoints");
VANTREL_LAYOUT(offsetof(VantrelResultRecord, totalPolygons) == 24 && offsetof(VantrelResultRecord, totalCorners) == 32,
               "VantrelResultRecord: totalPolygons, totalCorners");
VANTREL_LAYOUT(offsetof(VantrelResultRecord, uvCorners) == 40 && offsetof(VantrelResultRecord, normalCorners) == 48,
               "VantrelResultRecord: uvCorners, normalCorners");
VANTREL_LAYOUT(offsetof(VantrelResultRecord, colourPoints) == 56 && offsetof(VantrelResultRecord, positionData) == 64,
               "VantrelResultRecord: colourPoints, positionData");
VANTREL_LAYOUT(offsetof(VantrelResultRecord, cornerPointIndexData) == 72 &&
                   offsetof(VantrelResultRecord, cornerCountData) == 80,
               "VantrelResultRecord: cornerPointIndexData, cornerCountData");
VANTREL_LAYOUT(offsetof(VantrelResultRecord, uvData) == 88 && offsetof(VantrelResultRecord, normalData) == 96,
               "VantrelResultRecord: uvData, normalData");
VANTREL_LAYOUT(offsetof(VantrelResultRecord, colourData) == 104 &&
                   offsetof(VantrelResultRecord, materialPolygons) == 112,
               "VantrelResultRecord: colourData, materialPolygons");
VANTREL_LAYOUT(offsetof(VantrelResultRecord, materialData) == 120 && offsetof(VantrelResultRecord, defaultUsed) == 128,
               "VantrelResultRecord: materialData, defaultUsed");
VANTREL_LAYOUT(offsetof(VantrelResultRecord, reserved) == 132, "VantrelResultRecord: reserved");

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

VANTREL_LAYOUT(sizeof(VantrelStateRecord) == 48, "VantrelStateRecord is 48 bytes");
VANTREL_LAYOUT(offsetof(VantrelStateRecord, snapshots) == 4 && offsetof(VantrelStateRecord, handshakeQueries) == 8,
               "VantrelStateRecord: snapshots, handshakeQueries");
VANTREL_LAYOUT(offsetof(VantrelStateRecord, handshakesAnswered) == 12 && offsetof(VantrelStateRecord, messages) == 16,
               "VantrelStateRecord: handshakesAnswered, messages");
VANTREL_LAYOUT(offsetof(VantrelStateRecord, reserved) == 20 && offsetof(VantrelStateRecord, lastSnapshotData) == 24,
               "VantrelStateRecord: reserved, lastSnapshotData");
VANTREL_LAYOUT(offsetof(VantrelStateRecord, lastHandshakeData) == 32 &&
                   offsetof(VantrelStateRecord, snapshotFirstObject) == 40,
               "VantrelStateRecord: lastHandshakeData, snapshotFirstObject");

/* The data of the handshake message. The caller sets tag; the library fills the rest. */
typedef struct VantrelHandshakeRecord {
    uint64_t tag;
    const void* snapshotData;
    const void* firstObject;
    uint32_t snapshotCount;
    uint32_t version;
} VantrelHandshakeRecord;

VANTREL_LAYOUT(sizeof(VantrelHandshakeRecord) == 32, "VantrelHandshakeRecord is 32 bytes");
VANTREL_LAYOUT(offsetof(VantrelHandshakeRecord, snapshotData) == 8 &&
                   offsetof(VantrelHandshakeRecord, firstObject) == 16,
               "VantrelHandshakeRecord: snapshotData, firstObject");
VANTREL_LAYOUT(offsetof(VantrelHandshakeRecord, snapshotCount) == 24 && offsetof(VantrelHandshakeRecord, version) == 28,
               "VantrelHandshakeRecord: snapshotCount, version");

/* The host entry. action 1 loads (p1 the host's interface record, p3 the library's path as a host
 * path; answers 1, or -3 for a host older than the plug-in needs or a null path), 2 starts (1),
 * 3 ends (1; the end that balances the first load frees the batch), 4 answers 5, 6 delivers a
 * message (p1 the id in its low 32 bits, p2 its data; 1 when handled with true, else -1); any
 * other action answers -1. Only the host, or a program playing it, calls this. */
VANTREL_API int32_t c4d_main(int32_t action, void* p1, void* p2, void* p3);

/* Opens a batch: empties the previous one (keeping its memory), stores requestFlags (the
 * VANTREL_REQUEST_* bits; other bits are ignored) and reads materialTable, NUL-terminated:
 * "default" then records "number 0x1F name", separated by 0x1E. A null or empty table turns
 * material numbers off. Never fails; answers VANTREL_INTERFACE_VERSION. */
VANTREL_API int32_t Vantrel_Begin(int32_t requestFlags, const char* materialTable);

/* Writes all 136 bytes of *record and answers 1; a null record answers 0. Changes nothing, and
 * works at any time, also before the first Begin and after Release. The addresses it reports point
 * into the library's arrays and stay valid until the next Begin, Visit or Release. */
VANTREL_API int32_t Vantrel_Result(VantrelResultRecord* record);

/* Frees every array and the material table of the batch. Harmless when nothing is held. */
VANTREL_API void Vantrel_Release(void);

/* The active document's first top-level object, the number of top-level objects and, if the
 * first is a polygon object, its point and polygon counts. All four addresses are required (else
 * 0, nothing written); before any work they receive null, 0, -1 and -1. No active document
 * answers 0 with those values; otherwise 1. */
VANTREL_API int32_t Vantrel_Document(void** firstObject, int32_t* objectCount, int32_t* pointCount,
                                     int32_t* polygonCount);

/* The host type of object and, for a polygon object, its point and polygon counts (else -1 each).
 * object must be a host object from Vantrel_Document or Vantrel_Resolve; it is not validated.
 * All four addresses are required (else 0, nothing written); answers 1. */
VANTREL_API int32_t Vantrel_ObjectSizes(void* object, int32_t* type, int32_t* pointCount, int32_t* polygonCount);

/* Converts a script object to the host object it wraps and writes that object's address, type
 * and sizes. All five addresses are required (else 0, nothing written); before any work they
 * receive null, 0, -1 and -1. Answers 1, or -1, -2, -3 when the conversion cannot be done, or -4
 * when the host object is not a scene object (its address is still written). */
VANTREL_API int32_t Vantrel_Resolve(void* scriptObject, void** hostObject, int32_t* type, int32_t* pointCount,
                                    int32_t* polygonCount);

/* Extracts the object a script object wraps into the batch, with matrix12 (twelve doubles: offset,
 * then the three axes, copied before use) as its world matrix and, when includeChildren is
 * non-zero, its children; a cache stands in for its owner. assignments (NUL-terminated, may be
 * null) holds records "number [0x1F selection names]" separated by 0x1E. scriptObject and
 * matrix12 are required (else 0, nothing read). Answers 1 whatever was extracted (problems show
 * as status bits of the result), or -1..-4 as Vantrel_Resolve. */
VANTREL_API int32_t Vantrel_Visit(void* scriptObject, const double* matrix12, int32_t includeChildren,
                                  const char* assignments);

/* Writes all 48 bytes of *record (the message counters and remembered addresses) and answers
 * VANTREL_INTERFACE_VERSION; a null record answers 0. Works at any time, also before the load. */
VANTREL_API int32_t Vantrel_State(VantrelStateRecord* record);

/* Function types of the exports, for callers that resolve them at run time. */
typedef int32_t (*VantrelMainFn)(int32_t action, void* p1, void* p2, void* p3);
typedef int32_t (*VantrelBeginFn)(int32_t requestFlags, const char* materialTable);
typedef int32_t (*VantrelResultFn)(VantrelResultRecord* record);
typedef void (*VantrelReleaseFn)(void);
typedef int32_t (*VantrelDocumentFn)(void** firstObject, int32_t* objectCount, int32_t* pointCount,
                                     int32_t* polygonCount);
typedef int32_t (*VantrelObjectSizesFn)(void* object, int32_t* type, int32_t* pointCount, int32_t* polygonCount);
typedef int32_t (*VantrelResolveFn)(void* scriptObject, void** hostObject, int32_t* type, int32_t* pointCount,
                                    int32_t* polygonCount);
typedef int32_t (*VantrelVisitFn)(void* scriptObject, const double* matrix12, int32_t includeChildren,
                                  const char* assignments);
typedef int32_t (*VantrelStateFn)(VantrelStateRecord* record);

#ifdef __cplusplus
}
#endif

#undef VANTREL_LAYOUT

#endif
