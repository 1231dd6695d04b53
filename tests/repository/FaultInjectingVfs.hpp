#pragma once
// A file-system layer for SQLite that sits in front of the real one while a test runs: it
// can fail (as an I/O error or as a full disk), or end the process at, the n-th write, and can
// open the database read-only the way the operating system does for a write-protected file.

#include <functional>

namespace zintaro::testing {

class FaultInjectingVfs {
public:
    enum class Mode { failWrite, diskFull, exitProcess };

    // Becomes SQLite's default file system until destroyed.
    FaultInjectingVfs();
    ~FaultInjectingVfs();
    FaultInjectingVfs(const FaultInjectingVfs&) = delete;
    FaultInjectingVfs& operator=(const FaultInjectingVfs&) = delete;

    // The `writesBeforeFault` + 1-th write from now fails (or ends the process with
    // kExitStatus); a negative value disarms.
    void arm(int writesBeforeFault, Mode mode);
    void disarm() { arm(-1, Mode::failWrite); }
    bool fired() const;
    void setOpensReadOnly(bool readOnly);

    static constexpr int kExitStatus = 77;
};

// For each write n = 0, 1, ...: `prepare(n)` in this process, then `work(vfs, n)` in a child
// process, which arms `vfs` to end the process at its (n + 1)-th write, then `inspect(n, ended)`
// here once the child is gone. Stops after the first child that finished without reaching the
// fault; a child that fails without it fails the test. Answers how many children ended at a fault.
int endProcessAtEachWrite(const std::function<void(int writes)>& prepare,
                          const std::function<void(FaultInjectingVfs&, int writes)>& work,
                          const std::function<void(int writes, bool ended)>& inspect);

}  // namespace zintaro::testing
