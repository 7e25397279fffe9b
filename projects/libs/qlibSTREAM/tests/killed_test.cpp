// A process killed in the middle of a job leaves no spool file: the job stream's file has no
// name once the stream holds it open, so its data goes with the last descriptor.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "qlibBuffer.h"
#include "stream_test_util.h"
#include "zvtest/zvtest.h"

using namespace streamtest;

namespace {

struct KillRow {
    const char* name;
    bool legacy;
    int signal;
    bool reraise;  // a handler that restores the default action and raises the signal again
};

void PrintTo(const KillRow& row, std::ostream* os) { *os << row.name; }

void Reraise(int sig) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The names of spool files in the folder.
std::vector<std::string> SpoolNames(const std::string& folder) {
    std::vector<std::string> out;
    for (const std::string& n : zvtest::ListDir(folder))
        if (n.rfind("tst-", 0) == 0) out.push_back(n);
    return out;
}

class JobStreamKilled : public ::testing::TestWithParam<KillRow> {
protected:
    zvtest::TempDir tmp;
    zvtest::ScopedEnv env{"TMPDIR", tmp.path().c_str()};
};

// The child opens a job stream as a print job does, writes part of a job (past the memory part
// in legacy mode, so the file holds the overflow), says it is ready and waits to be killed.
TEST_P(JobStreamKilled, LeavesNoSpoolFile) {
    const KillRow& row = GetParam();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        if (row.reraise) std::signal(row.signal, Reraise);
        CBufferFile* stream = new CBufferFile(row.legacy, nullptr, 0x10000, 0x10000, nullptr);
        const Bytes part = RandomBytes(0x10000 + 200000, 3);
        const bool opened = stream->Open();
        const qlib_dword wrote =
            stream->Write(const_cast<uint8_t*>(part.data()), (qlib_dword)part.size(), TRUE, TRUE, FALSE);
        const char state = opened && wrote == part.size() ? 'R' : 'F';
        if (write(ready[1], &state, 1) != 1) _exit(3);
        for (;;) pause();
    }
    close(ready[1]);
    char state = 0;
    const bool told = read(ready[0], &state, 1) == 1;
    close(ready[0]);
    EXPECT_TRUE(told);
    EXPECT_EQ(state, 'R') << "the child's stream did not open or take the bytes";
    // The child's spool file holds the part written to the file (in legacy mode what did not
    // fit in memory), whatever name it has.
    const std::vector<zvtest::HeldFile> held = zvtest::HeldFiles(pid, tmp.path(), "tst-");
    const long long heldBytes = held.size() == 1 ? held[0].size : -1;
    EXPECT_EQ(held.size(), 1u);
    EXPECT_EQ(heldBytes, row.legacy ? 200000 : 0x10000 + 200000);
    const std::vector<std::string> whileAlive = SpoolNames(tmp.path());
    EXPECT_EQ(kill(pid, row.signal), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), row.signal);
    const std::vector<std::string> left = SpoolNames(tmp.path());
    std::string names;
    for (const std::string& n : left) {
        struct stat st;
        const long long size = stat(tmp.file(n).c_str(), &st) == 0 ? (long long)st.st_size : -1;
        names += " " + n + " (" + std::to_string(size) + " bytes)";
    }
    std::printf("%s: the child held %lld bytes in %zu named spool file(s); %zu left after it was killed%s\n",
                row.name, heldBytes, whileAlive.size(), left.size(), names.c_str());
    EXPECT_TRUE(left.empty()) << "left in the temporary folder:" << names;
    EXPECT_TRUE(whileAlive.empty()) << "the spool file kept its name while the stream held it open";
}

INSTANTIATE_TEST_SUITE_P(Table, JobStreamKilled,
                         ::testing::Values(KillRow{"legacy_SIGKILL", true, SIGKILL, false},
                                           KillRow{"stream_SIGKILL", false, SIGKILL, false},
                                           KillRow{"legacy_SIGTERM_reraised", true, SIGTERM, true},
                                           KillRow{"stream_SIGTERM_reraised", false, SIGTERM, true},
                                           KillRow{"legacy_SIGHUP_reraised", true, SIGHUP, true},
                                           KillRow{"stream_SIGINT_reraised", false, SIGINT, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
