/* The stand-in host as a plain C API, for callers that cannot use C++: a Python script through
 * ctypes plays a host script with it. It builds or loads a scene in the one stand-in host of the
 * process, wraps objects as script objects, loads the plug-in through c4d_main with the host's
 * interface record, delivers plug-in messages and reports the host's counters.
 *
 * Handles (documents, objects, tags, materials, script objects) are the stand-in host's own
 * addresses; they stay valid until vantrel_host_reset. Functions answering int return 1 for done
 * and 0 for a refused argument, unless stated otherwise; functions answering a handle return null
 * when they refuse. Every refusal leaves its reason in vantrel_host_last_error. */
#ifndef VANTREL_STANDIN_C_H
#define VANTREL_STANDIN_C_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VANTREL_HOST_API __attribute__((visibility("default")))
#else
#define VANTREL_HOST_API
#endif

/* Empties the scene, counters, fault injection and script-library settings. A loaded plug-in
 * stays loaded; blocks, texts and paths it still holds stay counted as live. */
VANTREL_HOST_API void vantrel_host_reset(void);

/* ---- scene files */

/* 1 when this build can load scene files and import models. */
VANTREL_HOST_API int vantrel_host_has_scene_files(void);
/* Loads a scene file into the host's scene. On failure answers 0 and writes a NUL-terminated
 * message (cut to errorSize bytes) to error when error is not null. */
VANTREL_HOST_API int vantrel_host_load_scene(const char* path, char* error, int errorSize);
/* Imports an ordinary 3D file (OBJ, glTF, FBX, Collada, ...) as a new active document; answers
 * and reports errors as vantrel_host_load_scene does. */
VANTREL_HOST_API int vantrel_host_import_model(const char* path, char* error, int errorSize);

/* ---- scene builders */

/* A new document; makeActive non-zero makes it the active one. */
VANTREL_HOST_API void* vantrel_host_new_document(int makeActive);
/* Null: no active document. 0 for a handle that is not a document of the scene. */
VANTREL_HOST_API int vantrel_host_set_active_document(void* document);
VANTREL_HOST_API void* vantrel_host_active_document(void);
/* points: 3 doubles per point; polygons: 4 int32 (a b c d) per polygon. A negative count means
 * the object has no such data at all (the host answers null for it). name null: no name. */
VANTREL_HOST_API void* vantrel_host_new_polygon_object(const double* points, int32_t pointCount,
                                                       const int32_t* polygons, int32_t polygonCount, const char* name);
/* Any object type (5140 a null object, for example). */
VANTREL_HOST_API void* vantrel_host_new_object(int32_t type, const char* name);
/* Appends at the end of the document's top level; document null: the active document. */
VANTREL_HOST_API int vantrel_host_add_top(void* document, void* object);
VANTREL_HOST_API int vantrel_host_add_child(void* parent, void* child);
/* 12 doubles: offset, axis1, axis2, axis3. */
VANTREL_HOST_API int vantrel_host_set_local_matrix(void* object, const double* matrix12);
/* deformed non-zero: the deformed cache, else the generated cache; cache null removes it. */
VANTREL_HOST_API int vantrel_host_set_cache(void* owner, void* cache, int deformed);

/* Texture coordinates: 12 doubles per polygon (a.u a.v a.w ... d.u d.v d.w). */
VANTREL_HOST_API void* vantrel_host_add_uvw_tag(void* object, const double* uvw, int32_t polygonCount);
/* Normals: raw signed 16-bit values; entry count and entry size as the host reports them. Refused
 * when values is not null and entryCount × entrySize is more than its valueCount × 2 bytes (the
 * plug-in reads that many); values null makes a tag without data, whatever the two say. */
VANTREL_HOST_API void* vantrel_host_add_normal_tag(void* object, const int16_t* values, int32_t valueCount,
                                                   int32_t entryCount, int32_t entrySize);
/* Colours: 4 floats per point (perPoint non-zero) or 16 per polygon. */
VANTREL_HOST_API void* vantrel_host_add_colour_tag(void* object, int perPoint, const float* values, int32_t valueCount);
/* name null: a material without a name. */
VANTREL_HOST_API void* vantrel_host_new_material(const char* name);
/* material may be null; restriction null: the parameter is absent. */
VANTREL_HOST_API void* vantrel_host_add_texture_tag(void* object, void* material, const char* restriction);
/* indexCount negative: the tag has no selection at all. */
VANTREL_HOST_API void* vantrel_host_add_selection_tag(void* object, const char* name, const int32_t* indices,
                                                      int32_t indexCount);
/* A tag of any other type, without data. */
VANTREL_HOST_API void* vantrel_host_add_tag(void* object, int32_t type);

/* The object at "A/B/C": names from the active document's top level down, the first match at
 * each level; "#N" is the N-th object (from 0) of its level and a backslash takes the next
 * character as it is ("\/", "\#", "\\"). Null when there is none (the last error says which
 * level has no such name) or the path ends in a lone backslash. */
VANTREL_HOST_API void* vantrel_host_find_object(const char* path);

