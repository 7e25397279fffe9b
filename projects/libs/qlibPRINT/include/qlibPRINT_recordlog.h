// Field-by-field trace dumps of capability records, printer-info records and the Windows
// spooler records. Every line goes to the given log document at message type 0; a null record
// or a null document writes nothing.
//
// Records held in a caller's buffer take the buffer's length too: nothing is read past it nor
// past the record's own size field. A list whose triple points outside the record is skipped
// with a "FAIL: " line and the dump goes on.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qlibLOG.h"
#include "qlibPRINT_devcaps.h"
#include "qlibPRINT_devmode.h"
#include "qlibPRINT_printerinfo.h"

// The published Windows spooler records, narrow form, as they are in memory.
struct PRINTER_INFO_2 {
    char* pServerName;
    char* pPrinterName;
    char* pShareName;
    char* pPortName;
    char* pDriverName;
    char* pComment;
    char* pLocation;
    DEVMODEA* pDevMode;
    char* pSepFile;
    char* pPrintProcessor;
    char* pDatatype;
    char* pParameters;
    void* pSecurityDescriptor;
    qlib_dword Attributes;
    qlib_dword Priority;
    qlib_dword DefaultPriority;
    qlib_dword StartTime;
    qlib_dword UntilTime;
    qlib_dword Status;
    qlib_dword cJobs;
    qlib_dword AveragePPM;
};

struct PRINTER_INFO_4 {
    char* pPrinterName;
    char* pServerName;
    qlib_dword Attributes;
};

// Byte offsets of JOB_INFO_2 (narrow, 8-byte pointers) as qlibPRINT_LogJobInfo reads it.
namespace qlibprint::jobinfo2 {
constexpr size_t JobId = 0, pPrinterName = 8, pMachineName = 16, pUserName = 24, pDocument = 32,
                 pNotifyName = 40, pDatatype = 48, pPrintProcessor = 56, pParameters = 64, pDriverName = 72,
                 pDevMode = 80, pStatus = 88, pSecurityDescriptor = 96, Status = 104, Priority = 108,
                 Position = 112, StartTime = 116, UntilTime = 120, TotalPages = 124, Size = 128,
                 Submitted = 132,  // SYSTEMTIME: year, month, day of week, day, hour, minute, second, ms
                 Time = 148, PagesPrinted = 152, BytesRead = 156;
}  // namespace qlibprint::jobinfo2

// Capability records in a buffer of len bytes.
void qlibPRINT_LogZVCAPS402(QLOGDoc doc, const ZarelDevCaps402* caps, size_t len);
void qlibPRINT_LogZVCAPS401(QLOGDoc doc, const ZarelDevCaps401* caps, size_t len);
void qlibPRINT_LogZVCAPS4(QLOGDoc doc, const ZarelDevCaps4* caps, size_t len);
void qlibPRINT_LogZVCAPS2(QLOGDoc doc, const ZarelDevCaps2* caps, size_t len);
void qlibPRINT_LogLowLevelCaps(QLOGDoc doc, const ZAREL_DEVCAPS_LOWLEVEL* caps);

// Printer-info records in a buffer of len bytes, their capability record behind them.
void qlibPRINT_LogZVPI4W(QLOGDoc doc, const ZVPRINTER_INFO_408W* info, size_t len);
void qlibPRINT_LogZVPI4A(QLOGDoc doc, const ZVPRINTER_INFO_408A* info, size_t len);
void qlibPRINT_LogZVPI2(QLOGDoc doc, const ZVPRINTER_INFO_2* info, size_t len);

// Windows records; their text pointers must be null or point to NUL-terminated text.
void qlibPRINT_LogPI2(QLOGDoc doc, const PRINTER_INFO_2* info);
void qlibPRINT_LogPI4(QLOGDoc doc, const PRINTER_INFO_4* info);
// Prints only a level-2 record of at least jobinfo2::BytesRead bytes.
void qlibPRINT_LogJobInfo(QLOGDoc doc, qlib_dword level, const void* record, size_t len);
