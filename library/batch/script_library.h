// Access to the host's script library: the lazily found library record, the cached interpreter
// handle, and the conversion of a script object under the interpreter lock.
#pragma once

#include <cstdint>

#include "vantrel/vantrel.h"

namespace vantrel {

constexpr int32_t kLockUnavailable = VANTREL_LOCK_UNAVAILABLE;
constexpr int32_t kNoInterpreterHandle = VANTREL_NO_INTERPRETER_HANDLE;
constexpr int32_t kConversionFailed = VANTREL_CONVERSION_FAILED;
constexpr int32_t kNotASceneObject = VANTREL_NOT_A_SCENE_OBJECT;

// Converts a script object to the host object it wraps: 1 with *hostObject set, or -1, -2, -3.
// The lock is held only for the handle look-up and the conversion, and always given back.
int32_t ConvertScriptObject(void* scriptObject, void** hostObject);

// Releases the cached interpreter handle under the interpreter lock, if one is cached.
void ReleaseInterpreterHandle();

}  // namespace vantrel
