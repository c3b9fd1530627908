// The sound-field view on snapshots: plane waves synthesised in first-order
// Ambisonics (AmbiX, SN3D: W = s, Y = y s, Z = z s, X = x s for a wave from the
// unit direction (x, y, z) = (front, left, up)) land where the projection puts
// them, in the colour of their frequency; silence, bins that are never drawn,
// the mask, the blur and broken blocks.
#include "engine/allocationguard.h"

#include "viewcomponent.h"
#include "widget_fixture.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

using tervik::test::keep;
using tervik::test::onUi;
using tervik::test::snapshot;

namespace
{
constexpr int n = 1600;
constexpr float fs = 24000.0f;
constexpr double pi = std::numbers::pi;

struct Wave
{
    double hz;
    double az, el; // degrees; azimuth counter-clockwise from the front
    double amplitude = 0.5;
    double phase = 0; // radians, of a cosine
};

std::array<double, 3> unit(double az, double el)
{
    const double a = az * pi / 180, e = el * pi / 180;
    return {std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e)};
}

// n frames of W, Y, Z, X.
std::vector<float> block(std::initializer_list<Wave> waves)
{
    std::vector<float> v(std::size_t(n) * 4, 0.0f);
    for (const Wave& w : waves)
    {
        const auto [x, y, z] = unit(w.az, w.el);
        for (int t = 0; t < n; ++t)
        {
            const double s = w.amplitude * std::cos(2 * pi * w.hz * t / fs + w.phase);
            float* f = v.data() + std::size_t(t) * 4;
            f[0] += float(s);
            f[1] += float(y * s);
            f[2] += float(z * s);
            f[3] += float(x * s);
        }
    }
    return v;
}

// A view shown at its internal size, so snapshot pixels are picture pixels.
struct View
{
    explicit View(int size = 256) : view(n, fs, size)
    {
        view.setBounds(0, 0, view.displaySize, view.displaySize);
    }
    juce::Image tick(const std::vector<float>& frames)
    {
        view.proc(frames.data());
        return snapshot(view);
    }
    ViewComponent view;
};

int brightness(juce::Colour c)
{
    return c.getRed() + c.getGreen() + c.getBlue();
}

struct Spot
{
    int brightest = 0;
    double row = 0, col = 0; // centroid of the pixels within 3 % of the brightest
    int far = 0;             // largest distance of such a pixel from the centroid
};

// The brightest light of the picture inside the disc of radius 120 around (128, 128).
Spot spot(const juce::Image& image)
{
    Spot s;
    const auto inDisc = [](int x, int y)
    { return (x - 128) * (x - 128) + (y - 128) * (y - 128) <= 121 * 121; };
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            if (inDisc(x, y)) s.brightest = std::max(s.brightest, brightness(image.getPixelAt(x, y)));
    std::vector<std::pair<int, int>> top;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            if (inDisc(x, y) && brightness(image.getPixelAt(x, y)) >= s.brightest * 97 / 100)
                top.push_back({y, x});
    for (const auto& [y, x] : top)
        s.row += y, s.col += x;
    s.row /= double(top.size());
    s.col /= double(top.size());
    for (const auto& [y, x] : top)
        s.far = std::max(s.far, int(std::ceil(std::hypot(y - s.row, x - s.col))));
    return s;
}

// True when every pixel of the disc (radius 119) is black.
bool darkDisc(const juce::Image& image)
{
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            if ((x - 128) * (x - 128) + (y - 128) * (y - 128) <= 119 * 119 &&
                brightness(image.getPixelAt(x, y)) != 0)
                return false;
    return true;
}
} // namespace

