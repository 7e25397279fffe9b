// The plug-in file download. Until it is built, every download is refused.
#include "VCClient.h"
#include "ZVClientConfig.h"

namespace zvlib {

void VCClient::ProcessFileDownload(ZAREL_BLOCK_1* block) {
    QLOG(m_pLog, QLOG_INFO, "Entry");
    m_DownloadMgr.ReceiveFile(block);
    QLOG(m_pLog, QLOG_INFO, "Exit");
}

void ClientDownloadMgr::ReceiveFile(ZAREL_BLOCK_1* /*block*/) {
    QLOG(m_pLog, QLOG_NORMAL, "FAIL: Plug-in download is not supported, nothing written");
}

bool ClientDownloadMgr::RegisterPlugin(const sVersionInfo& version, const std::string& fileName) {
    QLOG(m_pLog, QLOG_INFO, "Entry");
    std::string key = GetVersionString(version);
    bool ok = ConfigSetString(m_pLog, ClientConfigFile(m_pLog), "plugins", key, fileName, ConfigWrite::Insert);
    if (ok) QLOG(m_pLog, QLOG_INFO, "INFO: Registered Plug-in %s for version %s", fileName.c_str(), key.c_str());
    QLOG(m_pLog, QLOG_INFO, "Exit");
    return ok;
}

}  // namespace zvlib
