// zvrdpserver: the test RDP server on its own, for any RDP client with the add-in.
//
//   zvrdpserver --queue NAME [--port N] [--pages N] [--title T] [--timeout S]
//               [--hold S | --hold-stdin] [--certs DIR] [--record DIR]
//
// Listens on 127.0.0.1 (the port is printed), accepts one client, opens "ZV4" and "ZV4D" and
// plays the session (zvrdp/session.h): version handshake, plug-in load and ping, printer
// request, one job on the data channel. Then it keeps the session up for the job to print
// (--hold seconds whatever standard input is, or --hold-stdin until it ends), closes both
// channels and the connection, lists every block the client sent and exits 0 when every
// expected reply came, 1 when one is missing (each named on standard error), 2 on bad
// arguments or when it cannot listen.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "zvrdp/loopback.h"
#include "zvrdp/session.h"

// Built with AddressSanitizer, the leak check at exit leaves out what FreeRDP 2.11's server TLS
// keeps (its certificate and key), as tests/lsan.supp does for the tests.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:tls_accept\nleak:libcrypto.so\n";
}

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    zvrdp::SessionOptions session;
    int port = 0;
    int timeout = 300;
    int hold = 5;
    bool holdStdin = false;
    std::string certs;
    std::string record;
};

[[noreturn]] void Usage(const std::string& error) {
    if (!error.empty()) std::cerr << "zvrdpserver: " << error << "\n";
    std::cerr << "usage: zvrdpserver --queue NAME [--port N] [--pages N] [--title T] [--timeout S]\n"
                 "                   [--hold S | --hold-stdin] [--certs DIR] [--record DIR]\n"
                 "  --queue NAME   the printer the print job's device mode names (the client's CUPS queue)\n"
                 "  --port N       listen on 127.0.0.1:N (default: a free port, printed)\n"
                 "  --pages N      pages of the print job (default 3)\n"
                 "  --title T      the job's document name (default \"zvrdp session\")\n"
                 "  --timeout S    the whole session, waiting for the client included (default 300)\n"
                 "  --hold S       after the job, keep the session S seconds for it to print (default 5)\n"
                 "  --hold-stdin   after the job, keep the session until standard input ends\n"
                 "  --certs DIR    write the server's certificate and key there (default: a temporary folder,\n"
                 "                 removed as soon as the server has read them)\n"
                 "  --record DIR   also save every block the client sent, one file each\n";
    std::exit(2);
}

int Number(const char* text, const char* option, int least, int most) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < least || v > most)
        Usage(std::string(option) + " takes a number from " + std::to_string(least) + " to " + std::to_string(most));
    return static_cast<int>(v);
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") Usage("");
        if (a == "--hold-stdin") {
            o.holdStdin = true;
            continue;
        }
        if (i + 1 >= argc) Usage("unknown option or missing value: " + a);
        const char* v = argv[++i];
        if (a == "--queue") o.session.queue = v;
        else if (a == "--port") o.port = Number(v, "--port", 1, 65535);
        else if (a == "--pages") o.session.pages = Number(v, "--pages", 1, 500);
        else if (a == "--title") o.session.title = v;
        else if (a == "--timeout") o.timeout = Number(v, "--timeout", 1, 86400);
        else if (a == "--hold") o.hold = Number(v, "--hold", 0, 86400);
        else if (a == "--certs") o.certs = v;
        else if (a == "--record") o.record = v;
        else Usage("unknown option " + a);
    }
    if (o.session.queue.empty()) Usage("--queue is required");
    return o;
}

void Say(const std::string& line) { std::cout << "zvrdpserver: " << line << std::endl; }

// Until standard input ends (or the deadline).
void HoldUntilStdinEnds(Clock::time_point deadline) {
    char buffer[256];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left < 1000 ? left : 1000));
        if (n < 0) return;
        if (n > 0 && ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);

    std::string certs = o.certs;
    if (certs.empty()) {
        const char* tmpdir = std::getenv("TMPDIR");
        const std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/zvrdpserver.XXXXXX";
        std::vector<char> path(pattern.begin(), pattern.end());
        path.push_back('\0');
        if (!mkdtemp(path.data())) {
            std::cerr << "zvrdpserver: cannot make a temporary folder from " << pattern << "\n";
            return 2;
        }
        certs = path.data();
    }
    auto removeCerts = [&] {
        if (!o.certs.empty()) return;
        std::remove((certs + "/server.crt").c_str());
        std::remove((certs + "/server.key").c_str());
        ::rmdir(certs.c_str());
    };
    std::string error;
    zvrdp::Server server;
    const bool listening =
        zvrdp::MakeCertificate(certs, &error) && server.Listen(certs, &error, static_cast<uint16_t>(o.port));
    // The server holds the certificate and key in memory: a server killed later leaves no key behind.
    removeCerts();
    if (!listening) {
        std::cerr << "zvrdpserver: " << error << "\n";
        return 2;
    }
    Say("listening on 127.0.0.1:" + std::to_string(server.Port()));
    Say("connect with: xfreerdp /v:127.0.0.1:" + std::to_string(server.Port()) +
        " /dvc:zvfreerdp /cert:ignore /sec:tls /u:user /p:any");

    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(o.timeout);
    const std::vector<zvrdp::Step> script = zvrdp::SessionScript(o.session);
    const size_t steps = script.size();
    server.Start(script, std::chrono::seconds(o.timeout));
    if (server.WaitForScript(std::chrono::seconds(o.timeout))) {
        Say("all " + std::to_string(steps) + " steps answered");
        if (o.holdStdin) {
            Say("keeping the session until standard input ends");
            HoldUntilStdinEnds(deadline);
        } else if (o.hold > 0) {
            Say("keeping the session " + std::to_string(o.hold) + " s for the job to print");
            // Whatever standard input is: started with & or </dev/null it has ended already.
            const Clock::time_point until = Clock::now() + std::chrono::seconds(o.hold);
            std::this_thread::sleep_until(until < deadline ? until : deadline);
        }
    }
    Say("closing the channels and the connection");
    const zvrdp::ServerReport report = server.Finish(std::chrono::milliseconds(0));

    Say("the client sent " + std::to_string(report.blocks.size()) + " blocks:");
    for (size_t i = 0; i < report.blocks.size(); ++i) {
        const zvrdp::Block& b = report.blocks[i];
        std::cout << "  " << zvrdp::Describe(b) << "\n";
        if (o.record.empty()) continue;
        char name[64];
        std::snprintf(name, sizeof name, "/%03zu-%s-%08X.bin", i + 1, b.channel.c_str(), b.type());
        std::ofstream out(o.record + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.bytes.data()), static_cast<std::streamsize>(b.bytes.size()));
        if (!out) std::cerr << "zvrdpserver: cannot write " << o.record << name << "\n";
    }
    const std::vector<std::string> missing = zvrdp::MissingReplies(report);
    for (const std::string& m : missing) std::cerr << "zvrdpserver: FAIL: " << m << "\n";
    if (!missing.empty()) {
        Say("FAIL: " + std::to_string(missing.size()) + " expected replies missing");
        return 1;
    }
    Say("PASS: the version reply, the pong, the printer descriptions and default, one echo");
    return 0;
}
