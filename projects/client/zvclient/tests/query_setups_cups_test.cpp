// The printer answer on CUPS set-ups users have, read from the blocks the server receives, on a
// scheduler of this test's own (the CTest fixture cups_setups; the test adds its queues): the
// scheduler's default against the user's, instances in ~/.cups/lpoptions, and PPDs with custom
// sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ZVClient.h"
#include "zvclient_testsupport.h"
#include "zvcups/zvcups.h"

namespace {

using namespace zvclienttest;
using namespace std::chrono_literals;

// The fixture's test PPD with custom sizes from 1 x 1 in up to 8.5 x 14 in.
const char kCustomSizes[] = R"(
*VariablePaperSize: True
*MaxMediaWidth: "612"
*MaxMediaHeight: "1008"
*HWMargins: 18 36 18 36
*CustomPageSize True: "pop pop pop <</PageSize[5 -2 roll]/ImagingBBox null>>setpagedevice"
*ParamCustomPageSize Width: 1 points 72 612
*ParamCustomPageSize Height: 2 points 72 1008
*ParamCustomPageSize WidthOffset: 3 points 0 0
*ParamCustomPageSize HeightOffset: 4 points 0 0
*ParamCustomPageSize Orientation: 5 int 0 0
)";

// Every queue of the scheduler once the environment has added its own; beta is its default.
const std::vector<std::string> kQueues = {"alpha",  "beta",   "omega",   "zv_custom",
                                          "zv_ppd", "zv_raw", "zv_roll", "zv_stopped"};

class SetupsScheduler : public ::testing::Environment {
public:
    void SetUp() override {
        std::string error;
        if (!zvcups::LoadFacts(&facts, &error, ZV_CUPS_SETUPS_FACTS)) {
            problem = error;
            return;
        }
        server = std::make_unique<zvcups::ScopedServer>(facts);
        const std::string testPpd = ZV_CUPS_SCRIPTS_DIR "/zv-test.ppd";
        const std::string customPpd = dir.file("zv-custom-sizes.ppd");
        zvtest::WriteFile(customPpd, zvtest::ReadFile(testPpd) + kCustomSizes);
        const std::vector<std::pair<std::string, std::string>> queues = {{"alpha", testPpd},
                                                                          {"beta", testPpd},
                                                                          {"omega", testPpd},
                                                                          {"zv_custom", customPpd},
                                                                          {"zv_roll", ZV_TEST_PPD_DIR "/zv-roll.ppd"}};
        const std::string lpadmin = zvcups::AdminTool("lpadmin") + " -h '" + facts.Server() + "' ";
        for (const auto& q : queues) {
            int status = 0;
            const std::string out = zvtest::RunCommand(
                lpadmin + "-p " + q.first + " -E -v file:///dev/null -P '" + q.second + "' 2>&1", &status);
            if (status != 0) {
                problem = "lpadmin " + q.first + " failed: " + out;
                return;
            }
        }
        int status = 0;
        const std::string out = zvtest::RunCommand(lpadmin + "-d beta 2>&1", &status);
        if (status != 0) problem = "lpadmin -d beta failed: " + out;
    }
    void TearDown() override { server.reset(); }

    zvcups::Facts facts;
    std::string problem;
    std::unique_ptr<zvcups::ScopedServer> server;
    zvtest::TempDir dir;
};
SetupsScheduler* const g_cups =
    static_cast<SetupsScheduler*>(::testing::AddGlobalTestEnvironment(new SetupsScheduler));

// What a user has set for printing, in a fresh HOME of the case's own.
struct UserSetup {
    const char* lpoptions = nullptr;  // ~/.cups/lpoptions
    const char* printer = nullptr;    // PRINTER
    const char* lpdest = nullptr;     // LPDEST
    const char* system = nullptr;     // the lpoptions of the scheduler's folder (CUPS_SERVERROOT)
};

// A file for the scope, removed at its end.
class ScopedFile {
public:
    ScopedFile(std::string path, const char* text) : m_path(std::move(path)), m_made(text != nullptr) {
        if (m_made) zvtest::WriteFile(m_path, text);
    }
    ~ScopedFile() {
        if (m_made) std::remove(m_path.c_str());
    }
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;

private:
    std::string m_path;
    bool m_made;
};

