#include "qlibStreamFilterBZIP2.h"

#include <cstdlib>
#include <cstring>

#include "qlibStreamMemory.h"

void* _qlibStream_bzip2_alloc(void*, int n, int m) {
    if (n <= 0 || m <= 0) return nullptr;
    return calloc((size_t)n, (size_t)m);
}

void _qlibStream_bzip2_free(void*, void* address) {
    if (address) free(address);
}

CStreamFilterBZIP2::CStreamFilterBZIP2(QLOGDoc pLogDoc) : CStreamFilter(pLogDoc) {
    QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::CStreamFilterBZIP2 => ");
    m_pCache = new CStreamMemory(true, pLogDoc, 4096, 0);
    m_pCache->Open();
    for (bz_stream* s : {&m_compress, &m_decompress}) {
        s->bzalloc = _qlibStream_bzip2_alloc;
        s->bzfree = _qlibStream_bzip2_free;
        s->opaque = nullptr;
        s->next_in = nullptr;
        s->avail_in = 0;
    }
    QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::CStreamFilterBZIP2 => initializing compressor");
    if (BZ2_bzCompressInit(&m_compress, 9, 0, 0) == BZ_OK)
        m_bCompressReady = true;
    else
        QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::CStreamFilterBZIP2 => compression error");
    QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::CStreamFilterBZIP2 => initializing decompressor");
    if (BZ2_bzDecompressInit(&m_decompress, 0, 0) == BZ_OK) {
        m_bDecompressReady = true;
    } else {
        m_bReadError = true;
        QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::CStreamFilterBZIP2 => decompression error");
    }
}

CStreamFilterBZIP2::~CStreamFilterBZIP2() {
    if (m_bCompressReady && BZ2_bzCompressEnd(&m_compress) != BZ_OK)
        QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::~CStreamFilterBZIP2 => compression error");
    if (m_bDecompressReady && BZ2_bzDecompressEnd(&m_decompress) != BZ_OK)
        QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::~CStreamFilterBZIP2 => decompression error");
    m_pCache->Close();
    delete m_pCache;
}

qlib_dword CStreamFilterBZIP2::GetCachedLength() const { return m_pCache->GetLength(); }

void CStreamFilterBZIP2::Cache(const qlib_byte* p, qlib_dword n) {
    if (p && n) m_pCache->Write(const_cast<qlib_byte*>(p), n, FALSE, FALSE, FALSE);
}

qlib_byte* CStreamFilterBZIP2::Write(qlib_byte* pInput, qlib_dword dwLength, qlib_dword* pdwOutLen, qlib_bool bFlush,
                                     qlib_bool bFinish) {
    QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Write => compressing %d bytes", (int)dwLength);
    if (pdwOutLen) *pdwOutLen = 0;
    m_compress.next_in = reinterpret_cast<char*>(pInput);
    m_compress.avail_in = pInput ? dwLength : 0;
    qlib_byte* out = nullptr;
    qlib_dword cap = 0;
    qlib_dword produced = 0;
    bool finish = bFinish != 0;
    bool flush = bFlush != 0;

    while (m_compress.avail_in > 0 || flush || finish) {
        const qlib_dword space = cap - produced;
        if (space < 128 || space < m_compress.avail_in / 10) {
            qlib_byte* grown = static_cast<qlib_byte*>(calloc((size_t)cap + 4096, 1));
            if (!grown) break;
            if (produced) memcpy(grown, out, produced);
            free(out);
            out = grown;
            cap += 4096;
            QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Write => expanded output buffer to %d bytes", (int)cap);
        }
        m_compress.next_out = reinterpret_cast<char*>(out + produced);
        m_compress.avail_out = cap - produced;
        int action;
        if (finish) {
            QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Write => deflating %d bytes (finish)", (int)m_compress.avail_in);
            action = BZ_FINISH;
        } else if (flush) {
            QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Write => deflating %d bytes (flush)", (int)m_compress.avail_in);
            action = BZ_FLUSH;
        } else {
            QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Write => deflating %d bytes (no flush)", (int)m_compress.avail_in);
            action = BZ_RUN;
        }
        const int r = m_bCompressReady ? BZ2_bzCompress(&m_compress, action) : BZ_PARAM_ERROR;
        produced = cap - m_compress.avail_out;
        QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Write => deflated to %d bytes so far", (int)produced);
        if (r < 0) {
            QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Write => Compression error %d", r);
            break;
        }
        if (action == BZ_FINISH && r == BZ_STREAM_END) {
            QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::WriteFinish => compression finished");
            finish = false;
            flush = false;
        } else if (action == BZ_FLUSH && r == BZ_RUN_OK) {
            flush = false;
        }
    }
    m_compress.next_in = nullptr;
    m_compress.avail_in = 0;
    QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Write => write complete");
    if (produced == 0) {
        free(out);
        return nullptr;
    }
    if (pdwOutLen) *pdwOutLen = produced;
    return out;
}

