// A countdown that tests use to make the n-th call of an operation fail.
#pragma once

#include <atomic>
#include <cstdint>

namespace vlm {

// Thread-safe. Disarmed (never fails) until Arm is called.
class FaultCountdown {
public:
    // The next `successes` calls of Allowed() succeed, the following ones
    // fail; a negative value disarms the countdown.
    void Arm(int64_t successes) { left_.store(successes); }

    bool Allowed() {
        int64_t left = left_.load();
        while (left >= 0) {
            if (left == 0) return false;
            if (left_.compare_exchange_weak(left, left - 1)) return true;
        }
        return true;
    }

private:
    std::atomic<int64_t> left_{-1};
};

}  // namespace vlm
