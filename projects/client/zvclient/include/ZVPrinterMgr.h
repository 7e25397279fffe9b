// The local printers of one printer query: the user's CUPS destinations that are queues of
// this machine and could be described, one printer per destination name (instances are left
// out), libcups's default destination first and the only one marked default.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZVPrinter.h"
#include "qlibLOG.h"

// Where the manager's destinations come from (CUPS, or a test's own list).
class ZVPrinterSource {
public:
    virtual ~ZVPrinterSource() = default;
    virtual int Count() const = 0;
    virtual const char* Name(int index) const = 0;
    // The destination's instance name (lpoptions' "Dest NAME/INSTANCE"); null for the printer
    // itself.
    virtual const char* Instance(int index) const = 0;
    // The name of libcups's default destination, the one lpstat -d names: the user's
    // (LPDEST, PRINTER, lpoptions), else the scheduler's; without its instance; empty for none.
    virtual std::string DefaultName() const = 0;
    // An option of the destination; null when it has none.
    virtual const char* Option(int index, const char* option) const = 0;
    // Describes the destination as the default printer or not, as the manager decided.
    virtual std::shared_ptr<ZVPrinter> Describe(int index, bool isDefault, QLOGDoc log) = 0;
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
