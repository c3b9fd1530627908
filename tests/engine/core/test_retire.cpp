// Graph objects that an audio thread drops last are destroyed elsewhere.
#include "core/retire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace
{
// Writes the id of the thread that ran its destructor through destroyedOn, so a test can tell
// which thread a retired object died on.
struct Probe
{
    std::thread::id* destroyedOn;
    explicit Probe(std::thread::id* where) : destroyedOn(where) {}
    ~Probe() { *destroyedOn = std::this_thread::get_id(); }
};

TEST(Retire, AudioThreadHandsItsLastReferenceBack)
{
    // A default id means "not destroyed yet", and the checks after the audio thread joins rely on
    // it staying that way.
    std::thread::id where{};
    auto probe = tervik::makeRetirable(std::make_unique<Probe>(&where));
    std::thread audio(
        [held = std::move(probe)]() mutable
        {
            const tervik::AudioThreadScope scope;
            EXPECT_TRUE(tervik::onAudioThread());
            // releaseRetired returns how many objects it destroyed, and on an audio thread it
            // destroys none.
            EXPECT_EQ(tervik::releaseRetired(), 0) << "an audio thread never destroys";
            held.reset();
        });
    audio.join();
    EXPECT_EQ(where, std::thread::id{}) << "destroyed on the audio thread";
    EXPECT_FALSE(tervik::onAudioThread());
    // The main thread finds the one object the audio thread handed back and destroys it, and the
    // second call finds the list empty.
    EXPECT_EQ(tervik::releaseRetired(), 1);
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_EQ(tervik::releaseRetired(), 0);

    // Anywhere else the last reference destroys at once.
    auto here = tervik::makeRetirable(std::make_unique<Probe>(&where));
    where = {};
    here.reset();
    EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(Retire, FullListDestroysInPlaceAndCountsIt)
{
    // Three more probes than the retired list can hold, so the last three drops overflow it.
    std::vector<std::thread::id> where(tervik::kRetiredCapacity + 3);
    std::vector<std::shared_ptr<Probe>> probes;
    for (auto& w : where)
        probes.push_back(tervik::makeRetirable(std::make_unique<Probe>(&w)));
    // retiredOverflows is a running total for the whole process, so the check compares a
    // difference with this earlier reading.
    const long before = tervik::retiredOverflows();
    std::thread::id audioId;
    std::thread audio(
        [&]
        {
            const tervik::AudioThreadScope scope;
            audioId = std::this_thread::get_id();
            // Clearing the vector drops every last reference on the audio thread.
            probes.clear();
        });
    audio.join();
    // Exactly the three drops that found the list full were destroyed on the audio thread itself.
    EXPECT_EQ(tervik::retiredOverflows() - before, 3);
    int inPlace = 0;
    for (const auto& w : where)
        inPlace += w == audioId;
    EXPECT_EQ(inPlace, 3);
    // The list held kRetiredCapacity objects, and they are all destroyed here on the main thread.
    // Afterwards every probe holds a thread id.
    EXPECT_EQ(tervik::releaseRetired(), tervik::kRetiredCapacity);
    for (const auto& w : where)
        EXPECT_NE(w, std::thread::id{});
}
} // namespace
