// zlib (RFC 1950) compression on write and incremental decompression on read.
#pragma once
#include <zlib.h>

#include "qlibStreamFilter.h"

class CStreamMemory;

void* _qlibStream_zlib_alloc(void* opaque, unsigned int items, unsigned int size);
void _qlibStream_zlib_free(void* opaque, void* address);

class CStreamFilterZLIB : public CStreamFilter {
public:
    CStreamFilterZLIB(QLOGDoc pLogDoc, qlib_dword dwLevel);
    ~CStreamFilterZLIB() override;

    qlib_byte* Write(qlib_byte* pInput, qlib_dword dwLength, qlib_dword* pdwOutLen, qlib_bool bFlush,
                     qlib_bool bFinish) override;
    qlib_byte* Read(qlib_byte* pInput, qlib_dword dwLength, qlib_dword dwWanted, qlib_dword* pdwOutLen,
                    qlib_bool bFlush, qlib_bool bFinish) override;

    // Unconsumed compressed bytes held for the next read.
    qlib_dword GetCachedLength() const;
    // The decompressor saw the end of its stream, or failed; it is not called again.
    bool IsReadEnded() const { return m_bReadEnd; }
    bool IsReadFailed() const { return m_bReadError; }

private:
    qlib_byte* Inflate(qlib_byte* pInput, qlib_dword dwLength, qlib_dword dwWanted, qlib_dword* pdwOutLen);
    qlib_byte* Finish(qlib_byte* pInput, qlib_dword dwLength, qlib_dword* pdwOutLen);
    void Cache(const qlib_byte* p, qlib_dword n);

    qlib_dword m_dwLevel;
    z_stream m_deflate{};
    z_stream m_inflate{};
    bool m_bDeflateReady = false;
    bool m_bInflateReady = false;
    bool m_bReadEnd = false;
    bool m_bReadError = false;
    bool m_bReadPending = false;  // the last inflate filled its output: more may be held inside
    CStreamMemory* m_pCache = nullptr;
};
