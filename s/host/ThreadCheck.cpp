#include "host/ThreadCheck.h"

#include <cstdlib>

#include "host/MessageReporter.h"

namespace QorSocketApi {

void threadCheckFailed(const char* owner, const char* function, const char* file, int line) {
    ULVO_MESSAGE().error("%s (%s:%d) runs on the wrong thread: it belongs to the %s.\n", function, file, line, owner);
    std::abort();
}

}  // namespace QorSocketApi