qlib_byte* CStreamFilterBZIP2::Decompress(qlib_byte* pInput, qlib_dword dwLength, qlib_dword dwWanted,
                                          qlib_dword* pdwOutLen) {
    QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Read => decompressing %d bytes", (int)dwLength);
    if (dwWanted == 0) {
        Cache(pInput, dwLength);
        return nullptr;
    }
    qlib_byte* out = static_cast<qlib_byte*>(calloc(dwWanted, 1));
    if (!out) {
        Cache(pInput, dwLength);
        return nullptr;
    }
    m_decompress.next_in = reinterpret_cast<char*>(pInput);
    m_decompress.avail_in = pInput ? dwLength : 0;
    m_decompress.next_out = reinterpret_cast<char*>(out);
    m_decompress.avail_out = dwWanted;
    const int r = BZ2_bzDecompress(&m_decompress);
    const qlib_dword produced = dwWanted - m_decompress.avail_out;
    m_bReadPending = m_decompress.avail_out == 0;
    if (r == BZ_STREAM_END) {
        QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Read => end of decompression stream");
        m_bReadEnd = true;
        m_bReadPending = false;
    } else if (r != BZ_OK) {
        QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Read => Decompression error (%d)", r);
        m_bReadError = true;
        m_bReadPending = false;
    }
    qlib_dword cached = 0;
    if (!m_bReadEnd && !m_bReadError) {
        cached = m_decompress.avail_in;
        Cache(reinterpret_cast<qlib_byte*>(m_decompress.next_in), cached);
    }
    m_decompress.next_in = nullptr;
    m_decompress.avail_in = 0;
    QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Read => put %d bytes back in cache; decompressed the rest to %d bytes",
         (int)cached, (int)produced);
    if (produced == 0) {
        free(out);
        return nullptr;
    }
    *pdwOutLen = produced;
    return out;
}

qlib_byte* CStreamFilterBZIP2::Finish(qlib_byte* pInput, qlib_dword dwLength, qlib_dword* pdwOutLen) {
    QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Read => finishing decompression filter");
    qlib_dword cap = dwLength + 4096;
    QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Read => output buffer is %d bytes", (int)cap);
    qlib_byte* out = static_cast<qlib_byte*>(calloc(cap, 1));
    if (!out) return nullptr;
    qlib_dword produced = 0;
    m_decompress.next_in = reinterpret_cast<char*>(pInput);
    m_decompress.avail_in = pInput ? dwLength : 0;
    for (;;) {
        if (cap - produced <= 4096) {
            qlib_byte* grown = static_cast<qlib_byte*>(calloc((size_t)cap + 4096, 1));
            if (!grown) break;
            memcpy(grown, out, produced);
            free(out);
            out = grown;
            cap += 4096;
            QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Read => expanding output buffer to %d bytes", (int)cap);
        }
        m_decompress.next_out = reinterpret_cast<char*>(out + produced);
        m_decompress.avail_out = cap - produced;
        QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Read => decompressing %d bytes (no flush)", (int)m_decompress.avail_in);
        const int r = BZ2_bzDecompress(&m_decompress);
        const qlib_dword made = (cap - produced) - m_decompress.avail_out;
        produced += made;
        QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Read => inflated to %d bytes so far", (int)produced);
        if (r == BZ_STREAM_END) {
            m_bReadEnd = true;
            break;
        }
        if (r != BZ_OK) {
            QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Read => compression error (%d)", r);
            m_bReadError = true;
            break;
        }
        if (made == 0) break;
    }
    if (!m_bReadEnd && !m_bReadError)
        Cache(reinterpret_cast<qlib_byte*>(m_decompress.next_in), m_decompress.avail_in);
    m_decompress.next_in = nullptr;
    m_decompress.avail_in = 0;
    m_bReadPending = false;
    QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Read => decompressed to %d bytes", (int)produced);
    if (produced == 0) {
        free(out);
        return nullptr;
    }
    *pdwOutLen = produced;
    return out;
}

qlib_byte* CStreamFilterBZIP2::Read(qlib_byte* pInput, qlib_dword dwLength, qlib_dword dwWanted, qlib_dword* pdwOutLen,
                                    qlib_bool, qlib_bool bFinish) {
    QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Read => attempting to read %d bytes from %d bytes in input buffer",
         (int)dwWanted, (int)dwLength);
    qlib_dword dummy = 0;
    if (!pdwOutLen) pdwOutLen = &dummy;
    *pdwOutLen = 0;
    const bool haveInput = pInput && dwLength > 0;

    if (m_bReadEnd || m_bReadError) {
        if (m_bReadEnd)
            QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Read => end of decompression stream");
        else
            QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Read => decompressor failed earlier, not called again");
        if (haveInput) QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Read => dropping %d bytes", (int)dwLength);
        return nullptr;
    }

    const qlib_dword cachedLen = m_pCache->GetLength();
    if (bFinish) {
        if (!haveInput && cachedLen == 0) return Finish(nullptr, 0, pdwOutLen);
        Cache(pInput, haveInput ? dwLength : 0);
        if (!haveInput) QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Read => giving cached data to our finisher");
        const qlib_dword n = m_pCache->GetLength();
        qlib_byte* all = static_cast<qlib_byte*>(malloc(n));
        if (!all) return nullptr;
        const qlib_dword got = m_pCache->Read(all, n, FALSE, FALSE, FALSE, FALSE, 0, 0);
        qlib_byte* out = Finish(all, got, pdwOutLen);
        free(all);
        return out;
    }

    if (haveInput && cachedLen == 0) return Decompress(pInput, dwLength, dwWanted, pdwOutLen);
    if (haveInput) Cache(pInput, dwLength);

    const qlib_dword n = m_pCache->GetLength();
    if (n == 0) {
        if (m_bReadPending) {
            QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Read => draining the decompressor");
            return Decompress(nullptr, 0, dwWanted, pdwOutLen);
        }
        QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Read => no data in the cache!");
        return nullptr;
    }
    QLOG(m_pLogDoc, 1, "CStreamFilterBZIP2::Read => attempting to get from our cache (cache size: %d bytes)", (int)n);
    qlib_byte* cached = static_cast<qlib_byte*>(malloc(n));
    if (!cached) return nullptr;
    const qlib_dword got = m_pCache->Read(cached, n, FALSE, FALSE, FALSE, FALSE, 0, 0);
    qlib_byte* out = Decompress(cached, got, dwWanted, pdwOutLen);
    free(cached);
    return out;
}
