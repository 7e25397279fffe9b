// An RDP server and a headless RDP client on FreeRDP 2, both on the loopback interface, for
// testing the dynamic-channel add-in in a real connection.
//
// The server accepts one client on 127.0.0.1, opens the dynamic channels "ZV4" and "ZV4D" once
// the client's dynamic-channel manager is ready, and plays a script: send bytes on a channel,
// wait for a block of a given type. It records every block the client sends. The client loads
// the add-in library through FreeRDP's own add-in loading: an add-in provider that answers the
// dynamic add-in name with the library's DVCPluginEntry and leaves every other name to
// FreeRDP's built-in channels.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zvrdp {

using Bytes = std::vector<uint8_t>;

constexpr const char* kControlChannel = "ZV4";
constexpr const char* kDataChannel = "ZV4D";
// The dynamic add-in name the client asks FreeRDP for.
constexpr const char* kAddinName = "zvfreerdp";

// One step of the server's script.
struct Step {
    std::string channel = kControlChannel;  // where send goes
    std::vector<Bytes> send;                // channel messages, written in order
    uint32_t expect = 0;                    // block type to wait for (0: none)
    std::string expectOn;                   // channel of that block (empty: channel)
    std::string label;                      // for failure messages
    bool reopen = false;                    // first close the channel and open it again
    bool openTwice = false;                 // first open a second channel of the same name,
                                            // which the client must refuse
};

struct Block {
    std::string channel;
    Bytes bytes;
    uint32_t type() const;
};

struct ServerReport {
    bool accepted = false;       // a client connected
    bool channelsOpen = false;   // the client accepted both dynamic channels
    size_t stepsDone = 0;        // script steps completed
    bool clientGone = false;     // the client disconnected
    std::string error;           // empty when nothing went wrong
    std::vector<Block> blocks;   // every block the client sent, in order of arrival
};

// Writes a self-signed RSA certificate and its key (PEM) into folder as server.crt and
// server.key. False with a reason on failure.
bool MakeCertificate(const std::string& folder, std::string* error);

class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on 127.0.0.1 on the port (0: a free one), with the certificate and key in
    // certFolder, read at once: the folder may be removed once this returns.
    bool Listen(const std::string& certFolder, std::string* error, uint16_t port = 0);
    uint16_t Port() const { return m_port; }

    // Serves one client on a thread of its own; everything stops at the limit.
    void Start(std::vector<Step> script, std::chrono::milliseconds limit);
    // Waits until the script is done or has failed; true when done.
    bool WaitForScript(std::chrono::milliseconds limit);
    // Waits for the client to go (or the limit), stops the thread and reports. A client still
    // there is sent the close of both channels, then the connection ends.
    ServerReport Finish(std::chrono::milliseconds limit);

private:
    void Run(std::chrono::steady_clock::time_point deadline);
    void Fail(const std::string& what);

    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::string m_certPem, m_keyPem;  // PEM text
    std::vector<Step> m_script;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_scriptEnded = false;  // done or failed; guarded by m_mutex
    bool m_finished = false;     // the thread has ended; guarded by m_mutex
    ServerReport m_report;       // guarded by m_mutex
};

class Client {
public:
    // addinLibrary: the add-in's file, loaded when the client connects.
    explicit Client(std::string addinLibrary);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects on a thread of its own and runs the session until Disconnect or the limit.
    // False with a reason when the library or the connection fails.
    bool Connect(uint16_t port, std::chrono::milliseconds limit, std::string* error);
    // Ends the session: FreeRDP disconnects and frees the channels and the add-in.
    void Disconnect();
    // Waits for the session to end on its own (the server went, or the limit of Connect):
    // true once FreeRDP has disconnected and freed the channels and the add-in.
    bool WaitUntilEnded(std::chrono::milliseconds limit);

private:
    void Run(uint16_t port, std::chrono::steady_clock::time_point deadline);

    std::string m_library;
    void* m_handle = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_state = 0;  // 0 connecting, 1 connected, -1 failed; guarded by m_mutex
    bool m_ended = false;  // the session is torn down; guarded by m_mutex
    std::string m_error;
};

}  // namespace zvrdp