struct Asked {
    PrinterAnswer answer;
    std::string lpstatDefault;     // the destination lpstat -d names with the same set-up
    std::vector<std::string> log;  // the client's log messages
};

Asked Ask(const UserSetup& u) {
    Asked a;
    zvtest::TempHome home;
    WriteConfig(home.path(), "[log]\nenable = true\n");
    if (u.lpoptions) {
        zvtest::RunCommand("mkdir -p '" + home.path() + "/.cups'");
        zvtest::WriteFile(home.path() + "/.cups/lpoptions", u.lpoptions);
    }
    ScopedFile system(g_cups->facts.Get("SERVER_ROOT") + "/lpoptions", u.system);
    zvtest::ScopedEnv printer("PRINTER", u.printer);
    zvtest::ScopedEnv lpdest("LPDEST", u.lpdest);
    {
        RecordingHost host;
        auto client = std::make_unique<ZVClient>(host, nullptr);
        Bytes request = zvserver::PrinterRequest();
        EXPECT_TRUE(client->ProcessBlock(reinterpret_cast<ZAREL_BLOCK_1*>(request.data())));
        EXPECT_TRUE(host.WaitForBlock(ZVV4_BLOCK_TYPE_LISTENID_END, 60s)) << "no end of the printer answer";
        client.reset();
        a.answer = ReadPrinterAnswer(host.Sends());
    }
    const std::string lpstat = zvtest::RunCommand("lpstat -d 2>&1");
    const std::string prefix = "system default destination: ";
    if (lpstat.rfind(prefix, 0) == 0) a.lpstatDefault = lpstat.substr(prefix.size(), lpstat.find('\n') - prefix.size());
    for (const zvtest::LogRecord& r : zvtest::ReadLogFolder(LogFolder(home.path()))) a.log.push_back(r.message);
    return a;
}

