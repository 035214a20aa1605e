// The system's interface list behind a replaceable table.
#include "platform/interfaces.h"

#include <atomic>

namespace {
const ZebInterfaceTable kSystemInterfaces = {::getifaddrs, ::freeifaddrs};
std::atomic<const ZebInterfaceTable *> gInterfaces{&kSystemInterfaces};
}  // namespace

void zebSetInterfaceTable(const ZebInterfaceTable *table) {
    // Only the pointer is kept, so the caller's table must outlive its use here.
    gInterfaces.store(table != nullptr ? table : &kSystemInterfaces, std::memory_order_release);
}

int zebGetInterfaces(struct ifaddrs **list) {
    return gInterfaces.load(std::memory_order_acquire)->getInterfaces(list);
}

void zebFreeInterfaces(struct ifaddrs *list) {
    // Frees through the table installed now, so do not swap tables while a list is still held.
    if (list != nullptr) gInterfaces.load(std::memory_order_acquire)->freeInterfaces(list);
}