TEST(ViewComponent, PlaneWavesLandWhereTheyComeFromInTheirColour)
{
    // Where a wave lands: row = 128 - 120 g x, column = 128 - 120 g y,
    // g = sqrt(1 / (1 + |z|)); the hemisphere decides the backdrop.
    struct Case
    {
        const char* name;
        Wave wave;
        double row, col;
        int colour; // 0 red, 1 green, 2 blue: the strongest
        bool below;
    };
    const double g30 = std::sqrt(1 / 1.5), c30 = std::cos(pi / 6);
    const Case cases[] = {
        {"front 1 kHz", {1000, 0, 0}, 8, 128, 1, false},
        {"left 1 kHz", {1000, 90, 0}, 128, 8, 1, false},
        {"above", {1000, 0, 90}, 128, 128, 1, false},
        {"below", {1000, 0, -90}, 128, 128, 1, true},
        {"back right, 30 degrees up",
         {1000, -135, 30},
         128 + 120 * g30 * c30 * std::sqrt(0.5),
         128 + 120 * g30 * c30 * std::sqrt(0.5),
         1,
         false},
        {"front 150 Hz", {150, 0, 0}, 8, 128, 0, false},
        {"front 8 kHz", {8000, 0, 0}, 8, 128, 2, false},
    };
    onUi(
        [&]
        {
            for (const Case& c : cases)
            {
                SCOPED_TRACE(c.name);
                View v;
                const auto image = v.tick(block({c.wave}));
                keep(image, (std::string("view-") + c.name + ".png").c_str());
                const Spot s = spot(image);
                EXPECT_NEAR(s.row, c.row, 1.5);
                EXPECT_NEAR(s.col, c.col, 1.5);
                EXPECT_LE(s.far, 3) << "a point source gives one small spot";
                // The spot's core may saturate to white; its light as a whole
                // has the colour of the frequency.
                long rgb[3] = {0, 0, 0};
                for (int y = int(c.row) - 12; y <= int(c.row) + 12; ++y)
                    for (int x = int(c.col) - 12; x <= int(c.col) + 12; ++x)
                        if (x >= 0 && y >= 0 && x < 256 && y < 256)
                        {
                            const juce::Colour p = image.getPixelAt(x, y);
                            rgb[0] += p.getRed(), rgb[1] += p.getGreen(), rgb[2] += p.getBlue();
                        }
                for (int k = 0; k < 3; ++k)
                    if (k != c.colour)
                    {
                        EXPECT_GT(rgb[c.colour], 2 * rgb[k]) << "colour " << k;
                    }
                // Below, the hatch's grid lines (column 128, row 131) swallow
                // the light; above they are as bright as their neighbours.
                const int onGrid = brightness(image.getPixelAt(128, 129)),
                          offGrid = brightness(image.getPixelAt(129, 129));
                if (c.row == 128 && c.col == 128)
                {
                    if (c.below)
                        EXPECT_LT(onGrid, offGrid / 4);
                    else
                        EXPECT_NEAR(onGrid, offGrid, offGrid / 8);
                }
            }
        });
}

TEST(ViewComponent, SilenceDrawsAnEmptyDiscAndTheLevelDecays)
{
    onUi(
        [&]
        {
            View v;
            const auto silence = block({});
            // A silent view shows nothing, and each paint lifts the level to its floor.
            EXPECT_TRUE(darkDisc(v.tick(silence)));
            EXPECT_EQ(v.view.level, 1e6);
            v.view.proc(silence.data());
            EXPECT_EQ(v.view.level, 0.85e6);
            for (int m = v.view.minBin; m <= n / 2 - 2; ++m)
            {
                ASSERT_EQ(v.view.weights[std::size_t(m)].size(), 1u) << "bin " << m;
                EXPECT_EQ(v.view.weights[std::size_t(m)][0], 0.0f) << "bin " << m;
            }

            // After a source, silence: the level decays by 0.85 per block, and
            // the light fades out over a few frames.
            const auto source = block({{1000, 30, 0}});
            v.tick(source);
            v.tick(source);
            int before = spot(v.tick(silence)).brightest;
            ASSERT_GT(before, 100);
            for (int k = 0; k < 5; ++k)
            {
                const double was = v.view.level;
                ASSERT_GT(was, 1e7);
                v.view.proc(silence.data());
                EXPECT_DOUBLE_EQ(v.view.level, 0.85 * was);
            }
            int frames = 0;
            for (juce::Image image = snapshot(v.view); !darkDisc(image); image = v.tick(silence))
            {
                const int now = spot(image).brightest;
                EXPECT_LT(now, before) << "frame " << frames;
                before = now;
                ASSERT_LT(++frames, 30) << "the light never goes out";
            }
            EXPECT_GE(frames, 3);
        });
}

