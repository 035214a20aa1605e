// Kernel counters of the calling thread (perf events): system calls that
// move the break or map memory, and page faults. A counter the kernel does
// not allow reads as -1.
#pragma once

namespace bench {

class KernelCounters {
public:
    KernelCounters();
    ~KernelCounters();
    KernelCounters(const KernelCounters &) = delete;
    KernelCounters &operator=(const KernelCounters &) = delete;

    void start();  // resets and enables
    void stop();
    long long brk() const { return value(brk_); }
    long long mmap() const { return value(mmap_); }
    long long munmap() const { return value(munmap_); }
    long long faults() const { return value(faults_); }

private:
    static long long value(int fd);
    int brk_, mmap_, munmap_, faults_;
};

}  // namespace bench
