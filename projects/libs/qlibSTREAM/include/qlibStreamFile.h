// A stream on a temporary file of its own.
#pragma once
#include <fstream>

#include "qlibSTREAM.h"

class CStreamFile : public CStream {
public:
    // The sizes and the path are not used: the file is always a new temporary file.
    CStreamFile(bool bLegacy, QLOGDoc pLogDoc, qlib_dword dwInitialSize, qlib_dword dwMaxSize, qlib_tstr pszPath);
    ~CStreamFile() override;

    qlib_bool Open() override;
    void Close() override;

    const qlib_tstring& GetTempFilePath() const { return m_path; }

private:
    friend size_t _qlibSTREAM_FileWriteProc(CStream*, void*, size_t, qlib_bool, void*);
    friend size_t _qlibSTREAM_FileReadProc(CStream*, void*, size_t, qlib_bool, void*);

    qlib_tstring m_path;
    bool m_bNamed = true;  // removed by its name at the end (its flags do not delete on close)
    std::fstream m_output;
    std::fstream m_input;
    int m_readHandle = -1;
    int m_writeHandle = -1;
    qlib_dword m_dwFlagsAndAttributes = 128;
};

size_t _qlibSTREAM_FileWriteProc(CStream* pStream, void* pBuffer, size_t nCount, qlib_bool bFlush, void* pUser);
size_t _qlibSTREAM_FileReadProc(CStream* pStream, void* pBuffer, size_t nCount, qlib_bool bPeek, void* pUser);