/* The script object wrapping any address, as the host's interpreter hands it to a script. */
VANTREL_HOST_API void* vantrel_host_wrap(void* hostObject);

/* ---- reading the scene, as a host script reads it through the host */

/* The objects directly below parent (null: the active document's top level), in order: writes up
 * to capacity handles to out (which may be null) and answers how many there are; -1 when parent
 * is not an object of the scene or there is no active document. */
VANTREL_HOST_API int32_t vantrel_host_children(void* parent, void** out, int32_t capacity);
/* The tags of an object in order, answered as vantrel_host_children does. */
VANTREL_HOST_API int32_t vantrel_host_tags(void* object, void** out, int32_t capacity);
/* An object's deformed cache (deformed non-zero) or generated cache; null when it has none. */
VANTREL_HOST_API void* vantrel_host_cache(void* object, int deformed);
/* The type number of an object, tag or material of the scene; 0 for any other handle. */
VANTREL_HOST_API int32_t vantrel_host_type(void* node);
/* The name of an object, tag or material as NUL-terminated bytes, null when it has none (or the
 * handle is not the scene's, with the last error set). Valid until vantrel_host_reset. */
VANTREL_HOST_API const char* vantrel_host_name(void* node);
/* An object's local matrix, 12 doubles written to matrix12. */
VANTREL_HOST_API int vantrel_host_local_matrix(void* object, double* matrix12);
/* An object's world matrix: the local matrices from the active document's top level down to it,
 * composed parent on the left as the plug-in's walk composes them. 0 for an object outside the
 * active document's hierarchy (inside a cache, for example). */
VANTREL_HOST_API int vantrel_host_world_matrix(void* object, double* matrix12);
/* A texture tag's material; null when the tag has none or is not a texture tag. */
VANTREL_HOST_API void* vantrel_host_texture_material(void* tag);
/* A texture tag's selection restriction, null when the parameter is absent (or not a texture tag,
 * with the last error set). */
VANTREL_HOST_API const char* vantrel_host_texture_restriction(void* tag);

/* ---- the plug-in */

/* Opens the plug-in file (the same loaded instance that another dlopen of the path gets), then
 * load action 1 with the host's interface record and library path, then start action 2 when the
 * load answered 1. Answers the load's answer, or 0 when the file cannot be opened (see
 * vantrel_host_last_error). Only one plug-in at a time: a second call answers 0. */
VANTREL_HOST_API int32_t vantrel_host_load_plugin(const char* pluginPath);
/* End action 3, then closes this API's reference to the file. Answers the end's answer, or 0
 * when no plug-in is loaded. */
VANTREL_HOST_API int32_t vantrel_host_end_plugin(void);
/* Any action of c4d_main; 0 when no plug-in is loaded. */
VANTREL_HOST_API int32_t vantrel_host_main(int32_t action, void* p1, void* p2, void* p3);
/* A plug-in message (action 6): id in the low 32 bits of the first argument, data in the second.
 * Answers 1 or -1 as c4d_main does, 0 when no plug-in is loaded. */
VANTREL_HOST_API int32_t vantrel_host_send_message(int32_t id, void* data);
/* The interface record and the library path object that the load hands over. */
VANTREL_HOST_API void* vantrel_host_interface_record(void);
VANTREL_HOST_API void* vantrel_host_library_path(void);
/* Why the last call of this API that can refuse did refuse, as "function: reason"; empty when
 * that call succeeded (each such call empties it first). Valid until the next such call. */
VANTREL_HOST_API const char* vantrel_host_last_error(void);

/* ---- fault injection */

/* Fails only the k-th Realloc from now (1-based), or every one from the k-th on; 0 clears. */
VANTREL_HOST_API void vantrel_host_fail_realloc_at(int64_t k);
VANTREL_HOST_API void vantrel_host_fail_realloc_from(int64_t k);
/* Script library failures, each 0 or 1. */
VANTREL_HOST_API void vantrel_host_script_failures(int lockFails, int handleFails, int convertFails,
                                                   int convertGivesNull);

/* ---- counters */

VANTREL_HOST_API int64_t vantrel_host_live_blocks(void);
VANTREL_HOST_API int64_t vantrel_host_live_bytes(void);
VANTREL_HOST_API int64_t vantrel_host_bad_frees(void);
VANTREL_HOST_API int64_t vantrel_host_live_texts(void);
VANTREL_HOST_API int64_t vantrel_host_bad_text_uses(void);
VANTREL_HOST_API int64_t vantrel_host_live_paths(void);
VANTREL_HOST_API int64_t vantrel_host_live_handles(void);
VANTREL_HOST_API int vantrel_host_lock_held(void);
VANTREL_HOST_API int64_t vantrel_host_conversions(void);
/* Debug output lines of the plug-in: how many, and line i (null past the end). */
VANTREL_HOST_API int32_t vantrel_host_debug_line_count(void);
VANTREL_HOST_API const char* vantrel_host_debug_line(int32_t i);

#ifdef __cplusplus
}
#endif

#endif
