// Marks the few functions and the one data record the plug-in exports; everything else is hidden.
#pragma once

#if defined(_WIN32)
#define VANTREL_EXPORT extern "C" __declspec(dllexport)
#else
#define VANTREL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// For exported data, which needs C linkage without the extern storage class on its definition.
#if defined(_WIN32)
#define VANTREL_EXPORT_DATA __declspec(dllexport)
#else
#define VANTREL_EXPORT_DATA __attribute__((visibility("default")))
#endif
