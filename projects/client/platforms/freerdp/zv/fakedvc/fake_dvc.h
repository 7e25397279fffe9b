// A dynamic-channel manager of our own that drives the add-in through FreeRDP's real interface
// types: entry-point table, channel manager, channels, WinPR message streams (tests, demo).
// Channels are freed right after their closed callback, as FreeRDP does.
#pragma once
#include <winpr/stream.h>
#include <winpr/wlog.h>
#include <winpr/wtsapi.h>

#include <freerdp/dvc.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace zvtest_dvc {

using Bytes = std::vector<BYTE>;

class FakeDvc;

// The add-in is handed only the address of iface, and Of() casts it back to the whole record, so
// iface must stay the first member. FakeDvc owns the record from Open until the channel is closed.
// The mutex m is taken by Write, Close and Written, so sends may come from other threads while a
// test reads.
struct FakeChannel {
    IWTSVirtualChannel iface;  // first: FreeRDP's channel
    FakeDvc* dvc = nullptr;
    UINT32 id = 0;
    std::string name;
    IWTSVirtualChannelCallback* callback = nullptr;
    std::mutex m;
    std::vector<Bytes> written;
    // Any value but CHANNEL_RC_OK is returned by Write as it is, and the bytes of that call are
    // not stored.
    UINT writeResult = CHANNEL_RC_OK;
    bool closed = false;       // the closed callback returned
    int writesAfterClose = 0;  // must stay 0
    int closeCalls = 0;
};

// The static entry points receive just the interface pointer; the dvc member behind it leads them
// back to their FakeDvc.
struct EntryPoints {
    IDRDYNVC_ENTRY_POINTS iface;  // first
    FakeDvc* dvc;
};

struct Manager {
    IWTSVirtualChannelManager iface;  // first
    FakeDvc* dvc;
};

// Expected order: pass Entry() to the add-in's entry function, then Initialize, then Open, Data
// and CloseFromServer per channel, and Shutdown last. It owns the channels, while plug-in and
// listener pointers belong to the add-in and are never deleted here.
class FakeDvc {
public:
    FakeDvc() {
        // Zeroing first leaves each entry point that is not assigned below as null.
        std::memset(&entry, 0, sizeof entry);
        entry.iface.RegisterPlugin = &FakeDvc::RegisterPlugin;
        entry.iface.GetPlugin = &FakeDvc::GetPlugin;
        entry.dvc = this;
        std::memset(&mgr, 0, sizeof mgr);
        mgr.iface.CreateListener = &FakeDvc::CreateListener;
        mgr.iface.GetChannelId = &FakeDvc::GetChannelId;
        mgr.iface.GetChannelName = &FakeDvc::GetChannelName;
        mgr.dvc = this;
    }
    // Channels still open are deleted without their closed callback; call Shutdown first when the
    // add-in has to see them close.
    ~FakeDvc() {
        for (auto& c : channels) delete c.second;
    }
    // A copy would hold dvc pointers to the source object and delete the same channels a second
    // time.
    FakeDvc(const FakeDvc&) = delete;
    FakeDvc& operator=(const FakeDvc&) = delete;

    IDRDYNVC_ENTRY_POINTS* Entry() { return &entry.iface; }
    IWTSVirtualChannelManager* Mgr() { return &mgr.iface; }

    IWTSPlugin* Plugin(const std::string& name = "zvclient") {
        auto it = plugins.find(name);
        return it == plugins.end() ? nullptr : it->second;
    }
    // Needs a plug-in registered as "zvclient" beforehand, because p is used without a check.
    UINT Initialize() {
        IWTSPlugin* p = Plugin();
        return p->Initialize(p, Mgr());
    }
    IWTSListenerCallback* Listener(const std::string& name) {
        auto it = listeners.find(name);
        return it == listeners.end() ? nullptr : it->second;
    }

    // The server opens a channel: new connection, then the opened callback. Null when refused.
    FakeChannel* Open(const std::string& name, UINT32 id, UINT* result = nullptr) {
        IWTSListenerCallback* l = Listener(name);
        // With no listener of that name, result is left untouched.
        if (!l) return nullptr;
        auto* c = new FakeChannel;
        c->iface.Write = &FakeDvc::Write;
        c->iface.Close = &FakeDvc::Close;
        c->dvc = this;
        c->id = id;
        c->name = name;
        BOOL accept = TRUE;
        // Starts as null so that a listener which returns OK without setting a callback counts as
        // a refusal below.
        IWTSVirtualChannelCallback* cb = nullptr;
        UINT rc = l->OnNewChannelConnection(l, &c->iface, nullptr, &accept, &cb);
        if (result) *result = rc;
        lastAccept = accept;
        // An error code, a cleared accept flag or a missing callback each refuse the channel. It
        // has not entered channels yet, so it is deleted here.
        if (rc != CHANNEL_RC_OK || !accept || !cb) {
            delete c;
            return nullptr;
        }
        c->callback = cb;
        channels[c] = c;
        UINT open = cb->OnOpen(cb);
        // Replaces the connection's answer with that of OnOpen. A failing OnOpen still returns the
        // channel, which stays in channels, so the caller has to check result.
        if (result) *result = open;
        return c;
    }

