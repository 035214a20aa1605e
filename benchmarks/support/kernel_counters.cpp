/*
 * Counts brk, mmap and munmap system calls through tracepoints and page faults through a software
 * event, one perf descriptor for each. The constructor opens them stopped, start zeroes and
 * enables them, and stop freezes them so that the values can be read. A counter that could not be
 * opened keeps -1 as its descriptor, which the other methods pass over or report as -1.
 */
#include "support/kernel_counters.h"

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

namespace {

int openCounter(uint32_t type, uint64_t config) {
    perf_event_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.size = sizeof attr;
    attr.type = type;
    attr.config = config;
    // The counter stays still until start enables it.
    attr.disabled = 1;
    attr.exclude_hv = 1;
    // Process 0 with processor -1 follows the calling thread on whichever processor it runs, so
    // create the object on the thread to be measured.
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
}

// A tracepoint's number differs between kernels, so it is read from the tracing file system, at
// either of its two usual mount points.
int openTracepoint(const char *name) {
    for (const char *root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
        std::ifstream in(std::string(root) + "/events/syscalls/" + name + "/id");
        uint64_t id = 0;
        if (in >> id) return openCounter(PERF_TYPE_TRACEPOINT, id);
    }
    return -1;
}

}  // namespace

KernelCounters::KernelCounters()
    : brk_(openTracepoint("sys_enter_brk")),
      mmap_(openTracepoint("sys_enter_mmap")),
      munmap_(openTracepoint("sys_enter_munmap")),
      faults_(openCounter(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_PAGE_FAULTS)) {}

KernelCounters::~KernelCounters() {
    for (int fd : {brk_, mmap_, munmap_, faults_})
        if (fd >= 0) close(fd);
}

void KernelCounters::start() {
    for (int fd : {brk_, mmap_, munmap_, faults_}) {
        if (fd < 0) continue;
        ioctl(fd, PERF_EVENT_IOC_RESET, 0);
        ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
    }
}

void KernelCounters::stop() {
    for (int fd : {brk_, mmap_, munmap_, faults_})
        if (fd >= 0) ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
}

long long KernelCounters::value(int fd) {
    long long v = 0;
    // With no read format set, the kernel returns one 8 byte count.
    if (fd < 0 || read(fd, &v, sizeof v) != sizeof v) return -1;
    return v;
}

}  // namespace bench
