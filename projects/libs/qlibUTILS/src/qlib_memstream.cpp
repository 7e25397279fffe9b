/*
 * A byte queue on top of a string stream: Write appends at the put position, Read consumes at the
 * get position, and the distance between the two is the length. Reads that succeed let Shrink drop
 * consumed bytes. An event follows the length once a trigger size other than 0 is set, which lets
 * WaitOnEvent block until enough bytes are queued. m_lock guards the stream and the trigger, and
 * it is recursive because the locked methods call each other.
 */
#include "qlib_memstream.h"

#include <new>
#include <string>

namespace qlib {

namespace {
// 2 to the power of 32, the first length that no longer fits the return type of GetLength.
constexpr long long kDwordLimit = 0x100000000LL;
}

// The event is manual-reset and starts unsignalled, so it stays set for all waiters until
// CheckEvent finds too few bytes.
CSimpleMemoryStream::CSimpleMemoryStream(qlib_dword shrinkThreshold, QLOGDoc doc)
    : m_doc(doc),
      m_stream(std::ios::in | std::ios::out | std::ios::binary),
      m_shrinkThreshold(shrinkThreshold),
      m_triggerSize(0),
      m_event(CreateEvent(true, false)) {
    QLOG(m_doc, 2, "Entry");
}

CSimpleMemoryStream::~CSimpleMemoryStream() {
    QLOG(m_doc, 2, "Exit");
    DestroyEvent(m_event);
    m_event = nullptr;
}

bool CSimpleMemoryStream::Success(qlib_tstr operation, qlib_dword n) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_stream.good()) {
        // A read that runs out of data sets eofbit and failbit together, so eofbit is tested first
        // to name the real cause.
        if (m_stream.eof())
            QLOG(m_doc, 0, "FAIL: %s: eofbit, clearing error", operation);
        else if (m_stream.bad())
            QLOG(m_doc, 0, "FAIL: %s: badbit, clearing error", operation);
        else
            QLOG(m_doc, 0, "FAIL: %s: failbit, clearing error", operation);
        // Without this tellg and tellp would keep returning -1, and GetLength would report 0 for
        // good.
        m_stream.clear();
        return false;
    }
    if (m_doc) {
        const long long readPos = m_stream.tellg();
        const long long writePos = m_stream.tellp();
        QLOG(m_doc, 2, "PASS: %s of %u bytes (%u,%u,%u)", operation, n, static_cast<qlib_dword>(readPos),
             static_cast<qlib_dword>(writePos), static_cast<qlib_dword>(writePos - readPos));
    }
    return true;
}

qlib_dword CSimpleMemoryStream::Write(const qlib_byte* bytes, qlib_dword n) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!bytes && n != 0) {
        QLOG(m_doc, 0, "FAIL: Write: no source for %u bytes", n);
        return 0;
    }
    m_stream.clear();
    try {
        if (n != 0) m_stream.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
    } catch (const std::bad_alloc&) {
        m_stream.setstate(std::ios::badbit);
    }
    const bool ok = Success("Write", n);
    if (m_triggerSize != 0) CheckEvent();
    return ok ? n : 0;
}

// After writing 10 bytes and reading 4 the positions are 10 and 4, and the length is 6. Invalid
// positions or an oversized length also give 0, with a log entry.
qlib_dword CSimpleMemoryStream::GetLength() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const long long readPos = m_stream.tellg();
    const long long writePos = m_stream.tellp();
    if (readPos < 0 || writePos < 0 || writePos < readPos) {
        QLOG(m_doc, 0, "FAIL: Invalid stream positions: readPos=%lld, writePos=%lld", readPos, writePos);
        return 0;
    }
    const long long length = writePos - readPos;
    if (length >= kDwordLimit) {
        QLOG(m_doc, 0, "FAIL: Stream length exceeds DWORD: length=%lld", length);
        return 0;
    }
    return static_cast<qlib_dword>(length);
}