// Each tick is one block and, as on screen, the paint it asked for. Light
// fading out asks for a paint every tick; a view gone dark that gets silence
// asks for none; a sound again asks at once.
TEST(ViewComponent, SteadyDarkPictureAsksNoRepaint)
{
    onUi(
        [&]
        {
            View v;
            const auto silence = block({}), source = block({{1000, 30, 0}});
            const auto asks = [&](const std::vector<float>& frames)
            {
                const long before = v.view.repaintsAsked;
                v.view.proc(frames.data());
                const bool asked = v.view.repaintsAsked > before;
                if (asked) snapshot(v.view); // the display paints what was asked
                return asked;
            };
            for (int k = 0; k < 3; ++k)
                ASSERT_TRUE(asks(source));
            int fading = 0;
            while (asks(silence))
                ASSERT_LT(++fading, 40) << "a silent view never stops repainting";
            EXPECT_GE(fading, 3) << "the light fades over a few painted frames";
            EXPECT_TRUE(darkDisc(snapshot(v.view)));
            for (int k = 0; k < 30; ++k)
                EXPECT_FALSE(asks(silence)) << "tick " << k;
            EXPECT_TRUE(asks(source)) << "a sound again";
            EXPECT_FALSE(darkDisc(snapshot(v.view)));
        });
}

// A view fed through prepare (a worker's part) and present shows frame by
// frame the very pixels of one fed through proc and painted once a block, at
// the internal size and scaled; light coming and fading, then clear.
TEST(ViewComponent, PreparedFramesAreThePaintedOnes)
{
    onUi(
        [&]
        {
            for (const int size : {256, 318})
            {
                View painted(size), prepared(size);
                std::vector<std::vector<float>> blocks;
                for (int k = 0; k < 6; ++k)
                    blocks.push_back(block({{300.0 + 400 * k, 40.0 * k, 10.0 * (k % 3)}, {2500, -60, -20}}));
                for (int k = 0; k < 6; ++k)
                    blocks.push_back(block({}));
                int differing = 0;
                for (std::size_t k = 0; k <= blocks.size(); ++k)
                {
                    const juce::Image expected = k < blocks.size() ? painted.tick(blocks[k])
                                                                   : [&]
                    {
                        painted.view.clear();
                        return snapshot(painted.view);
                    }();
                    if (k < blocks.size())
                    {
                        prepared.view.prepare(blocks[k].data());
                        prepared.view.present();
                    }
                    else
                        prepared.view.clear();
                    const juce::Image shown = snapshot(prepared.view);
                    for (int y = 0; y < size; ++y)
                        for (int x = 0; x < size; ++x)
                            differing += shown.getPixelAt(x, y) != expected.getPixelAt(x, y);
                    EXPECT_EQ(differing, 0) << size << " px, block " << k;
                }
            }
        });
}

// The vector widening of the scaling gives the plain path's bytes, on a
// picture of pseudo-random pixels (every byte value, edges included), up and
// down from the internal 256 pixels.
TEST(ViewComponent, VectorScalingAgreesWithThePlainOne)
{
    onUi(
        [&]
        {
            for (const int size : {318, 257, 512, 200, 100})
            {
                View v(size);
                {
                    const juce::Image::BitmapData pixels(v.view.picture, juce::Image::BitmapData::writeOnly);
                    std::uint32_t state = 12345u + static_cast<std::uint32_t>(size);
                    for (int y = 0; y < 256; ++y)
                        for (int x = 0; x < 256 * 4; ++x)
                        {
                            state = state * 1664525u + 1013904223u;
                            pixels.getLinePointer(y)[x] = static_cast<std::uint8_t>(state >> 24);
                        }
                }
                const auto scaled = [&](bool vector)
                {
                    v.view.vectorScaling = vector;
                    v.view.scalePicture();
                    return v.view.shown.createCopy();
                };
                const juce::Image plain = scaled(false), vector = scaled(true);
                const juce::Image::BitmapData a(plain, juce::Image::BitmapData::readOnly);
                const juce::Image::BitmapData b(vector, juce::Image::BitmapData::readOnly);
                int differing = 0;
                for (int y = 0; y < size; ++y)
                    differing +=
                        std::memcmp(a.getLinePointer(y), b.getLinePointer(y), std::size_t(size) * 4) != 0;
                EXPECT_EQ(differing, 0) << size << " px: rows differing";
            }
        });
}

