// Checks that a function meant for one thread runs on it. In debug and
// sanitizer builds (QORSOCKETAPI_CHECK_THREADS), a function marked "network
// thread only" or "interpreter's thread only" says so with
// QORSOCKETAPI_CHECK_THREAD(condition, owner): when condition is false, the
// fault is reported through the message reporter, naming the owner and the
// function, and the process aborts there, where a debugger or the
// sanitizer's report shows the caller. Release builds compile the checks
// out, so they cost nothing there.
#pragma once

namespace QorSocketApi {

// Reports the fault and aborts.
[[noreturn]] void threadCheckFailed(const char* owner, const char* function, const char* file, int line);

// True when the checks are compiled in.
constexpr bool kThreadChecks =
#if defined(QORSOCKETAPI_CHECK_THREADS)
    true;
#else
    false;
#endif

}  // namespace QorSocketApi

#if defined(QORSOCKETAPI_CHECK_THREADS)
#define QORSOCKETAPI_CHECK_THREAD(condition, owner)                                              \
    do {                                                                                         \
        if (!(condition)) ::QorSocketApi::threadCheckFailed(owner, __func__, __FILE__, __LINE__); \
    } while (0)
#else
#define QORSOCKETAPI_CHECK_THREAD(condition, owner) \
    do {                                            \
    } while (0)
#endif