// All or nothing: with 5 bytes queued, a request for 8 copies nothing and returns 0.
qlib_dword CSimpleMemoryStream::Peek(qlib_byte* dest, qlib_dword n) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (GetLength() < n) return 0;
    if (!dest && n != 0) {
        QLOG(m_doc, 0, "FAIL: Peek: no destination for %u bytes", n);
        return 0;
    }
    m_stream.clear();
    const std::streampos mark = m_stream.tellg();
    if (n != 0) m_stream.read(reinterpret_cast<char*>(dest), static_cast<std::streamsize>(n));
    // seekg does not work on a failed stream, so the state is saved, cleared for the move back,
    // and then restored for Success to judge the read itself.
    const std::ios::iostate state = m_stream.rdstate();
    m_stream.clear();
    m_stream.seekg(mark);
    m_stream.setstate(state);
    return Success("Peek", n) ? n : 0;
}

qlib_dword CSimpleMemoryStream::Read(qlib_byte* dest, qlib_dword n) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    qlib_dword result = 0;
    if (GetLength() >= n) {
        if (!dest && n != 0) {
            QLOG(m_doc, 0, "FAIL: Read: no destination for %u bytes", n);
        } else {
            m_stream.clear();
            if (n != 0) m_stream.read(reinterpret_cast<char*>(dest), static_cast<std::streamsize>(n));
            if (Success("Read", n)) {
                Shrink();
                result = n;
            }
        }
    }
    // Runs after a refused read too, so the event matches the length on every way out.
    if (m_triggerSize != 0) CheckEvent();
    return result;
}

// With a threshold of 100, a get position of 150 and a put position of 200, the 50 unread bytes
// move to a new stream with positions 0 and 50. A get position of exactly 100 does nothing yet.
// The length stays the same.
bool CSimpleMemoryStream::Shrink() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const long long readPos = m_stream.tellg();
    if (readPos < 0 || readPos <= static_cast<long long>(m_shrinkThreshold)) return false;
    const long long writePos = m_stream.tellp();
    if (writePos < 0 || writePos < readPos) return false;
    try {
        const std::string all = m_stream.str();
        const long long size = static_cast<long long>(all.size());
        // Makes sure the range copied below lies inside the string.
        if (size < readPos || size - readPos < writePos - readPos) return false;
        std::stringstream fresh(std::ios::in | std::ios::out | std::ios::binary);
        if (writePos > readPos) {
            fresh.write(all.data() + readPos, static_cast<std::streamsize>(writePos - readPos));
            if (!fresh.good()) return false;
        }
        // The swap comes last, so each earlier return leaves the old stream and its data
        // untouched.
        m_stream.swap(fresh);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void CSimpleMemoryStream::Clear() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_stream.clear();
    m_stream.str(std::string());
    m_stream.seekg(0);
    m_stream.seekp(0);
}

// Expects the caller to hold m_lock, so that the length cannot change before the event does. With
// a trigger of 10, 9 bytes reset the event and 10 set it.
void CSimpleMemoryStream::CheckEvent() {
    if (m_triggerSize == 0) return;
    if (GetLength() < m_triggerSize)
        ResetEvent(m_event);
    else
        SetEvent(m_event);
}

void CSimpleMemoryStream::SetMinBytesToTriggerEvent(qlib_dword triggerSize) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_triggerSize = triggerSize;
    if (m_triggerSize != 0) CheckEvent();
}

qlib_dword CSimpleMemoryStream::WaitOnEvent(qlib_dword triggerSize, qlib_dword timeoutMs) {
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (triggerSize == 0) return 0xFFFFFFFF;
        m_triggerSize = triggerSize;
        CheckEvent();
    }
    // Waits outside the lock; otherwise no writer could get in to add the bytes that set the
    // event. The trigger size stays in force after the wait.
    return static_cast<qlib_dword>(WaitForEvent(m_event, timeoutMs));
}

void CSimpleMemoryStream::Dump() {}

}  // namespace qlib