TEST(ViewComponent, ClearEmptiesThePictureAtOnce)
{
    onUi(
        [&]
        {
            View v;
            const auto source = block({{500, 120, 20}});
            for (int k = 0; k < 4; ++k)
                v.tick(source);
            ASSERT_GT(spot(snapshot(v.view)).brightest, 100);
            const double was = v.view.level;
            v.view.clear();
            EXPECT_DOUBLE_EQ(v.view.level, 0.85 * was);
            EXPECT_TRUE(darkDisc(snapshot(v.view)));
        });
}

TEST(ViewComponent, OnlyBinsAboveMinBinAndBelowTheLastTwoAreDrawn)
{
    onUi(
        [&]
        {
            View v;
            const int top = n / 2;
            ASSERT_EQ(v.view.minBin, 6); // 90 Hz: the bin of 100 Hz, rounded down

            // The analysis fills bins minBin .. n/2 - 2 and no others.
            const auto loud = block({{60, 0, 0}, {1000, 90, 0}, {11900, 180, 0}});
            v.view.proc(loud.data());
            for (int m = 0; m <= top; ++m)
                EXPECT_EQ(v.view.directions[std::size_t(m)].empty(), m < 6 || m > top - 2) << "bin " << m;

            // Strong light in bins 0 .. minBin draws nothing (a bin is drawn from
            // minBin + 1 on, and only with an entry in the bin before it); the
            // same light in bin minBin + 1 shows.
            const auto light = [&](std::initializer_list<int> bins)
            {
                View w;
                for (int m : bins)
                {
                    w.view.directions[std::size_t(m)] = {{1.0f, 0.0f, 0.0f}};
                    w.view.weights[std::size_t(m)] = {3000.0f};
                }
                return snapshot(w.view);
            };
            EXPECT_TRUE(darkDisc(light({0, 1, 2, 3, 4, 5, 6})));
            EXPECT_TRUE(darkDisc(light({7})));
            const auto shown = light({6, 7});
            EXPECT_FALSE(darkDisc(shown));
            EXPECT_NEAR(spot(shown).row, 8, 1.5);
        });
}

TEST(ViewComponent, CornersAreTheMaskColourAndTheDiscIsAHole)
{
    onUi(
        [&]
        {
            const auto& lf = tervik::LookAndFeel::getInstance();
            View v(lf.viewSize);
            ASSERT_EQ(lf.viewSize, 318);
            EXPECT_EQ(v.view.getFlexItem().minWidth, 318.0f);
            EXPECT_EQ(v.view.getFlexItem().minHeight, 318.0f);
            // Silence: the whole disc is black, so the circle is a hole in the
            // mask (with the same winding as the square it would be grey).
            const auto silent = v.tick(block({}));
            int notBlack = 0;
            for (int y = 0; y < 318; ++y)
                for (int x = 0; x < 318; ++x)
                    if (std::hypot(x + 0.5 - 159, y + 0.5 - 159) < 157)
                        notBlack += brightness(silent.getPixelAt(x, y)) != 0;
            EXPECT_EQ(notBlack, 0);

            // Light all over the disc (noise from every direction) stays inside it.
            std::mt19937 gen(3);
            std::normal_distribution<float> noise(0.0f, 0.3f);
            std::vector<float> frames(std::size_t(n) * 4);
            for (auto& f : frames)
                f = noise(gen);
            juce::Image image;
            for (int k = 0; k < 3; ++k)
                image = v.tick(frames);
            keep(image, "view-noise-318.png");
            EXPECT_GT(spot(image).brightest, 0);
            for (const auto& [x, y] : {std::pair{0, 0},
                                       {317, 0},
                                       {0, 317},
                                       {317, 317},
                                       {40, 40},
                                       {277, 40},
                                       {40, 277},
                                       {277, 277}})
                EXPECT_LE(tervik::test::colourDistance(image.getPixelAt(x, y), lf.groupFill), 2)
                    << x << ", " << y;
        });
}

