#include "FaultInjectingVfs.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace zintaro::testing {

namespace {

struct ShimFile {
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_vfs* realVfs = nullptr;
sqlite3_vfs shimVfs;
sqlite3_io_methods shimMethods;
std::atomic<int> remainingWrites{-1};
std::atomic<bool> exitOnFault{false};
std::atomic<int> faultCode{SQLITE_IOERR_WRITE};
std::atomic<bool> faultFired{false};
std::atomic<bool> opensReadOnly{false};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

int shimClose(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int shimRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); }
int shimWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    int left = remainingWrites.load();
    if (left >= 0) {
        if (left == 0) {
            faultFired = true;
            remainingWrites = -1;
            if (exitOnFault) _exit(FaultInjectingVfs::kExitStatus);
            return faultCode.load();
        }
        remainingWrites = left - 1;
    }
    return real(f)->pMethods->xWrite(real(f), b, n, o);
}
int shimTruncate(sqlite3_file* f, sqlite3_int64 s) { return real(f)->pMethods->xTruncate(real(f), s); }
int shimSync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int shimFileSize(sqlite3_file* f, sqlite3_int64* s) { return real(f)->pMethods->xFileSize(real(f), s); }
int shimLock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
int shimUnlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
int shimCheckReservedLock(sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); }
int shimFileControl(sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); }
int shimSectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int shimDeviceCharacteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int shimShmMap(sqlite3_file* f, int i, int s, int e, void volatile** p) {
    return real(f)->pMethods->xShmMap(real(f), i, s, e, p);
}
int shimShmLock(sqlite3_file* f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); }
void shimShmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int shimShmUnmap(sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); }
int shimFetch(sqlite3_file* f, sqlite3_int64 o, int a, void** p) { return real(f)->pMethods->xFetch(real(f), o, a, p); }
int shimUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); }

int shimOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* shim = reinterpret_cast<ShimFile*>(file);
    shim->base.pMethods = nullptr;
    shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
    if (opensReadOnly && (flags & SQLITE_OPEN_MAIN_DB))
        flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    int rc = realVfs->xOpen(realVfs, name, shim->real, flags, outFlags);
    if (shim->real->pMethods) shim->base.pMethods = &shimMethods;
    return rc;
}
int shimDelete(sqlite3_vfs*, const char* n, int s) { return realVfs->xDelete(realVfs, n, s); }
int shimAccess(sqlite3_vfs*, const char* n, int f, int* r) { return realVfs->xAccess(realVfs, n, f, r); }
int shimFullPathname(sqlite3_vfs*, const char* n, int s, char* o) { return realVfs->xFullPathname(realVfs, n, s, o); }
void* shimDlOpen(sqlite3_vfs*, const char* n) { return realVfs->xDlOpen(realVfs, n); }
void shimDlError(sqlite3_vfs*, int n, char* m) { realVfs->xDlError(realVfs, n, m); }
void (*shimDlSym(sqlite3_vfs*, void* h, const char* s))(void) { return realVfs->xDlSym(realVfs, h, s); }
void shimDlClose(sqlite3_vfs*, void* h) { realVfs->xDlClose(realVfs, h); }
int shimRandomness(sqlite3_vfs*, int n, char* o) { return realVfs->xRandomness(realVfs, n, o); }
int shimSleep(sqlite3_vfs*, int us) { return realVfs->xSleep(realVfs, us); }
int shimCurrentTime(sqlite3_vfs*, double* t) { return realVfs->xCurrentTime(realVfs, t); }
int shimGetLastError(sqlite3_vfs*, int n, char* m) { return realVfs->xGetLastError(realVfs, n, m); }
int shimCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) { return realVfs->xCurrentTimeInt64(realVfs, t); }

}  // namespace

