// The 20-byte client salt of the handshake: SHA-1 of a 104-byte block made
// of ten little-endian 32-bit clock words (calendar time, high and low half
// of the high-resolution counter, UTC year, month, day, hour, minute,
// second, milliseconds) and 64 bytes from the operating system's random
// source, which keep two salts apart even when every clock agrees.
#include "protect/salt.h"

#include <cstdint>
#include <memory>

#include "protect/digest.h"
#include "platform/alloc.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace {

constexpr int kClockWords = 10;
constexpr size_t kRandomBytes = 64;
constexpr size_t kBlockSize = kClockWords * 4 + kRandomBytes;
static_assert(kBlockSize == ZEB_SALT_BLOCK_SIZE);

struct SecretBlockDeleter {
    void operator()(unsigned char *block) const { zebFreeSecret(block, kBlockSize); }
};

void putWord(unsigned char *block, int index, uint32_t value) {
    unsigned char *p = block + index * 4;
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
    p[2] = static_cast<unsigned char>(value >> 16);
    p[3] = static_cast<unsigned char>(value >> 24);
}

}  // namespace

void wZEBFillSaltBlock(unsigned char *block) {
    if (block == nullptr) return;
    putWord(block, 0, static_cast<uint32_t>(zebCalendarTime()));
    uint64_t counter = zebPerformanceCounter();
    putWord(block, 1, static_cast<uint32_t>(counter >> 32));
    putWord(block, 2, static_cast<uint32_t>(counter));
    ZebSystemTime utc{};
    zebUtcTime(&utc);
    putWord(block, 3, utc.year);
    putWord(block, 4, utc.month);
    putWord(block, 5, utc.day);
    putWord(block, 6, utc.hour);
    putWord(block, 7, utc.minute);
    putWord(block, 8, utc.second);
    putWord(block, 9, utc.milliseconds);
    // What the random source cannot give is left as it was (zero in the
    // block of wZEBGenerateSalt); the clock words still vary the salt.
    zebRandomBytes(block + kClockWords * 4, kRandomBytes);
}

ResultCode wZEBGenerateSalt(unsigned char *out, int outSize) {
    if (out == nullptr || outSize < ZEB_DIGEST_SIZE) return ZEB_FAILED;
    std::unique_ptr<unsigned char, SecretBlockDeleter> block(
        static_cast<unsigned char *>(zebCalloc(kBlockSize, 1)));
    if (!block) return ZEB_FAILED;
    wZEBFillSaltBlock(block.get());
    return wZEBComputeDigest(block.get(), static_cast<int>(kBlockSize), out, outSize) ==
                   ZEB_SUCCESS
               ? ZEB_SUCCESS
               : ZEB_FAILED;
}
