// Graph objects that audio threads may hold last.
//
// Inputs, outputs and clocks of the live graph are shared between the thread
// that edits the graph and the audio threads that render it. Whichever side drops
// the last reference destroys the object: on an audio thread that would free
// megabytes of rings and plans and, for a live input, stop its microphone, which
// waits for the device's thread. Objects made by makeRetirable are handed back
// instead: their deleter, on a thread inside an AudioThreadScope, parks the object
// in a fixed lock-free list, and the next releaseRetired() on another thread (every
// graph edit calls it; hosts also call it from a timer) destroys it there.
#pragma once

#include <memory>

namespace tervik
{
// Marks the current thread as a real-time thread for its lifetime (audio
// callbacks hold one while they use graph objects). Nests. No allocation.
class AudioThreadScope
{
public:
    AudioThreadScope() noexcept;
    ~AudioThreadScope();
    AudioThreadScope(const AudioThreadScope&) = delete;
    AudioThreadScope& operator=(const AudioThreadScope&) = delete;
};

// True inside an AudioThreadScope on this thread.
bool onAudioThread() noexcept;

namespace detail
{
using Destroy = void (*)(void*) noexcept;
// Destroys object now, or parks it when called on an audio thread. A full list
// (more than kRetiredCapacity objects waiting) destroys it in place.
void retire(void* object, Destroy destroy) noexcept;

template <typename T> struct RetireDeleter
{
    void operator()(T* object) const noexcept
    {
        retire(object, [](void* p) noexcept { delete static_cast<T*>(p); });
    }
};
} // namespace detail

// Objects that can wait in the list at once.
inline constexpr int kRetiredCapacity = 256;

// Shares `object` with the retiring deleter. Set-up thread; allocates the
// control block (which the last release frees, on whichever thread).
template <typename T> std::shared_ptr<T> makeRetirable(std::unique_ptr<T> object)
{
    return std::shared_ptr<T>(object.release(), detail::RetireDeleter<T>{});
}

// Destroys every parked object on the calling thread; returns how many. Any
// thread but an audio thread (there it does nothing and returns 0).
int releaseRetired() noexcept;

// Objects the calling thread has parked so far. An audio callback compares it
// before and after a block to tell the message thread, by a flag its timer
// polls, that something waits to be released. No allocation, no lock.
long parkedByThisThread() noexcept;

// Objects destroyed in place on an audio thread because the list was full,
// since the process started. Any thread.
long retiredOverflows() noexcept;
} // namespace tervik
