// bzip2 compression on write and incremental decompression on read.
#pragma once
#include <bzlib.h>

#include "qlibStreamFilter.h"

class CStreamMemory;

void* _qlibStream_bzip2_alloc(void* opaque, int n, int m);
void _qlibStream_bzip2_free(void* opaque, void* address);

class CStreamFilterBZIP2 : public CStreamFilter {
public:
    explicit CStreamFilterBZIP2(QLOGDoc pLogDoc);
    ~CStreamFilterBZIP2() override;

    qlib_byte* Write(qlib_byte* pInput, qlib_dword dwLength, qlib_dword* pdwOutLen, qlib_bool bFlush,
                     qlib_bool bFinish) override;
    qlib_byte* Read(qlib_byte* pInput, qlib_dword dwLength, qlib_dword dwWanted, qlib_dword* pdwOutLen,
                    qlib_bool bFlush, qlib_bool bFinish) override;

    qlib_dword GetCachedLength() const;
    bool IsReadEnded() const { return m_bReadEnd; }
    bool IsReadFailed() const { return m_bReadError; }

private:
    qlib_byte* Decompress(qlib_byte* pInput, qlib_dword dwLength, qlib_dword dwWanted, qlib_dword* pdwOutLen);
    qlib_byte* Finish(qlib_byte* pInput, qlib_dword dwLength, qlib_dword* pdwOutLen);
    void Cache(const qlib_byte* p, qlib_dword n);

    CStreamMemory* m_pCache = nullptr;
    bz_stream m_compress{};
    bz_stream m_decompress{};
    bool m_bCompressReady = false;
    bool m_bDecompressReady = false;
    bool m_bReadEnd = false;
    bool m_bReadError = false;
    bool m_bReadPending = false;
};
