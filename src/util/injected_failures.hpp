// Failures a test arms at one point of the engine: the next passes there fail as if no memory were left, so
// that a test can show what a failed allocation at that point comes to.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

namespace quarvel {

class InjectedFailures {
public:
    // The next `count` passes fail (0: none).
    void arm(uint32_t count) noexcept { left_.store(count, std::memory_order_relaxed); }
    // Throws std::bad_alloc when a failure is armed, taking it.
    void pass() {
        uint32_t left = left_.load(std::memory_order_relaxed);
        while (left > 0 && !left_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
        }
        if (left > 0) throw std::bad_alloc();
    }

private:
    std::atomic<uint32_t> left_{0};
};

}  // namespace quarvel
