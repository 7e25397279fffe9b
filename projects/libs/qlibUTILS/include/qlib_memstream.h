// Thread-safe first-in, first-out byte buffer in memory.
#pragma once
#include <mutex>
#include <sstream>

#include "qlibLOG.h"
#include "qlib_events.h"
#include "qlib_types.h"

namespace qlib {

class CSimpleMemoryStream {
public:
    // The store is compacted once the read position has moved beyond shrinkThreshold.
    CSimpleMemoryStream(qlib_dword shrinkThreshold, QLOGDoc doc);
    virtual ~CSimpleMemoryStream();
    CSimpleMemoryStream(const CSimpleMemoryStream&) = delete;
    CSimpleMemoryStream& operator=(const CSimpleMemoryStream&) = delete;

    // Each returns n, or 0 when nothing was done.
    qlib_dword Write(const qlib_byte* bytes, qlib_dword n);
    qlib_dword Peek(qlib_byte* dest, qlib_dword n);
    qlib_dword Read(qlib_byte* dest, qlib_dword n);

    qlib_dword GetLength();
    void Clear();
    bool Shrink();

    // The event is signalled while at least the trigger size is buffered (0: no trigger).
    void SetMinBytesToTriggerEvent(qlib_dword triggerSize);
    void CheckEvent();  // caller holds the lock
    // 0 signalled, QLIB_WAIT_TIMEOUT timed out, 0xFFFFFFFF for a trigger size 0.
    qlib_dword WaitOnEvent(qlib_dword triggerSize, qlib_dword timeoutMs);

    bool Success(qlib_tstr operation, qlib_dword n);
    void Dump();

protected:
    std::recursive_mutex m_lock;
    QLOGDoc m_doc;
    std::stringstream m_stream;
    qlib_dword m_shrinkThreshold;
    qlib_dword m_triggerSize;
    qlib_event_t m_event;
};

}  // namespace qlib
