// Failures a test arms at one point of the engine: the next passes there fail as if no memory were left, so
// that a test can show what a failed allocation at that point comes to.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

namespace quarvel {

class InjectedFailures {
public:
    // The `count` passes after the next `skip` fail (count 0: none).
    void arm(uint32_t count, uint32_t skip = 0) noexcept {
        left_.store(pack(skip, count), std::memory_order_relaxed);
    }
    // Throws std::bad_alloc when a failure is armed and its turn has come, taking it.
    void pass() {
        uint64_t left = left_.load(std::memory_order_relaxed);
        if (left == 0) return;
        uint64_t next = 0;
        do {
            const uint32_t skip = static_cast<uint32_t>(left >> 32), count = static_cast<uint32_t>(left);
            if (count == 0) return;
            next = skip > 0 ? pack(skip - 1, count) : pack(0, count - 1);
        } while (!left_.compare_exchange_weak(left, next, std::memory_order_relaxed));
        if ((left >> 32) == 0) throw std::bad_alloc();
    }

private:
    static uint64_t pack(uint32_t skip, uint32_t count) noexcept { return uint64_t{skip} << 32 | count; }
    // The passes still to skip (high half) and the failures still to come (low half).
    std::atomic<uint64_t> left_{0};
};

}  // namespace quarvel
