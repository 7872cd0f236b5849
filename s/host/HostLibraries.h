// The initialisers of the host libraries whose services the module uses.
//
// The module holds one of each while it is loaded, constructed in the order
// below before any of its own module-wide strings and destroyed after them,
// so that a message can be issued at any time between load and unload. Each
// one makes its service ready when constructed; the module calls nothing on
// them.
#pragma once

namespace QorSocketApi {

struct FileServicesInit { FileServicesInit(); };
struct PathListInit { PathListInit(); };
struct InstanceTableInit { InstanceTableInit(); };
struct FactoryInit { FactoryInit(); };
// Makes the message reporter ready, and flushes what it wrote when the module goes.
struct MessageManagerInit {
    MessageManagerInit();
    ~MessageManagerInit();
};

}  // namespace QorSocketApi
