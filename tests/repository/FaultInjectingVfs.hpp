#pragma once
// A file-system layer for SQLite that sits in front of the real one while a test runs: it
// can fail (as an I/O error or as a full disk), or end the process at, the n-th write, and can
// open the database read-only the way the operating system does for a write-protected file.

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

}  // namespace zintaro::testing
