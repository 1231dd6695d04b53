#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "composition/SingleInstanceGuard.hpp"
#include "support/Uuid.hpp"

namespace zintaro {
namespace {

namespace fs = std::filesystem;

struct ScratchFolder {
    fs::path root = fs::temp_directory_path() / ("lock-test-" + Uuid::random().uppercaseString());
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

TEST(SingleInstanceGuard, LockFileNames) {
    struct Case {
        std::string identifier;
        std::string expected;
    };
    const Case cases[] = {
        {"com.pelvorn.zintaro-collector", "com.pelvorn.zintaro-collector.lock"},
        {"a b/c", "a_b_c.lock"},
        {"店铺x", "__x.lock"},
        {"e\xC3\xA9z", "e_z.lock"},
        {"", ".lock"},
        {"A_z.9-", "A_z.9-.lock"},
    };
    for (const Case& c : cases) EXPECT_EQ(SingleInstanceGuard::lockFileName(c.identifier), c.expected) << c.identifier;
}

TEST(SingleInstanceGuard, DefaultFolderIsUnderTheUserDataFolder) {
    ScratchFolder scratch;
    const char* previous = std::getenv("XDG_DATA_HOME");
    const std::string saved = previous ? previous : "";
    ::setenv("XDG_DATA_HOME", scratch.root.c_str(), 1);
    EXPECT_EQ(SingleInstanceGuard().lockDirectory, scratch.root / "PelvornTindle");
    if (previous) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}

TEST(SingleInstanceGuard, CreatesFolderAndOwnerOnlyFileAndRefusesASecondLeaseInTheSameProcess) {
    ScratchFolder scratch;
    const SingleInstanceGuard guard(scratch.root / "nested" / "PelvornTindle");
    auto lease = guard.acquire("com.pelvorn.zintaro-collector");
    ASSERT_NE(lease, nullptr);
    const fs::path file = guard.lockDirectory / "com.pelvorn.zintaro-collector.lock";
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0);

    EXPECT_EQ(guard.acquire("com.pelvorn.zintaro-collector"), nullptr);
    EXPECT_NE(guard.acquire("another.identifier"), nullptr);
    lease.reset();
    EXPECT_NE(guard.acquire("com.pelvorn.zintaro-collector"), nullptr);
    EXPECT_TRUE(fs::exists(file));  // never deleted
}

TEST(SingleInstanceGuard, ReusesAnExistingFileLeftBehind) {
    ScratchFolder scratch;
    fs::create_directories(scratch.root);
    std::ofstream(scratch.root / "x.lock") << "stale";
    const SingleInstanceGuard guard(scratch.root);
    EXPECT_NE(guard.acquire("x"), nullptr);
    std::ifstream in(scratch.root / "x.lock");
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "stale");  // never written or truncated
}

TEST(SingleInstanceGuard, FolderThatCannotBeCreatedThrows) {
    ScratchFolder scratch;
    fs::create_directories(scratch.root);
    std::ofstream(scratch.root / "blocker") << "a file";
    const SingleInstanceGuard guard(scratch.root / "blocker");
    try {
        guard.acquire("x");
        FAIL() << "no error";
    } catch (const SingleInstanceGuardError& error) {
        EXPECT_EQ(error.kind(), SingleInstanceGuardError::Case::lockDirectoryUnavailable);
    }
}

TEST(SingleInstanceGuard, FileThatCannotBeOpenedThrows) {
    ScratchFolder scratch;
    fs::create_directories(scratch.root / "x.lock");  // a folder where the file should be
    const SingleInstanceGuard guard(scratch.root);
    try {
        guard.acquire("x");
        FAIL() << "no error";
    } catch (const SingleInstanceGuardError& error) {
        EXPECT_EQ(error.kind(), SingleInstanceGuardError::Case::lockFileUnavailable);
    }
}

// Exit status of a child that tries to take the lock: 0 taken, 1 refused, 2 error.
int acquireInChild(const SingleInstanceGuard& guard) {
    const pid_t child = ::fork();
    if (child == 0) {
        int status = 2;
        try {
            status = guard.acquire("com.pelvorn.zintaro-collector") ? 0 : 1;
        } catch (...) {
        }
        ::_exit(status);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstanceGuard, SecondProcessIsRefusedWhileTheFirstHoldsTheLockAndSucceedsAfterItExits) {
    ScratchFolder scratch;
    const SingleInstanceGuard guard(scratch.root);

    // The first instance: takes the lock, reports, and holds it until told to exit.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        auto lease = guard.acquire("com.pelvorn.zintaro-collector");
        const char answer = lease ? 'y' : 'n';
        (void)!::write(ready[1], &answer, 1);
        char ignored;
        (void)!::read(release[0], &ignored, 1);
        ::_exit(0);  // the lease is not destroyed: the kernel releases the lock at exit
    }
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');

    EXPECT_EQ(acquireInChild(guard), 1);
    EXPECT_EQ(guard.acquire("com.pelvorn.zintaro-collector"), nullptr);

    const char go = 'x';
    ASSERT_EQ(::write(release[1], &go, 1), 1);
    int status = 0;
    ::waitpid(holder, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);

    EXPECT_EQ(acquireInChild(guard), 0);
    EXPECT_NE(guard.acquire("com.pelvorn.zintaro-collector"), nullptr);
}

}  // namespace
}  // namespace zintaro
