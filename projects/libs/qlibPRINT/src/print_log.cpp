#include "qlibPRINT_log.h"

QLOGDoc g_pPrintLog = nullptr;