    // One message, with a few bytes of our own header in front of the position.
    UINT Data(FakeChannel* c, const Bytes& bytes) {
        // A 5-byte message gives an 8-byte buffer with the position at 3 and 5 bytes remaining. An
        // add-in that reads from the start of the buffer instead of the position would pick up
        // 0xEE bytes.
        Bytes buffer(3 + bytes.size(), 0xEE);
        // data() of an empty vector may be null, which memcpy must not be given even for zero
        // bytes.
        if (!bytes.empty()) std::memcpy(buffer.data() + 3, bytes.data(), bytes.size());
        wStream* s = Stream_New(buffer.data(), buffer.size());
        Stream_Seek(s, 3);
        UINT rc = c->callback->OnDataReceived(c->callback, s);
        // FALSE frees only the stream object, since the memory belongs to the vector.
        Stream_Free(s, FALSE);
        return rc;
    }

    // The server closes the channel: closed callback, then the channel is freed.
    UINT CloseFromServer(FakeChannel* c) {
        // The add-in may free its callback record in here, so c->callback must not be used
        // afterwards. The pointer c itself is dead once this method returns.
        UINT rc = c->callback->OnClose(c->callback);
        channels.erase(c);
        delete c;
        return rc;
    }

    // FreeRDP's shut-down: open channels get their closed callback first, then the plug-ins
    // their Terminated.
    void Shutdown() {
        while (!channels.empty()) CloseFromServer(channels.begin()->first);
        TerminatePlugins();
    }
    void TerminatePlugins() {
        for (auto& p : plugins) p.second->Terminated(p.second);
        // The plug-ins may have freed themselves in Terminated; dropping the pointers keeps a
        // second call from reaching them.
        plugins.clear();
    }

    // Joins the writes in order and so hides their boundaries: {1,2} and {3} give {1,2,3}. Look at
    // written to check single messages.
    static Bytes Written(FakeChannel* c) {
        std::lock_guard<std::mutex> lock(c->m);
        Bytes all;
        for (auto& w : c->written) all.insert(all.end(), w.begin(), w.end());
        return all;
    }

    // Entry points.
    std::map<std::string, IWTSPlugin*> plugins;
    // Filled before registerResult is applied, so refused registrations are listed too.
    std::vector<std::string> registerCalls;
    int getPluginCalls = 0;
    UINT registerResult = CHANNEL_RC_OK;
    IWTSPlugin* foreignPlugin = nullptr;  // what GetPlugin finds when set

    // Listeners.
    std::map<std::string, IWTSListenerCallback*> listeners;
    std::vector<std::string> listenerOrder;
    // CreateListener answers CHANNEL_RC_NO_MEMORY for these names; the attempt is still noted in
    // listenerOrder.
    std::set<std::string> failListener;
    // Runs parallel to listenerOrder: entry i holds the flags of the i-th call.
    std::vector<ULONG> listenerFlags;
    int listenerHandleRequests = 0;

    // Key and value are the same owned pointer.
    std::map<FakeChannel*, FakeChannel*> channels;
    BOOL lastAccept = TRUE;

    // Names of the operations above that throw a C++ exception instead of answering.
    std::set<std::string> throwIn;

private:
    static FakeDvc* Of(IDRDYNVC_ENTRY_POINTS* e) { return reinterpret_cast<EntryPoints*>(e)->dvc; }
    static FakeDvc* Of(IWTSVirtualChannelManager* m) { return reinterpret_cast<Manager*>(m)->dvc; }
    static FakeChannel* Of(IWTSVirtualChannel* c) { return reinterpret_cast<FakeChannel*>(c); }
    // Each operation calls this before it changes or records anything, so a throwing call leaves
    // no trace in the lists and counters.
    void MaybeThrow(const char* what) {
        if (throwIn.count(what)) throw std::runtime_error(what);
    }

