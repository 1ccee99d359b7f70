/* Compiles the public header as C: its declarations and layout assertions must hold there too. */
#include "vantrel/vantrel.h"

int vantrel_header_c_interface_version(void) { return VANTREL_INTERFACE_VERSION; }
