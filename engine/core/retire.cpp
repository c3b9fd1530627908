#include "core/retire.h"

#include <array>
#include <atomic>

namespace tervik
{
namespace
{
thread_local int audioDepth = 0;
thread_local long parked = 0;

// One parked object. state: 0 free, 1 being written by a producer, 2 ready,
// 3 being destroyed by a consumer. Producers and consumers claim a slot by a
// compare-and-swap, so any number of each may run at once.
struct Slot
{
    std::atomic<int> state{0};
    void* object = nullptr;
    detail::Destroy destroy = nullptr;
};

std::array<Slot, kRetiredCapacity> slots;
std::atomic<long> overflows{0};
} // namespace

AudioThreadScope::AudioThreadScope() noexcept
{
    ++audioDepth;
}

AudioThreadScope::~AudioThreadScope()
{
    --audioDepth;
}

bool onAudioThread() noexcept
{
    return audioDepth > 0;
}

void detail::retire(void* object, Destroy destroy) noexcept
{
    if (object == nullptr) return;
    if (audioDepth > 0)
        for (Slot& s : slots)
        {
            int expected = 0;
            if (s.state.compare_exchange_strong(expected, 1, std::memory_order_acquire))
            {
                s.object = object;
                s.destroy = destroy;
                s.state.store(2, std::memory_order_release);
                ++parked;
                return;
            }
        }
    if (audioDepth > 0) overflows.fetch_add(1, std::memory_order_relaxed);
    destroy(object);
}

int releaseRetired() noexcept
{
    if (audioDepth > 0) return 0;
    int released = 0;
    for (Slot& s : slots)
    {
        int expected = 2;
        if (!s.state.compare_exchange_strong(expected, 3, std::memory_order_acquire)) continue;
        void* object = s.object;
        const detail::Destroy destroy = s.destroy;
        s.state.store(0, std::memory_order_release);
        destroy(object);
        ++released;
    }
    return released;
}

long parkedByThisThread() noexcept
{
    return parked;
}

long retiredOverflows() noexcept
{
    return overflows.load(std::memory_order_relaxed);
}
} // namespace tervik
