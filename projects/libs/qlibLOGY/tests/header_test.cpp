#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "qlibLOG.h"

namespace {

std::string Executable() {
    char buf[PATH_MAX];
    EXPECT_TRUE(realpath("/proc/self/exe", buf));
    return buf;
}

TEST(LogHeader, NullModuleNamesTheExecutableAndNoLoader) {
    std::vector<qlib_tstring> lines;
    qlib::CreateLogHeader("Prog", nullptr, "1.2.3.4", "", lines);
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines.front(), std::string(80, '*'));
    EXPECT_EQ(lines.back(), std::string(80, '*'));
    EXPECT_EQ(lines[1], "Program: Prog");
    EXPECT_EQ(lines[2], "File:    " + Executable());
    for (const auto& l : lines) {
        EXPECT_NE(l.rfind("Load By:", 0), 0u) << l;
        EXPECT_NE(l.rfind("IP:", 0), 0u) << l;
    }
    EXPECT_EQ(lines[lines.size() - 2], "PID:     " + std::to_string(getpid()));
}

TEST(LogHeader, IpLineStandsBetweenMachineAndUser) {
    std::vector<qlib_tstring> lines;
    qlib::CreateLogHeader("Prog", nullptr, "1.2.3.4", "192.0.2.7", lines);
    auto at = [&](const std::string& prefix) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        return -1;
    };
    int ip = at("IP:      192.0.2.7");
    ASSERT_GE(ip, 0);
    EXPECT_EQ(at("Machine: "), ip - 1);
    EXPECT_EQ(at("User:    "), ip + 1);
}

TEST(LogHeader, ModuleInALibraryNamesLibraryAndLoader) {
    // Any address inside a shared library: a libc function.
    Dl_info info;
    void* address = reinterpret_cast<void*>(&dladdr);
    ASSERT_TRUE(dladdr(address, &info));
    char lib[PATH_MAX];
    ASSERT_TRUE(realpath(info.dli_fname, lib));
    std::vector<qlib_tstring> lines;
    qlib::CreateLogHeader("Prog", address, "1", "", lines);
    EXPECT_EQ(lines[2], std::string("File:    ") + lib);
    EXPECT_EQ(lines[5], "Load By: " + Executable());
}

TEST(SystemInfo, PathFunctionsReportLengthAndCopyOnlyWhenItFits) {
    int len = wai_getExecutablePath(nullptr, 0, nullptr);
    std::string exe = Executable();
    ASSERT_EQ(len, static_cast<int>(exe.size()));
    std::string buf(exe.size() + 4, '#');
    int dir = -7;
    EXPECT_EQ(wai_getExecutablePath(buf.data(), len - 1, &dir), len);
    EXPECT_EQ(buf, std::string(exe.size() + 4, '#'));
    EXPECT_EQ(dir, -7);
    EXPECT_EQ(wai_getExecutablePath(buf.data(), len, &dir), len);
    EXPECT_EQ(buf.substr(0, exe.size()), exe);
    EXPECT_EQ(buf[exe.size()], '#');  // no terminating zero
    EXPECT_EQ(dir, static_cast<int>(exe.rfind('/')));
    // A null address stands for the caller's own module: this executable.
    EXPECT_EQ(wai_getModulePath(nullptr, 0, nullptr, nullptr), len);
    int stack = 0;
    EXPECT_EQ(wai_getModulePath(nullptr, 0, nullptr, &stack), -1);
}

TEST(SystemInfo, HostNameFormats) {
    std::string full, shortName;
    ASSERT_TRUE(qlib::GetComputerNameExX(qlib::ComputerNameDnsFullyQualified, full));
    for (uint32_t f : {0u, 4u}) {
        ASSERT_TRUE(qlib::GetComputerNameExX(f, shortName));
        EXPECT_EQ(shortName, full.substr(0, full.find('.')));
    }
    std::string other;
    ASSERT_TRUE(qlib::GetComputerNameExX(1, other));
    EXPECT_EQ(other, full);
}

TEST(SystemInfo, OsTextsAndUser) {
    std::string text = "kept";
    EXPECT_FALSE(qlib::GetOSDisplayString(text));
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(qlib::GetOSVersionString().rfind("Linux ", 0), 0u);
    std::string user;
    EXPECT_TRUE(qlib::GetUserNameX(user));
    EXPECT_FALSE(user.empty());
}

TEST(SystemInfo, WriteHeaderWithNullDocumentDoesNothing) {
    qlib::CreateAndWriteLogHeader("P", nullptr, "1", "", nullptr);
}

}  // namespace
