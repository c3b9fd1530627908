/*
 * Checks parseScene, which turns a semicolon-separated list of key=value items into a SimScene.
 * The tests cover the defaults for empty or bare-switch text, every key of a full scene including
 * sources that move, and rejected texts. Each rejected text must throw SceneError with a message
 * that contains that text. Each test calls parseScene directly and shares no state with the
 * others, and the streamed text names the input behind a failed check.
 */
#include "sim/simscene.h"

#include <gtest/gtest.h>

using tervik::sim::parseScene;
using tervik::sim::SceneError;
using tervik::sim::SimMount;
using tervik::sim::SimScene;
using tervik::sim::SimSource;

TEST(SceneGrammar, DefaultsAndBareSwitch)
{
    // All four texts must give the defaults: empty text, a bare "1" or "on", and "on" padded with
    // spaces and empty items between semicolons.
    for (const char* text : {"", "1", "on", " ; on ;"})
    {
        const SimScene s = parseScene(text);
        EXPECT_EQ(s.microphones, std::vector<std::string>{"00A1B2"}) << text;
        EXPECT_EQ(s.channels, 84);
        EXPECT_EQ(s.ppm, 0.0);
        EXPECT_FALSE(s.manual);
        EXPECT_EQ(s.temperature, 20.0);
        EXPECT_EQ(s.mount, SimMount::Vertical);
        EXPECT_EQ(s.product, 2);
        EXPECT_TRUE(s.sources.empty());
        EXPECT_FALSE(s.diffuse);
        EXPECT_FALSE(s.selfNoise);
        // tone is an optional that holds -100 by default; only tone=off leaves it empty, as
        // FullScene shows.
        ASSERT_TRUE(s.tone);
        EXPECT_EQ(*s.tone, -100.0);
        EXPECT_EQ(s.usb, SimScene::Usb::Normal);
    }
}