    static UINT RegisterPlugin(IDRDYNVC_ENTRY_POINTS* e, const char* name, IWTSPlugin* plugin) {
        FakeDvc* d = Of(e);
        d->MaybeThrow("RegisterPlugin");
        d->registerCalls.push_back(name);
        if (d->registerResult != CHANNEL_RC_OK) return d->registerResult;
        d->plugins[name] = plugin;
        return CHANNEL_RC_OK;
    }
    static IWTSPlugin* GetPlugin(IDRDYNVC_ENTRY_POINTS* e, const char* name) {
        FakeDvc* d = Of(e);
        d->MaybeThrow("GetPlugin");
        ++d->getPluginCalls;
        // The foreign plug-in wins over a registered one, but for this name only.
        if (d->foreignPlugin && std::string(name) == "zvclient") return d->foreignPlugin;
        return d->Plugin(name);
    }
    static UINT CreateListener(IWTSVirtualChannelManager* m, const char* name, ULONG flags,
                               IWTSListenerCallback* callback, IWTSListener** handle) {
        FakeDvc* d = Of(m);
        d->MaybeThrow("CreateListener");
        d->listenerOrder.push_back(name);
        d->listenerFlags.push_back(flags);
        // Counts callers that ask for a handle; nothing is stored through the pointer.
        if (handle) ++d->listenerHandleRequests;
        if (d->failListener.count(name)) return CHANNEL_RC_NO_MEMORY;
        d->listeners[name] = callback;
        return CHANNEL_RC_OK;
    }
    static UINT32 GetChannelId(IWTSVirtualChannel* c) {
        Of(c)->dvc->MaybeThrow("GetChannelId");
        return Of(c)->id;
    }
    static const char* GetChannelName(IWTSVirtualChannel* c) {
        Of(c)->dvc->MaybeThrow("GetChannelName");
        // Points into the channel's own string, so it is valid only until the channel is deleted.
        return Of(c)->name.c_str();
    }
    static UINT Write(IWTSVirtualChannel* ch, ULONG size, const BYTE* buffer, void* reserved) {
        FakeChannel* c = Of(ch);
        c->dvc->MaybeThrow("Write");
        std::lock_guard<std::mutex> lock(c->m);
        if (c->closed) ++c->writesAfterClose;
        if (reserved) return ERROR_INVALID_PARAMETER;
        if (c->writeResult != CHANNEL_RC_OK) return c->writeResult;
        // Takes a copy, so the sender may reuse its buffer as soon as Write returns.
        c->written.emplace_back(buffer, buffer + size);
        return CHANNEL_RC_OK;
    }
    // Like FreeRDP 2: closing from the add-in's side only notes the call.
    static UINT Close(IWTSVirtualChannel* ch) {
        FakeChannel* c = Of(ch);
        c->dvc->MaybeThrow("Close");
        std::lock_guard<std::mutex> lock(c->m);
        ++c->closeCalls;
        return CHANNEL_RC_OK;
    }

    EntryPoints entry;
    Manager mgr;
};

// WinPR log lines of the add-in's tag, captured through a callback appender.
class WLogCapture {
public:
    static void Install() {
        wLog* root = WLog_GetRoot();
        WLog_SetLogLevel(root, WLOG_TRACE);
        WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK);
        // Static storage keeps the table alive after Install returns, while log messages can still
        // arrive.
        static wLogCallbacks callbacks;
        std::memset(&callbacks, 0, sizeof callbacks);
        callbacks.message = &WLogCapture::OnMessage;
        WLog_ConfigureAppender(WLog_GetLogAppender(root), "callbacks", &callbacks);
        WLog_OpenAppender(root);
    }
    static void Clear() {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().clear();
    }
    // "LEVEL text" lines of the add-in's tag.
    static std::vector<std::string> Get() {
        // Returns a copy made under the lock, which lets Has and HasPrefix search without holding
        // it.
        std::lock_guard<std::mutex> lock(Mutex());
        return Lines();
    }
    static bool Has(const std::string& line) {
        for (auto& l : Get())
            if (l == line) return true;
        return false;
    }
    // A line shorter than the prefix never matches, as compare then sees only the shorter text.
    static bool HasPrefix(const std::string& prefix) {
        for (auto& l : Get())
            if (l.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }

private:
    // Function-local statics give the header one shared mutex and list without a definition in a
    // source file.
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static BOOL OnMessage(const wLogMessage* msg) {
        // Lines of other loggers are dropped. The brackets are part of the search, so a longer tag
        // that merely contains this one does not match.
        if (!msg || !msg->PrefixString || !std::strstr(msg->PrefixString, "[com.freerdp.channels.zv.client]"))
            return TRUE;
        static const char* const names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "OFF"};
        // Level 4 with the text "x" becomes "ERROR x"; a level above 6 has no name in the table
        // and becomes "?".
        std::string line = msg->Level <= 6 ? names[msg->Level] : "?";
        line += " ";
        line += msg->TextString ? msg->TextString : "";
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().push_back(line);
        return TRUE;
    }
};

}  // namespace zvtest_dvc
