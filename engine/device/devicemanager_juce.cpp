#include "device/devicemanager_juce.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace tervik
{
namespace
{
std::atomic<AudioDeviceTypeFactory> simulatedFactory{nullptr};

void quiet(const char*) {}

// libjack (jackd2) gives a thread it starts about a second to run (a thousand
// sleeps of 1 ms); a thread that has not run by then is taken for one that
// never will, and the object it is about to use is deleted. Every scan without
// a JACK server opens a client that starts such a thread (its message buffer),
// so on a loaded machine the late thread called into freed memory and the
// program died at start. libjack creates its threads through this function,
// which returns only once the new thread runs.
struct ThreadStart
{
    void* (*function)(void*);
    void* arg;
    std::mutex mutex;
    std::condition_variable running;
    bool started = false;
};

void* startedThread(void* p)
{
    auto* start = static_cast<ThreadStart*>(p);
    void* (*const function)(void*) = start->function;
    void* const arg = start->arg;
    {
        // Notified under the lock: the creator's `start` is gone once it is released.
        const std::lock_guard lock(start->mutex);
        start->started = true;
        start->running.notify_one();
    }
    return function(arg);
}

int createRunningThread(pthread_t* thread, const pthread_attr_t* attributes, void* (*function)(void*), void* arg)
{
    ThreadStart start{function, arg, {}, {}, false};
    if (const int error = ::pthread_create(thread, attributes, startedThread, &start)) return error;
    std::unique_lock lock(start.mutex);
    start.running.wait(lock, [&] { return start.started; });
    return 0;
}

// JUCE loads libjack when it scans for JACK devices; without a running JACK
// server every scan makes libjack print five lines of connection errors. JUCE
// itself sends libjack's errors nowhere once it has a client; the same from
// the start. The library stays loaded (JUCE keeps it too). A process that
// loaded libjack before (a plug-in host with a JACK backend) keeps its own
// error and info functions and thread creator: they are the process's, not
// ours to replace.
void setUpJack()
{
    static std::once_flag once;
    std::call_once(once,
                   []
                   {
                       if (void* loaded = ::dlopen("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD))
                       {
                           ::dlclose(loaded);
                           return;
                       }
                       void* jack = ::dlopen("libjack.so.0", RTLD_LAZY);
                       if (jack == nullptr) jack = ::dlopen("libjack.so", RTLD_LAZY);
                       if (jack == nullptr) return;
                       using SetFunction = void (*)(void (*)(const char*));
                       for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
                           if (auto set = reinterpret_cast<SetFunction>(::dlsym(jack, name))) set(quiet);
                       using Creator = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
                       if (auto set = reinterpret_cast<void (*)(Creator)>(::dlsym(jack, "jack_set_thread_creator")))
                           set(createRunningThread);
                   });
}
} // namespace

void setSimulatedAudioDeviceTypeFactory(AudioDeviceTypeFactory factory)
{
    simulatedFactory.store(factory);
}

void createExtraAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    const char* simulator = std::getenv("TERVIK_SIMULATOR");
    if (simulator == nullptr || *simulator == '\0') return;
    if (const AudioDeviceTypeFactory factory = simulatedFactory.load())
        if (auto type = factory()) types.add(type.release());
}

void AudioDeviceManager::createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    setUpJack();
    juce::AudioDeviceManager::createAudioDeviceTypes(types);
    createExtraAudioDeviceTypes(types);
}
} // namespace tervik
