// The job stream: a memory buffer in front of an overflow, and the buffered file stream
// whose overflow is a temporary file.
#pragma once
#include <fstream>
#include <sstream>
#include <vector>

#include "qlibSTREAM.h"
#include "qlibStreamMemory.h"
#include "qlib_events.h"

class CBuffer : public CStream {
public:
    // dwMaxMemory 0 means no maximum.
    CBuffer(bool bLegacy, QLOGDoc pLogDoc, qlib_dword dwInitialMemory, qlib_dword dwMaxMemory);
    ~CBuffer() override;

    qlib_bool Open() override;
    void Close() override;
    qlib_dword Write(qlib_byte* pData, qlib_dword dwLength, qlib_bool bFilter, qlib_bool bFlush,
                     qlib_bool bFinish) override;
    qlib_dword OldSlowDeprecatedWrite(qlib_byte* pData, qlib_dword dwLength, qlib_bool bFilter, qlib_bool bFlush,
                                      qlib_bool bFinish) override;
    qlib_dword Read(qlib_byte* pBuffer, qlib_dword dwLength, qlib_bool bFilter, qlib_bool bFlush, qlib_bool bFinish,
                    qlib_bool bBlock, qlib_dword dwWait, qlib_dword dwAttempts) override;
    qlib_dword OldSlowDeprecatedRead(qlib_byte* pBuffer, qlib_dword dwLength, qlib_bool bFilter, qlib_bool bFlush,
                                     qlib_bool bFinish, qlib_bool bBlock, qlib_dword dwWait,
                                     qlib_dword dwAttempts) override;
    void Clear() override;
    qlib_dword GetLength() override;

    // Refills the memory buffer from the overflow; true when bytes moved.
    virtual qlib_bool PreCache();
    virtual qlib_dword Flush();

    // The raw legacy read; the caller holds the stream lock exclusively.
    qlib_dword ReadPrivate(qlib_byte* pBuffer, qlib_dword dwLength, qlib_bool bBlock, qlib_dword dwWait,
                           qlib_dword dwAttempts);

protected:
    uint64_t OverflowUnread() const { return m_qwWritePos > m_qwReadPos ? m_qwWritePos - m_qwReadPos : 0; }

    CStreamMemory* m_pMemory = nullptr;
    qlib::qlib_event_t m_pDataEvent = nullptr;
    std::stringstream m_stream;

private:
    std::vector<qlib_byte> m_rawScratch;    // raw bytes of a filtered read
    std::vector<qlib_byte> m_cacheScratch;  // bytes moving from the overflow into memory
};

// Its temporary file is delete-on-close: the name goes as soon as the stream holds the file
// open, so the data lives as long as the stream, or the process that holds it, and no more.
class CBufferFile : public CBuffer {
public:
    // The path is not used: the file is always a new temporary file.
    CBufferFile(bool bLegacy, QLOGDoc pLogDoc, qlib_dword dwInitialMemory, qlib_dword dwMaxMemory, qlib_tstr pszPath);
    ~CBufferFile() override;

    qlib_bool Open() override;
    void Close() override;

    // The name the file was made with; gone from the folder once the stream is open.
    const qlib_tstring& GetTempFilePath() const { return m_path; }

private:
    friend size_t _qlibSTREAM_BufferFileWriteProc(CStream*, void*, size_t, qlib_bool, void*);
    friend size_t _qlibSTREAM_BufferFileReadProc(CStream*, void*, size_t, qlib_bool, void*);

    qlib_tstring m_path;
    bool m_bNamed = false;  // the file exists under m_path, made by this stream
    qlib_dword m_dwFlagsAndAttributes = 0x04000100;
    int m_readHandle = -1;
    int m_writeHandle = -1;
    std::fstream m_output;
    std::fstream m_input;
};

size_t _qlibSTREAM_BufferFileWriteProc(CStream* pStream, void* pBuffer, size_t nCount, qlib_bool bFlush, void* pUser);
size_t _qlibSTREAM_BufferFileReadProc(CStream* pStream, void* pBuffer, size_t nCount, qlib_bool bPeek, void* pUser);
