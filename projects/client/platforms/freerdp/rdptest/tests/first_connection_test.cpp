// The first RDP connection of a process that holds both the loopback server and the client.
//
// FreeRDP 2 makes its socket and TLS BIO methods when they are first used and publishes each
// one before it has filled it in; the server's thread and the client's thread reach them at
// about the same moment, once the TCP connection stands. A thread preempted between the two
// (a loaded machine) hands the other a method without its create callback: that BIO has no
// state, and FreeRDP's next call on it dereferences null. Here every filling-in step of the
// process waits, so the window stays open for as long as the other thread needs to arrive.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/bio.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "zvrdp/loopback.h"
#include "zvserverside/ServerBlocks.h"
#include "zvtest/zvtest.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_methodsFilled{0};

}  // namespace

// Takes the place of OpenSSL's own for FreeRDP's libraries (the program exports it).
extern "C" __attribute__((visibility("default"))) int BIO_meth_set_create(BIO_METHOD* method, int (*create)(BIO*)) {
    using Fn = int (*)(BIO_METHOD*, int (*)(BIO*));
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "BIO_meth_set_create"));
    std::this_thread::sleep_for(500ms);
    ++g_methodsFilled;
    return real ? real(method, create) : 0;
}

namespace {

TEST(RdpFirstConnection, SessionRunsWhileFreeRdpMakesItsMethods) {
    zvtest::TempHome home;
    zvtest::TempDir certs;
    std::string error;
    ASSERT_TRUE(zvrdp::MakeCertificate(certs.path(), &error)) << error;

    zvrdp::Server server;
    ASSERT_TRUE(server.Listen(certs.path(), &error)) << error;
    server.Start({{zvrdp::kControlChannel, {zvserver::Ping()}, ZVV4_BLOCK_TYPE_PONG, "", "ping"}}, 30s);
    {
        zvrdp::Client client(ZV_ADDIN_LIBRARY);
        EXPECT_TRUE(client.Connect(server.Port(), 30s, &error)) << error;
        EXPECT_TRUE(server.WaitForScript(25s));
        client.Disconnect();
    }
    const zvrdp::ServerReport r = server.Finish(10s);
    EXPECT_TRUE(r.channelsOpen) << r.error;
    EXPECT_EQ(r.stepsDone, 1u) << r.error;
    ASSERT_EQ(r.blocks.size(), 1u) << r.error;
    EXPECT_EQ(r.blocks[0].bytes, zvserver::Pong());
    // FreeRDP made its methods through the slowed step: the window was open.
    EXPECT_GE(g_methodsFilled.load(), 2);
}

}  // namespace
