// The local printers of one printer query: the user's CUPS destinations that are local and
// could be described, default printers first.
#pragma once
#include <functional>
#include <memory>
#include <vector>

#include "ZVPrinter.h"
#include "qlibLOG.h"

// Where the manager's destinations come from (CUPS, or a test's own list).
class ZVPrinterSource {
public:
    virtual ~ZVPrinterSource() = default;
    virtual int Count() const = 0;
    virtual const char* Name(int index) const = 0;
    // An option of the destination; null when it has none.
    virtual const char* Option(int index, const char* option) const = 0;
    virtual std::shared_ptr<ZVPrinter> Describe(int index, QLOGDoc log) = 0;
};

// The user's destinations from cupsGetDests2, freed with the source.
std::unique_ptr<ZVPrinterSource> MakeCupsPrinterSource();
// Replaces the source that ZVPrinterMgr(QLOGDoc) uses (an empty function restores CUPS). Set it
// while no manager is being made.
void ZVSetPrinterSourceFactory(std::function<std::unique_ptr<ZVPrinterSource>()> factory);

class ZVPrinterMgr {
public:
    explicit ZVPrinterMgr(QLOGDoc log);
    ZVPrinterMgr(QLOGDoc log, std::unique_ptr<ZVPrinterSource> source);
    virtual ~ZVPrinterMgr();
    ZVPrinterMgr(const ZVPrinterMgr&) = delete;
    ZVPrinterMgr& operator=(const ZVPrinterMgr&) = delete;

    int GetPrinterCount() const;
    char* GetPrinterName(int index);
    // A new C heap copy of the printer's description; the caller frees it.
    qlib_dword* GetPrinterInfo(int index);
    const ZVPrinter& Printer(int index) const { return *m_Printers[index]; }

private:
    void Enumerate();

    std::vector<std::shared_ptr<ZVPrinter>> m_Printers;
    QLOGDoc m_pLog;
    std::unique_ptr<ZVPrinterSource> m_pSource;
};
