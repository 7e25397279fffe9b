// Chooses, loads and records the client plug-in library, and answers the plug-in version
// exchange for the channel client.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <string>

#include "ZarelBlock.h"
#include "qlibLOG.h"
#include "qlib_loader.h"
#include "qlib_version.h"
#include "zarelvostens/IClientZV.h"

namespace zvlib {

// The loader of the client plug-in library: one library, its CreateClient export.
class ClientDllLoader : public qlib::DllLoader {
public:
    explicit ClientDllLoader(QLOGDoc doc);
    ~ClientDllLoader() override;

    // Loads the library and resolves CreateClient; a library without it is closed again.
    bool Load(LPCTSTR path) override;
    void Unload() override;
    explicit operator bool() const override;

    // Makes the plug-in's client object on host; null on failure.
    IClient* GetClient(IClient* host);
    // Calls the library's FreeClient with the object, when the library has one.
    void FreeClient(IClient* client);

private:
    QLOGDoc m_pLog;
    PFN_CreateClient m_pfnCreateClient = nullptr;
};

// Where a downloaded plug-in file goes: 1, 2 and 3 the user plug-in folder; 1 also
// registers it. Every other value is refused.
enum eFileDestination : qlib_dword {
    eFileDestinationNone = 0,
    eFileDestinationUserPluginRegister = 1,
    eFileDestinationUserPlugin = 2,
    eFileDestinationUserPluginOther = 3,
};
static_assert(sizeof(eFileDestination) == 4, "wire size");

// A name that stays inside its folder: not empty, no "/", no NUL, not "." or "..".
bool IsPlainFileName(const std::string& name);

class ClientDownloadMgr {
public:
    explicit ClientDownloadMgr(QLOGDoc doc);
    virtual ~ClientDownloadMgr();
    ClientDownloadMgr(const ClientDownloadMgr&) = delete;
    ClientDownloadMgr& operator=(const ClientDownloadMgr&) = delete;

    void SetServerVersion(qlib::qlib_ProductVersion version);
    // True when the server's major version is above 6, or 6 with a minor other than 0.
    bool DoesServerAutoUpdate() const;

    bool ReceiveServerVersion(ZAREL_BLOCK_1* block);
    bool MatchVersion();
    bool FindPlugin(const sVersionInfo& version);
    bool LoadPlugin(ZAREL_BLOCK_1* block);
    bool LoadMostRecentlyUsedPlugin(qlib::qlib_ProductVersion& version);
    bool SetMostRecentlyUsed(const std::string& text);
    std::string GetVersionString(const sVersionInfo& version) const;
    // A new 48-byte calloc block with the full version to report; null when out of memory.
    ZAREL_BLOCK_1* SendClientVersion();

    // A downloaded plug-in file: unpack, check, write and register it.
    void ReceiveFile(ZAREL_BLOCK_1* block);
    bool RegisterPlugin(const sVersionInfo& version, const std::string& fileName);

    ClientDllLoader& Loader() { return m_Loader; }
    const sVersionInfo& OwnVersion() const { return m_OwnVersion; }
    const sVersionInfo& ServerFullVersion() const { return m_ServerVersion; }
    const std::string& SystemPluginFolder() const { return m_strSystemPluginFolder; }
    const std::string& UserPluginFolder() const { return m_strUserPluginFolder; }
    const std::string& DefaultPluginName() const { return m_strDefaultPluginName; }

    // Points the system plug-in folder and the default file name elsewhere (tests).
    void SetSystemPluginFolder(const std::string& folder, const std::string& defaultName);

    // Where the host shows a user what keeps printing from working, with logging off: that
    // no client plug-in could be loaded, and that a download was refused for want of the
    // trusted keys file. Each is reported once for this object (one session). Set it before
    // the first block arrives.
    typedef std::function<void(const std::string& line)> ReportHandler;
    void SetReportHandler(ReportHandler handler) { m_Report = std::move(handler); }

private:
    // Loads folder + name; refuses an empty folder and a name that is not plain.
    bool LoadFrom(const std::string& folder, const std::string& name);
    bool LoadDefault();
    // Loads the user plug-in file registered for the version text: only a file whose
    // signature verifies for that version under the trusted keys; otherwise a "FAIL: " line.
    bool LoadRegistered(const std::string& version, const std::string& name);
    // Whether the library loaded (CreateClient found) is folder + name.
    bool IsLoadedFrom(const std::string& folder, const std::string& name) const;
    // After a download for version put its file at name in place: the registrations of other
    // versions that name that file go, each with a "WARN: " line.
    void ForgetOthersOfFile(const std::string& version, const std::string& name);
    // The downloaded plug-ins the configuration registers: version text -> file name.
    std::map<std::string, std::string> Registered();
    // registered: the user plug-in file tried first, empty when none was.
    void ReportNoPlugin(const std::string& registered);
    void ReportNoKeysFile(const std::string& name);

    QLOGDoc m_pLog;
    sVersionInfo m_OwnVersion;
    std::string m_strFoundPlugin;
    std::string m_strDefaultPluginName;
    std::string m_strSystemPluginFolder;
    std::string m_strUserPluginFolder;  // empty when HOME is not set
    sVersionInfo m_ServerVersion;
    ClientDllLoader m_Loader;
    // The library a load made, with its CreateClient: folder and name; empty before.
    std::string m_strLoadedFolder;
    std::string m_strLoadedName;
    std::string m_strLoadedVersion;  // the version a user plug-in was verified for
    ReportHandler m_Report;
    std::atomic<bool> m_bReportedNoPlugin{false};
    std::atomic<bool> m_bReportedNoKeys{false};
};

}  // namespace zvlib
