// The print library's log document.
#pragma once
#include "qlibLOG.h"

// Set by the client plug-in when logging is on; null means no tracing. The converters, the
// spooler and the print jobs trace through it.
extern QLIB_EXPORT QLOGDoc g_pPrintLog;
