#pragma once

// Symbols are hidden by default; what hosts link against is marked with VEXAAPI_EXPORT.
#define VEXAAPI_EXPORT __attribute__((visibility("default")))