class OnSetups : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(g_cups->problem, ""); }
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The default printer: exactly one is marked, the one lpstat -d names (an instance stands for
// its printer), it comes first and the default-printer block names it.
struct DefaultCase {
    const char* name;
    UserSetup user;
    const char* lpstat;    // what lpstat -d names
    const char* expected;  // the one default printer
};

void PrintTo(const DefaultCase& c, std::ostream* os) { *os << c.name; }

class DefaultPrinter : public OnSetups, public ::testing::WithParamInterface<DefaultCase> {};

TEST_P(DefaultPrinter, IsTheOneLpstatNames) {
    const DefaultCase& c = GetParam();
    const Asked a = Ask(c.user);
    ASSERT_EQ(a.answer.error, "");
    ASSERT_TRUE(a.answer.complete);
    ASSERT_EQ(a.lpstatDefault, c.lpstat);
    EXPECT_EQ(a.answer.Defaults(), std::vector<std::string>{c.expected});
    ASSERT_FALSE(a.answer.printers.empty());
    EXPECT_EQ(a.answer.printers[0].name, c.expected);
    EXPECT_EQ(a.answer.defaultName, c.expected);
    EXPECT_EQ(Sorted(a.answer.Names()), kQueues);
}

INSTANTIATE_TEST_SUITE_P(
    SchedulersIsBeta, DefaultPrinter,
    ::testing::Values(DefaultCase{"lpoptionsDefault", {"Default alpha\n"}, "alpha", "alpha"},
                      DefaultCase{"systemLpoptionsDefault", {nullptr, nullptr, nullptr, "Default omega\n"}, "omega",
                                  "omega"},
                      DefaultCase{"usersLpoptionsBeforeTheSystems",
                                  {"Default alpha\n", nullptr, nullptr, "Default omega\n"}, "alpha", "alpha"},
                      DefaultCase{"printerVariable", {nullptr, "alpha"}, "alpha", "alpha"},
                      // lpoptions holding options of that printer, and no Default line.
                      DefaultCase{"printerVariableWithItsOptions", {"Dest alpha sides=one-sided\n", "alpha"},
                                  "alpha", "alpha"},
                      DefaultCase{"lpdestBeforePrinter", {nullptr, "alpha", "omega"}, "omega", "omega"},
                      DefaultCase{"defaultIsAnInstance", {"Dest omega/draft sides=one-sided\nDefault omega/draft\n"},
                                  "omega/draft", "omega"},
                      DefaultCase{"printerVariableNamesAnInstance", {"Dest omega/draft sides=one-sided\n", "omega/draft"},
                                  "omega/draft", "omega"}),
    [](const ::testing::TestParamInfo<DefaultCase>& i) { return std::string(i.param.name); });

// Instances: one printer per destination name, and a log line for each instance left out.
struct InstanceCase {
    const char* name;
    const char* lpoptions;
    std::vector<std::string> instances;
};

void PrintTo(const InstanceCase& c, std::ostream* os) { *os << c.name; }

class Instances : public OnSetups, public ::testing::WithParamInterface<InstanceCase> {};

TEST_P(Instances, AreNotSentAsPrintersOfTheSameName) {
    const InstanceCase& c = GetParam();
    const Asked a = Ask(UserSetup{c.lpoptions, nullptr, nullptr});
    ASSERT_EQ(a.answer.error, "");
    ASSERT_TRUE(a.answer.complete);
    EXPECT_EQ(Sorted(a.answer.Names()), kQueues);
    EXPECT_EQ(a.answer.Defaults(), std::vector<std::string>{"beta"});
    EXPECT_EQ(a.answer.defaultName, "beta");
    for (const std::string& instance : c.instances) {
        const bool logged = std::any_of(a.log.begin(), a.log.end(), [&](const std::string& m) {
            return m.find(instance) != std::string::npos && m.find("left out") != std::string::npos;
        });
        EXPECT_TRUE(logged) << "no log line says that " << instance << " was left out";
    }
}

INSTANTIATE_TEST_SUITE_P(
    InLpoptions, Instances,
    ::testing::Values(InstanceCase{"twoInstances",
                                   "Dest omega/draft sides=one-sided\nDest omega/photo media=iso_a4_210x297mm\n",
                                   {"omega/draft", "omega/photo"}},
                      InstanceCase{"instanceOfTheDefault", "Dest beta/draft sides=one-sided\n", {"beta/draft"}}),
    [](const ::testing::TestParamInfo<InstanceCase>& i) { return std::string(i.param.name); });

// Papers: the bounds of custom sizes are not papers; a queue left without one gets Letter; the
// default paper is one of the papers sent.
struct PaperCase {
    const char* queue;
    std::vector<qlib_word> numbers;
    std::vector<std::pair<int32_t, int32_t>> sizes;  // tenths of a millimetre
    qlib_word defaultNumber;
};

void PrintTo(const PaperCase& c, std::ostream* os) { *os << c.queue; }

class Papers : public OnSetups, public ::testing::WithParamInterface<PaperCase> {};

TEST_P(Papers, LeaveOutTheBoundsOfCustomSizes) {
    const PaperCase& c = GetParam();
    const Asked a = Ask(UserSetup{});
    ASSERT_EQ(a.answer.error, "");
    const AnsweredPrinter* p = a.answer.Find(c.queue);
    ASSERT_NE(p, nullptr) << c.queue << " not in the answer";
    EXPECT_EQ(p->paperNumbers, c.numbers);
    EXPECT_EQ(p->paperSizes, c.sizes);
    for (const std::string& n : p->paperNames) EXPECT_EQ(n.find("custom"), std::string::npos) << n;
    EXPECT_EQ(p->dmPaperSize, c.defaultNumber);
    const auto at = std::find(p->paperNumbers.begin(), p->paperNumbers.end(), static_cast<qlib_word>(p->dmPaperSize));
    ASSERT_NE(at, p->paperNumbers.end()) << "default paper " << p->dmPaperSize << " is not among the papers";
    EXPECT_EQ(p->dmFormName, p->paperNames[at - p->paperNumbers.begin()].substr(0, 31));
}

INSTANTIATE_TEST_SUITE_P(
    CustomSizes, Papers,
    ::testing::Values(
        // Letter, A4, Legal and A5 of the test PPD, as on its queue without custom sizes.
        PaperCase{"zv_custom", {1, 9, 5, 11}, {{2159, 2794}, {2099, 2970}, {2159, 3556}, {1481, 2099}}, 1},
        // Nothing but the bounds: the single Letter paper.
        PaperCase{"zv_roll", {1}, {{2159, 2794}}, 1}),
    [](const ::testing::TestParamInfo<PaperCase>& i) { return std::string(i.param.queue); });

}  // namespace
