#include "qlibStreamFilterZLIB.h"

#include <cstdlib>
#include <cstring>

#include "qlibStreamMemory.h"

void* _qlibStream_zlib_alloc(void*, unsigned int items, unsigned int size) { return calloc(items, size); }

void _qlibStream_zlib_free(void*, void* address) {
    if (address) free(address);
}

CStreamFilterZLIB::CStreamFilterZLIB(QLOGDoc pLogDoc, qlib_dword dwLevel) : CStreamFilter(pLogDoc), m_dwLevel(dwLevel) {
    QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::CStreamFilterZLIB => ");
    m_pCache = new CStreamMemory(true, pLogDoc, 4096, 0);
    m_pCache->Open();
    QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::CStreamFilterZLIB => read stream open");

    for (z_stream* s : {&m_deflate, &m_inflate}) {
        s->zalloc = _qlibStream_zlib_alloc;
        s->zfree = _qlibStream_zlib_free;
        s->opaque = nullptr;
        s->next_in = nullptr;
        s->avail_in = 0;
    }
    if (deflateInit(&m_deflate, (int)m_dwLevel) == Z_OK) {
        m_bDeflateReady = true;
        QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::CStreamFilterZLIB => deflate intializedn");
    } else {
        QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::CStreamFilterZLIB => compression error");
    }
    if (inflateInit(&m_inflate) == Z_OK) {
        m_bInflateReady = true;
        QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::CStreamFilterZLIB => inflate initialized");
    } else {
        m_bReadError = true;
        QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::CStreamFilterZLIB => compression error");
    }
    QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::CStreamFilterZLIB => created");
}

CStreamFilterZLIB::~CStreamFilterZLIB() {
    if (m_bDeflateReady && deflateEnd(&m_deflate) == Z_STREAM_ERROR)
        QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Close => compression error (deflateEnd)");
    if (m_bInflateReady && inflateEnd(&m_inflate) != Z_OK)
        QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Close => compression error (inflateEnd)");
    m_pCache->Close();
    delete m_pCache;
}

qlib_dword CStreamFilterZLIB::GetCachedLength() const { return m_pCache->GetLength(); }

void CStreamFilterZLIB::Cache(const qlib_byte* p, qlib_dword n) {
    if (p && n) m_pCache->Write(const_cast<qlib_byte*>(p), n, FALSE, FALSE, FALSE);
}

qlib_byte* CStreamFilterZLIB::Write(qlib_byte* pInput, qlib_dword dwLength, qlib_dword* pdwOutLen, qlib_bool bFlush,
                                    qlib_bool bFinish) {
    QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Write => compressing %d bytes", (int)dwLength);
    if (pdwOutLen) *pdwOutLen = 0;
    m_deflate.next_in = pInput;
    m_deflate.avail_in = pInput ? dwLength : 0;
    qlib_byte* out = nullptr;
    qlib_dword cap = 0;
    qlib_dword produced = 0;
    bool finish = bFinish != 0;
    // A sync flush runs at least once, and again while it fills the output.
    bool flushPending = bFlush != 0 && !finish;

    while (m_deflate.avail_in > 0 || finish || flushPending) {
        const qlib_dword space = cap - produced;
        if (space < 128 || space < m_deflate.avail_in / 10) {
            qlib_byte* grown = static_cast<qlib_byte*>(calloc((size_t)cap + 4096, 1));
            if (!grown) break;
            if (produced) memcpy(grown, out, produced);
            free(out);
            out = grown;
            cap += 4096;
            QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Write => expanded output buffer to %d bytes", (int)cap);
        }
        m_deflate.next_out = out + produced;
        m_deflate.avail_out = cap - produced;
        int mode;
        if (finish) {
            QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Write => deflating %d bytes (finish)", (int)m_deflate.avail_in);
            mode = Z_FINISH;
        } else if (bFlush) {
            QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Write => deflating %d bytes (flush)", (int)m_deflate.avail_in);
            mode = Z_SYNC_FLUSH;
        } else {
            QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Write => deflating %d bytes (no flush)", (int)m_deflate.avail_in);
            mode = Z_NO_FLUSH;
        }
        const int r = m_bDeflateReady ? deflate(&m_deflate, mode) : Z_STREAM_ERROR;
        produced = cap - m_deflate.avail_out;
        if (mode == Z_FINISH && r == Z_STREAM_END) {
            QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::WriteFinish => compression finished");
            finish = false;
        }
        flushPending = mode == Z_SYNC_FLUSH && m_deflate.avail_out == 0;
        QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Write => deflated to %d bytes so far", (int)produced);
        QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Write => debug: %d, %d", (int)m_deflate.avail_out,
             (int)m_deflate.avail_in);
        if (r == Z_BUF_ERROR) break;  // nothing left to do (a repeated flush)
        if (r != Z_OK && r != Z_STREAM_END) {
            QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Write => Compression error %d", r);
            break;
        }
    }
    m_deflate.next_in = nullptr;
    m_deflate.avail_in = 0;
    QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Write => write complete");
    if (produced == 0) {
        free(out);
        return nullptr;
    }
    if (pdwOutLen) *pdwOutLen = produced;
    return out;
}

