// A library shaped like a deliverable: it compiles the logging code in and starts its document.
#include "qlibLOG.h"

extern "C" QLIB_EXPORT QLOGDoc zvlogtest_start(const char* prefix, const char* id) {
    qlibLOG_StartUp();
    g_bSuppressAutoLogHeader = 1;
    return qlibLOG_startdoc4("ZV Log Test", prefix, id, reinterpret_cast<HMODULE>(&zvlogtest_start), "7.10.1.21429",
                             "");
}