FaultInjectingVfs::FaultInjectingVfs() {
    if (realVfs) throw std::logic_error("one fault-injecting layer at a time");
    realVfs = sqlite3_vfs_find(nullptr);
    std::memset(&shimMethods, 0, sizeof shimMethods);
    shimMethods.iVersion = 3;
    shimMethods.xClose = shimClose;
    shimMethods.xRead = shimRead;
    shimMethods.xWrite = shimWrite;
    shimMethods.xTruncate = shimTruncate;
    shimMethods.xSync = shimSync;
    shimMethods.xFileSize = shimFileSize;
    shimMethods.xLock = shimLock;
    shimMethods.xUnlock = shimUnlock;
    shimMethods.xCheckReservedLock = shimCheckReservedLock;
    shimMethods.xFileControl = shimFileControl;
    shimMethods.xSectorSize = shimSectorSize;
    shimMethods.xDeviceCharacteristics = shimDeviceCharacteristics;
    shimMethods.xShmMap = shimShmMap;
    shimMethods.xShmLock = shimShmLock;
    shimMethods.xShmBarrier = shimShmBarrier;
    shimMethods.xShmUnmap = shimShmUnmap;
    shimMethods.xFetch = shimFetch;
    shimMethods.xUnfetch = shimUnfetch;

    std::memset(&shimVfs, 0, sizeof shimVfs);
    shimVfs.iVersion = 2;
    shimVfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + realVfs->szOsFile;
    shimVfs.mxPathname = realVfs->mxPathname;
    shimVfs.zName = "zintaro-fault-injecting";
    shimVfs.xOpen = shimOpen;
    shimVfs.xDelete = shimDelete;
    shimVfs.xAccess = shimAccess;
    shimVfs.xFullPathname = shimFullPathname;
    shimVfs.xDlOpen = shimDlOpen;
    shimVfs.xDlError = shimDlError;
    shimVfs.xDlSym = shimDlSym;
    shimVfs.xDlClose = shimDlClose;
    shimVfs.xRandomness = shimRandomness;
    shimVfs.xSleep = shimSleep;
    shimVfs.xCurrentTime = shimCurrentTime;
    shimVfs.xGetLastError = shimGetLastError;
    shimVfs.xCurrentTimeInt64 = shimCurrentTimeInt64;
    disarm();
    opensReadOnly = false;
    sqlite3_vfs_register(&shimVfs, 1);
}

FaultInjectingVfs::~FaultInjectingVfs() {
    sqlite3_vfs_unregister(&shimVfs);
    sqlite3_vfs_register(realVfs, 1);
    realVfs = nullptr;
    disarm();
    opensReadOnly = false;
}

void FaultInjectingVfs::arm(int writesBeforeFault, Mode mode) {
    faultFired = false;
    exitOnFault = mode == Mode::exitProcess;
    faultCode = mode == Mode::diskFull ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    remainingWrites = writesBeforeFault;
}

bool FaultInjectingVfs::fired() const { return faultFired; }
void FaultInjectingVfs::setOpensReadOnly(bool readOnly) { opensReadOnly = readOnly; }

int endProcessAtEachWrite(const std::function<void(int writes)>& prepare,
                          const std::function<void(FaultInjectingVfs&, int writes)>& work,
                          const std::function<void(int writes, bool ended)>& inspect) {
    int crashes = 0;
    for (int writes = 0; writes < 500; ++writes) {
        prepare(writes);
        const pid_t child = fork();
        if (child < 0) {
            ADD_FAILURE() << "fork failed";
            return crashes;
        }
        if (child == 0) {
            int status = 0;
            try {
                FaultInjectingVfs vfs;
                work(vfs, writes);
            } catch (...) {
                status = 1;
            }
            _exit(status);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
            ADD_FAILURE() << "the child at write " << writes << " did not exit";
            return crashes;
        }
        const int code = WEXITSTATUS(status);
        if (code == 1) {
            ADD_FAILURE() << "failed without a fault at write " << writes;
            return crashes;
        }
        inspect(writes, code != 0);
        if (code == 0) return crashes;
        ++crashes;
    }
    ADD_FAILURE() << "still ending at a fault after 500 writes";
    return crashes;
}

}  // namespace zintaro::testing
