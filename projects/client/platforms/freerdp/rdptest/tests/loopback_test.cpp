// The built add-in in a real RDP connection: a FreeRDP 2 server on 127.0.0.1 opens the dynamic
// channels "ZV4" and "ZV4D" and plays the server's side; a headless FreeRDP 2 client loads the
// add-in through its add-in provider. Everything the server checks arrived over the real
// channels.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "zvclient_testsupport.h"
#include "zvrdp/loopback.h"
#include "zvtest/zvtest.h"

namespace {

using namespace std::chrono_literals;
using zvrdp::Bytes;

// Blocks as they travel, written out byte by byte.
const Bytes kPing = {0x4B, 0x55, 0x5A, 0x4F, 0x10, 0x91, 0x11, 0x09, 0, 0, 0, 0, 0x10, 0, 0, 0};
const Bytes kPong = {0x4B, 0x55, 0x5A, 0x4F, 0x11, 0x91, 0x11, 0x09, 0, 0, 0, 0, 0x10, 0, 0, 0};
// The version reply to a server 7.9.0.100: the client's 7.10.1.21429, flags 3.
const Bytes kVersionReply = {0x4B, 0x55, 0x5A, 0x4F, 0x69, 0x09, 0x80, 0x96, 0,    0,    0,    0,
                             0x24, 0,    0,    0,    0x69, 0x69, 0x07, 0,    0,    0,    0x0A, 0,
                             0,    0,    0x01, 0,    0,    0,    0xB5, 0x53, 0,    0,    0x03, 0};

std::vector<zvrdp::Block> On(const zvrdp::ServerReport& r, const std::string& channel) {
    std::vector<zvrdp::Block> out;
    for (const auto& b : r.blocks)
        if (b.channel == channel) out.push_back(b);
    return out;
}

std::string AddinLog(const std::string& home) {
    const std::string folder = zvclienttest::LogFolder(home);
    std::string text;
    for (const std::string& name : zvtest::ListDir(folder))
        if (name.rfind("zvfreerdp", 0) == 0) text += zvtest::ReadFile(folder + "/" + name);
    return text;
}

class RdpLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(zvrdp::MakeCertificate(certs.path(), &error)) << error;
        zvclienttest::WriteConfig(home.path(), "[log]\nenable = true\n");
    }

    // Runs the script against a client that connects, waits for the script, then
    // disconnects; returns the server's report.
    zvrdp::ServerReport Session(std::vector<zvrdp::Step> script) {
        zvrdp::Server server;
        std::string error;
        EXPECT_TRUE(server.Listen(certs.path(), &error)) << error;
        if (!error.empty()) return {};
        server.Start(std::move(script), 40s);
        {
            zvrdp::Client client(ZV_ADDIN_LIBRARY);
            EXPECT_TRUE(client.Connect(server.Port(), 40s, &error)) << error;
            EXPECT_TRUE(server.WaitForScript(30s));
            client.Disconnect();
        }
        return server.Finish(10s);
    }

    zvtest::TempHome home;
    zvtest::TempDir certs;
};

TEST_F(RdpLoopback, VersionAndPingAnsweredOverTheRealChannels) {
    const zvrdp::ServerReport r = Session({
        {zvrdp::kControlChannel, {zvclienttest::VersionBlock(7, 9, 0, 100)}, ZVV4_BLOCK_TYPE_VERSION, "", "version"},
        {zvrdp::kControlChannel, {kPing}, ZVV4_BLOCK_TYPE_PONG, "", "ping"},
    });
    EXPECT_TRUE(r.accepted);
    EXPECT_TRUE(r.channelsOpen);
    EXPECT_EQ(r.stepsDone, 2u) << r.error;
    EXPECT_TRUE(r.clientGone) << r.error;

    const auto control = On(r, zvrdp::kControlChannel);
    ASSERT_EQ(control.size(), 2u);
    EXPECT_EQ(control[0].bytes, kVersionReply);
    EXPECT_EQ(control[1].bytes, kPong);
    EXPECT_TRUE(On(r, zvrdp::kDataChannel).empty());

    // FreeRDP opened both channels for the add-in and closed them when the session ended.
    const std::string log = AddinLog(home.path());
    for (const char* what : {"OnOpen", "OnClose"})
        for (const char* channel : {"ZV4", "ZV4D"})
            EXPECT_TRUE(std::regex_search(log, std::regex(std::string(what) + ": \\d+ \\[" + channel + "\\]")))
                << what << " " << channel;
    EXPECT_NE(log.find("VCClient::Pong => echoed"), std::string::npos);
    EXPECT_EQ(log.find("still connected, closing channel"), std::string::npos);
}

}  // namespace