qlib_byte* CStreamFilterZLIB::Inflate(qlib_byte* pInput, qlib_dword dwLength, qlib_dword dwWanted,
                                      qlib_dword* pdwOutLen) {
    QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Read => decompressing %d bytes", (int)dwLength);
    if (dwWanted == 0) {
        Cache(pInput, dwLength);
        return nullptr;
    }
    qlib_byte* out = static_cast<qlib_byte*>(calloc(dwWanted, 1));
    if (!out) {
        Cache(pInput, dwLength);
        return nullptr;
    }
    m_inflate.next_in = pInput;
    m_inflate.avail_in = pInput ? dwLength : 0;
    m_inflate.next_out = out;
    m_inflate.avail_out = dwWanted;
    const int r = inflate(&m_inflate, Z_SYNC_FLUSH);
    const qlib_dword produced = dwWanted - m_inflate.avail_out;
    m_bReadPending = m_inflate.avail_out == 0;
    if (r == Z_STREAM_END) {
        QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Read => end of decompression stream");
        m_bReadEnd = true;
        m_bReadPending = false;
    } else if (r != Z_OK && r != Z_BUF_ERROR) {
        QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Read => Decompression error (%d)", r);
        m_bReadError = true;
        m_bReadPending = false;
    }
    qlib_dword cached = 0;
    if (!m_bReadEnd && !m_bReadError) {
        cached = m_inflate.avail_in;
        Cache(m_inflate.next_in, cached);
    }
    m_inflate.next_in = nullptr;
    m_inflate.avail_in = 0;
    QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Read => put %d bytes back in cache; decompressed the rest to %d bytes",
         (int)cached, (int)produced);
    if (produced == 0) {
        free(out);
        return nullptr;
    }
    *pdwOutLen = produced;
    return out;
}

