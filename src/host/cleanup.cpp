// The cleanup stack: the caller keeps the entries, this runs them newest first, as they were pushed in reverse
// order of need. The caller's status is left alone so a cleanup never hides the failure that led to it.
#include "xsys.h"

extern "C" XSYS_API int32_t xsys_cleanupExecute_(xsys_cleanupEntry* stack, int32_t count, int32_t* status,
                                                 int32_t mode) noexcept
{
    (void)status;
    if (mode != -1 || count < 0 || (stack == nullptr && count > 0))
        return XSYS_E_INVALID;
    for (int32_t i = count - 1; i >= 0; --i)
        if (stack[i].cleanup != nullptr)
            stack[i].cleanup(stack[i].object);
    return 0;
}
