// Font resource manager shared by the QMF parsers and renderers of a spooler. On this
// platform it stores no fonts: adding and removing only log that they are not implemented.
#pragma once
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "qlibLOG.h"
#include "qlib_types.h"

// One supplied font: the jobs that use it and its file. C heap block.
struct sFontData {
    std::set<qlib_dword>* jobs;
    std::string fileName;
};

class CQMFResourceManager {
public:
    explicit CQMFResourceManager(QLOGDoc doc);
    virtual ~CQMFResourceManager();
    CQMFResourceManager(const CQMFResourceManager&) = delete;
    CQMFResourceManager& operator=(const CQMFResourceManager&) = delete;

    void AddFont(qlib_wstring fontName, qlib_tstring fileName, qlib_dword jobId, qlib_bool flag);
    void RemoveFont(qlib_tstring fontName, qlib_bool flag1, qlib_bool flag2);

    // Number of fonts held (always 0 here).
    size_t FontCount();

private:
    QLOGDoc m_pLog;
    std::map<std::u16string, sFontData*> m_fonts;
    std::string m_tempPath;
    std::mutex m_mutex;
};