TEST(SceneGrammar, FullScene)
{
    // One text sets every key at once, with values carrying suffixes that the parser scales, such
    // as 1k to 1000, 20kHz to 20000 and 300us to 300e-6.
    const SimScene s =
        parseScene("mic=00A1B2,1F;device=Line In;channels=64;ppm=-30.5;jitter=0.2ms;pace=manual;seed=7;"
                   "temp=-0.5;mount=side-address;acc=0.1,0.9,-0.2;product=1;"
                   "src=sine:1k@az30,el-10,-20dBFS;src=noise@-40dB;src=sweep:20-20kHz:2s@az-90;"
                   "src=wav:some dir/take.wav@el90,-6;diffuse=-60dBFS;noise=-90dB;tone=off;"
                   "out=mix.wav;outppm=12;outjitter=300us;outblocks=512,480,1;fail=input;usb=flash");
    EXPECT_EQ(s.microphones, (std::vector<std::string>{"00A1B2", "1F"}));
    EXPECT_EQ(s.devices, std::vector<std::string>{"Line In"});
    EXPECT_EQ(s.channels, 64);
    EXPECT_EQ(s.ppm, -30.5);
    // 0.2ms is stored in seconds as 0.2e-3, and EXPECT_DOUBLE_EQ allows for the rounding in that
    // scaling.
    EXPECT_DOUBLE_EQ(s.jitter, 0.2e-3);
    EXPECT_TRUE(s.manual);
    EXPECT_EQ(s.seed, 7u);
    EXPECT_EQ(s.temperature, -0.5);
    EXPECT_EQ(s.mount, SimMount::SideAddress);
    ASSERT_TRUE(s.acc);
    EXPECT_EQ((*s.acc)[1], 0.9);
    EXPECT_EQ(s.product, 1);
    // The four src items become four sources in text order: a sine with azimuth, elevation and
    // level, a noise with only a level, a sweep from 20 Hz to 20 kHz over 2 s, and a wav whose
    // path keeps its space.
    ASSERT_EQ(s.sources.size(), 4u);
    EXPECT_EQ(s.sources[0].kind, SimSource::Kind::Sine);
    EXPECT_EQ(s.sources[0].frequency, 1000.0);
    EXPECT_EQ(s.sources[0].azimuth, 30.0);
    EXPECT_EQ(s.sources[0].elevation, -10.0);
    EXPECT_EQ(s.sources[0].level, -20.0);
    EXPECT_EQ(s.sources[1].kind, SimSource::Kind::Noise);
    EXPECT_EQ(s.sources[1].level, -40.0);
    EXPECT_EQ(s.sources[2].kind, SimSource::Kind::Sweep);
    EXPECT_EQ(s.sources[2].frequency, 20.0);
    EXPECT_EQ(s.sources[2].frequency2, 20000.0);
    EXPECT_EQ(s.sources[2].period, 2.0);
    EXPECT_EQ(s.sources[2].azimuth, -90.0);
    EXPECT_EQ(s.sources[3].kind, SimSource::Kind::Wave);
    EXPECT_EQ(s.sources[3].path, "some dir/take.wav");
    EXPECT_EQ(s.sources[3].elevation, 90.0);
    EXPECT_EQ(s.sources[3].level, -6.0);
    EXPECT_EQ(*s.diffuse, -60.0);
    EXPECT_EQ(*s.selfNoise, -90.0);
    EXPECT_FALSE(s.tone);
    EXPECT_EQ(s.outputFile, "mix.wav");
    EXPECT_EQ(s.outputPpm, 12.0);
    EXPECT_DOUBLE_EQ(s.outputJitter, 300e-6);
    EXPECT_EQ(s.outputBlocks, (std::vector<int>{512, 480, 1}));
    EXPECT_TRUE(s.failInput);
    EXPECT_FALSE(s.failOutput);
    EXPECT_EQ(s.usb, SimScene::Usb::Flash);

    // Keys left out of the full text keep their defaults: dwell stays 1.0, and a source with no
    // '>' has no moves.
    EXPECT_EQ(s.dwell, 1.0);
    EXPECT_TRUE(s.sources[0].moves.empty());

    // A moving source: each place starts from the one before it.
    const SimScene m = parseScene("dwell=2.5s;src=sine:500@az10,-30dB>az90>el45,-20");
    EXPECT_EQ(m.dwell, 2.5);
    ASSERT_EQ(m.sources.size(), 1u);
    EXPECT_EQ(m.sources[0].azimuth, 10.0);
    EXPECT_EQ(m.sources[0].level, -30.0);
    ASSERT_EQ(m.sources[0].moves.size(), 2u);
    EXPECT_EQ(m.sources[0].moves[0].azimuth, 90.0);
    EXPECT_EQ(m.sources[0].moves[0].elevation, 0.0);
    EXPECT_EQ(m.sources[0].moves[0].level, -30.0);
    EXPECT_EQ(m.sources[0].moves[1].azimuth, 90.0);
    EXPECT_EQ(m.sources[0].moves[1].elevation, 45.0);
    EXPECT_EQ(m.sources[0].moves[1].level, -20.0);

    // mic=none gives no microphones at all rather than the default one, while a bare "mic" is
    // rejected below.
    EXPECT_TRUE(parseScene("mic=none").microphones.empty());
    EXPECT_FALSE(s.frameCode);
    EXPECT_TRUE(s.countFile.empty());
    // The count path keeps its space just as the wav path does, and code accepts only on or off.
    const SimScene coded = parseScene("code=on;count=/tmp/some count");
    EXPECT_TRUE(coded.frameCode);
    EXPECT_EQ(coded.countFile, "/tmp/some count");
    EXPECT_FALSE(parseScene("code=off").frameCode);
    // fail=open sets both failure flags, where fail=input above sets only failInput; a jitter with
    // no unit is scaled as milliseconds.
    const SimScene f = parseScene("fail=open;jitter=1");
    EXPECT_TRUE(f.failInput && f.failOutput);
    EXPECT_DOUBLE_EQ(f.jitter, 1e-3); // a bare jitter is in milliseconds
}

// Each text holds a single item, so a message that contains the whole text names the item that was
// refused.
TEST(SceneGrammar, ErrorsNameTheItem)
{
    const char* bad[] = {
        "mic",                     // no value
        "volume=3",                // unknown key
        "ppm=fast",                // not a number
        "ppm=20000",               // beyond the range
        "channels=0",              // no channel
        "channels=12.5",           // not whole
        "jitter=-1ms",             // negative
        "pace=slow",               // unknown pace
        "mount=upside-down",       // unknown mounting
        "acc=0,1",                 // two values
        "product=70000",           // beyond 16 bits
        "src=square:100",          // unknown signal
        "src=sine:1000@az0,el120", // elevation beyond the pole
        "src=sweep:20",            // no end frequency
        "src=sine:1000@loud",      // not a level
        "src=wav:",                // no file
        "src=sine:1k@az0>",        // empty place
        "src=sine:1k@az0>el95",    // a later place beyond the pole
        "dwell=0",                 // no time at a place
        "temp=200",                // beyond the range
        "mic=1A,,2B",              // empty entry
        "usb=maybe",
        "fail=sometimes",
        "outblocks=512,0", // an empty block
        "outblocks=9000",  // beyond the output's longest
        "outblocks=64.5",  // not whole
        "outblocks=",      // none
        "code=yes",                // on or off
        "count=",                  // no file
    };
    for (const char* text : bad)
    {
        try
        {
            parseScene(text);
            // This is reached only when parseScene returns normally; an exception of any other
            // type escapes the try and fails the test.
            ADD_FAILURE() << "accepted: " << text;
        }
        catch (const SceneError& e)
        {
            const std::string what = e.what();
            EXPECT_NE(what.find(text), std::string::npos) << what;
        }
    }
}