TEST(ViewComponent, TwoWavesInOneBinAreTold)
{
    // Two waves at 1500 Hz (bin 100) a quarter period apart: the bin's real and
    // imaginary parts span both, and the analysis recovers each direction and
    // their strengths' ratio.
    onUi(
        [&]
        {
            View v;
            const auto frames = block({{1500, 0, 0, 0.5, 0}, {1500, 90, 30, 0.25, pi / 2}});
            v.view.proc(frames.data());
            const auto front = unit(0, 0), side = unit(90, 30);
            for (int m = 99; m <= 101; ++m)
            {
                SCOPED_TRACE(m);
                const auto& d = v.view.directions[std::size_t(m)];
                const auto& w = v.view.weights[std::size_t(m)];
                ASSERT_EQ(d.size(), 2u);
                const auto dot = [](const std::array<float, 3>& a, const std::array<double, 3>& b)
                { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
                const std::size_t f = dot(d[0], front) > dot(d[1], front) ? 0 : 1;
                EXPECT_GT(dot(d[f], front), 0.99999);
                EXPECT_GT(dot(d[1 - f], side), 0.99999);
                EXPECT_NEAR(w[f] / w[1 - f], 2.0, 1e-3);
            }
        });
}

TEST(ViewComponent, BlurFollowsTheChangeOfDirectionFromBinToBin)
{
    // The same light from the front, in bins whose previous bin comes from the
    // same direction, or from the back: the jump lands the light on the
    // coarsest level and spreads it wide.
    onUi(
        [&]
        {
            const auto radius = [](bool jumping)
            {
                View v;
                v.view.level = 1e6; // weights are scaled by 100 / 1000 in paint
                for (int b = v.view.minBin; b <= n / 2 - 2; ++b)
                {
                    const bool lit = b % 2 == 0 && b >= 200 && b < 210;
                    v.view.directions[std::size_t(b)] = {{jumping && !lit ? -0.6f : 0.6f, 0.0f, 0.8f}};
                    v.view.weights[std::size_t(b)] = {lit ? 500.0f : 0.0f};
                }
                const auto image = snapshot(v.view);
                keep(image, jumping ? "view-blur-jumping.png" : "view-blur-steady.png");
                // Root-mean-square distance of the light from its centroid.
                double sum = 0, row = 0, col = 0, second = 0;
                for (int y = 0; y < 256; ++y)
                    for (int x = 0; x < 256; ++x)
                        if ((x - 128) * (x - 128) + (y - 128) * (y - 128) <= 121 * 121)
                        {
                            const double b = brightness(image.getPixelAt(x, y));
                            sum += b, row += b * y, col += b * x, second += b * (x * x + y * y);
                        }
                EXPECT_GT(sum, 0);
                row /= sum, col /= sum;
                // Around the front (on the coarsest level, within its 64-pixel cell).
                EXPECT_NEAR(row, 128 - 120 * std::sqrt(1 / 1.8) * 0.6, jumping ? 32 : 3);
                return std::sqrt(second / sum - row * row - col * col);
            };
            const double steady = radius(false), jumping = radius(true);
            EXPECT_LT(steady, 12);
            EXPECT_GT(jumping, 3 * steady);
        });
}

TEST(ViewComponent, BrokenBlocksDoNotPoisonLaterFrames)
{
    struct Case
    {
        const char* name;
        float value; // written into one sample, or all with `everywhere`
        bool everywhere;
    };
    const Case cases[] = {{"NaN", std::numeric_limits<float>::quiet_NaN(), false},
                          {"infinity", std::numeric_limits<float>::infinity(), false},
                          {"overflowing power", 1e30f, true}};
    onUi(
        [&]
        {
            for (const Case& c : cases)
            {
                SCOPED_TRACE(c.name);
                View v;
                v.tick(block({{1000, 0, 0}}));
                const double level = v.view.level;
                auto broken = block({{1000, 0, 0}});
                if (c.everywhere)
                    std::fill(broken.begin(), broken.end(), c.value);
                else
                    broken[4 * 800 + 2] = c.value;
                const auto image = v.tick(broken);
                EXPECT_EQ(v.view.level, level) << "the level is kept";
                for (int m = v.view.minBin; m <= n / 2; ++m)
                    EXPECT_TRUE(v.view.directions[std::size_t(m)].empty()) << "bin " << m;
                // Nothing new is drawn: the same picture as after a silent block.
                View quiet;
                quiet.tick(block({{1000, 0, 0}}));
                const auto reference = quiet.tick(block({}));
                int differ = 0;
                for (int y = 0; y < 256; ++y)
                    for (int x = 0; x < 256; ++x)
                        differ += image.getPixelAt(x, y) != reference.getPixelAt(x, y);
                EXPECT_EQ(differ, 0);

                // The next blocks come from above and show there, as in a fresh view.
                const auto above = block({{1000, 0, 90}});
                juce::Image later;
                for (int k = 0; k < 10; ++k)
                    later = v.tick(above);
                EXPECT_TRUE(std::isfinite(v.view.level));
                const Spot s = spot(later);
                EXPECT_NEAR(s.row, 128, 1.5);
                EXPECT_NEAR(s.col, 128, 1.5);
                EXPECT_EQ(brightness(later.getPixelAt(128, 8)), 0) << "the front has gone dark";
            }
        });
}

TEST(ViewComponent, DirectionsOutsideThePictureAreSkipped)
{
    // Directions no analysis of a finite block gives: not a number, huge, or
    // far outside the unit sphere. They are skipped before any conversion to a
    // pixel position (the sanitizer build checks float-to-int conversions here).
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::array<float, 3> bad[] = {{nan, 0, 0},    {0, nan, 0}, {0, 0, nan}, {1e30f, 0, 0},
                                        {0, -1e30f, 0}, {inf, 0, 0}, {3, 0, 0},   {0, -3, 0}};
    onUi(
        [&]
        {
            View v;
            // Pairs of bins from one sensible direction (front left, level with
            // the horizon) between pairs of broken ones.
            for (int b = v.view.minBin; b <= n / 2 - 2; ++b)
            {
                const bool good = (b / 2) % 2 == 0;
                v.view.directions[std::size_t(b)] = {good ? std::array<float, 3>{0.5f, 0.5f, 0.0f}
                                                          : bad[std::size_t(b / 4) % std::size(bad)]};
                v.view.weights[std::size_t(b)] = {b % 7 == 0 ? nan : 1e4f};
            }
            const auto image = snapshot(v.view);
            const Spot s = spot(image);
            EXPECT_GT(s.brightest, 0);
            EXPECT_NEAR(s.row, 68, 3);
            EXPECT_NEAR(s.col, 68, 3);
        });
}

TEST(ViewComponent, AnalysisAllocatesNothing)
{
    onUi(
        [&]
        {
            View v;
            const auto source = block({{1500, 0, 0, 0.5, 0}, {1500, 90, 30, 0.25, pi / 2}});
            v.view.proc(source.data()); // every bin's list has reached its size
            tervik::test::CountAllocations count;
            for (int k = 0; k < 4; ++k)
                v.view.proc(source.data());
            v.view.clear();
            EXPECT_EQ(count.count(), 0);
        });
}