qlib_byte* CStreamFilterZLIB::Finish(qlib_byte* pInput, qlib_dword dwLength, qlib_dword* pdwOutLen) {
    QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Read => finishing decompression filter");
    qlib_dword cap = dwLength + 4096;
    QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Read => output buffer is %d bytes", (int)cap);
    qlib_byte* out = static_cast<qlib_byte*>(calloc(cap, 1));
    if (!out) return nullptr;
    qlib_dword produced = 0;
    m_inflate.next_in = pInput;
    m_inflate.avail_in = pInput ? dwLength : 0;
    for (;;) {
        if (cap - produced <= 4096) {
            qlib_byte* grown = static_cast<qlib_byte*>(calloc((size_t)cap + 4096, 1));
            if (!grown) break;
            memcpy(grown, out, produced);
            free(out);
            out = grown;
            cap += 4096;
            QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Read => expanding output buffer to %d bytes", (int)cap);
        }
        m_inflate.next_out = out + produced;
        m_inflate.avail_out = cap - produced;
        const uInt inBefore = m_inflate.avail_in;
        QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Read => decompressing %d bytes (no flush)", (int)m_inflate.avail_in);
        const int r = inflate(&m_inflate, Z_FINISH);
        const qlib_dword made = (cap - produced) - m_inflate.avail_out;
        produced += made;
        QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Read => inflated to %d bytes so far", (int)produced);
        if (r == Z_STREAM_END) {
            m_bReadEnd = true;
            break;
        }
        if (r != Z_OK && r != Z_BUF_ERROR) {
            QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Read => compression error (%d)", r);
            m_bReadError = true;
            break;
        }
        if (made == 0 && m_inflate.avail_in == inBefore) break;  // truncated input: no progress
    }
    // Whatever the finisher could not use stays for a later read.
    if (!m_bReadEnd && !m_bReadError) Cache(m_inflate.next_in, m_inflate.avail_in);
    m_inflate.next_in = nullptr;
    m_inflate.avail_in = 0;
    m_bReadPending = false;
    QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Read => decompressed to %d bytes", (int)produced);
    if (produced == 0) {
        free(out);
        return nullptr;
    }
    *pdwOutLen = produced;
    return out;
}

qlib_byte* CStreamFilterZLIB::Read(qlib_byte* pInput, qlib_dword dwLength, qlib_dword dwWanted, qlib_dword* pdwOutLen,
                                   qlib_bool, qlib_bool bFinish) {
    QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Read => attempting to read %d bytes from %d bytes in input buffer",
         (int)dwWanted, (int)dwLength);
    if (pInput && dwLength == 2)
        QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Read => FRAIR-A-COCK-A, %X, %X", pInput[0], pInput[1]);
    qlib_dword dummy = 0;
    if (!pdwOutLen) pdwOutLen = &dummy;
    *pdwOutLen = 0;
    const bool haveInput = pInput && dwLength > 0;

    // After the end of the compressed stream or an error the decompressor is not called
    // again, and nothing more is cached.
    if (m_bReadEnd || m_bReadError) {
        if (m_bReadEnd)
            QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Read => end of decompression stream");
        else
            QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Read => decompressor failed earlier, not called again");
        if (haveInput) QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Read => dropping %d bytes", (int)dwLength);
        return nullptr;
    }

    const qlib_dword cachedLen = m_pCache->GetLength();
    if (bFinish) {
        if (!haveInput && cachedLen == 0) return Finish(nullptr, 0, pdwOutLen);
        // The cached bytes come first, then the new input.
        Cache(pInput, haveInput ? dwLength : 0);
        if (!haveInput) QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Read => giving cached data to our finisher");
        const qlib_dword n = m_pCache->GetLength();
        qlib_byte* all = static_cast<qlib_byte*>(malloc(n));
        if (!all) return nullptr;
        const qlib_dword got = m_pCache->Read(all, n, FALSE, FALSE, FALSE, FALSE, 0, 0);
        qlib_byte* out = Finish(all, got, pdwOutLen);
        free(all);
        return out;
    }

    if (haveInput && cachedLen == 0) return Inflate(pInput, dwLength, dwWanted, pdwOutLen);
    if (haveInput) Cache(pInput, dwLength);  // keep the order of the compressed bytes

    const qlib_dword n = m_pCache->GetLength();
    if (n == 0) {
        if (m_bReadPending) {
            // The last call filled its output: let the decompressor give what it still holds.
            QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Read => draining the decompressor");
            return Inflate(nullptr, 0, dwWanted, pdwOutLen);
        }
        QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Read => no data in the cache!");
        return nullptr;
    }
    QLOG(m_pLogDoc, 1, "CStreamFilterZLIB::Read => attempting to get from our cache (cache size: %d bytes)", (int)n);
    qlib_byte* cached = static_cast<qlib_byte*>(malloc(n));
    if (!cached) return nullptr;
    const qlib_dword got = m_pCache->Read(cached, n, FALSE, FALSE, FALSE, FALSE, 0, 0);
    qlib_byte* out = Inflate(cached, got, dwWanted, pdwOutLen);
    free(cached);
    return out;
}
