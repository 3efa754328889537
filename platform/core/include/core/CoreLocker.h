#pragma once

namespace CoreUnit {

class CoreBase;

// Scoped write lock of the booted tree. The constructor only records where it
// was taken (for diagnostics); Write() takes the lock and returns the root,
// null when no tree runs. The destructor releases it. The lock is recursive
// within one thread.
class CoreLocker
{
public:
    CoreLocker(int line, const char* file, const char* function);
    ~CoreLocker();

    CoreLocker(const CoreLocker&) = delete;
    CoreLocker& operator=(const CoreLocker&) = delete;

    CoreBase* Write();

    // True when the calling thread holds the write lock.
    static bool isHeldByCurrentThread();

private:
    int mLine;
    const char* mFile;
    const char* mFunction;
    bool mLocked = false;
};

} // namespace CoreUnit
