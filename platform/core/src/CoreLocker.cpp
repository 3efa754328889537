/*
 * Takes the runtime's write lock lazily: the first Write() locks, later calls just return the
 * root, and the destructor unlocks once if anything was locked.
 */
#include "core/CoreLocker.h"

#include "Runtime.h"

namespace CoreUnit {

CoreLocker::CoreLocker(int line, const char* file, const char* function)
    : mLine(line), mFile(file), mFunction(function)
{
}

CoreLocker::~CoreLocker()
{
    if (mLocked)
        Runtime::instance().unlock();
}

CoreBase* CoreLocker::Write()
{
    if (!mLocked)
    {
        Runtime::instance().lock();
        mLocked = true;
    }
    return Runtime::instance().root();
}

bool CoreLocker::isHeldByCurrentThread()
{
    return Runtime::instance().heldByCurrentThread();
}

} // namespace CoreUnit
