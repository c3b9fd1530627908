// The sound-field view through the physics: a plane wave at the simulated
// microphone (the rigid-sphere model of the array, in simulated time), rendered
// by the engine's "Ambisonics 1st order" output (AmbiX, ACN/SN3D) and fed to
// the view as a document's timer does, lights the direction it comes from.
#include "engine/microphones_fixture.h"

#include "core/retire.h"
#include "device/sounddev_list_juce.h"

#include "simview.h"
#include "viewcomponent.h"
#include "widget_fixture.h"

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

using tervik::test::keep;
using tervik::test::onUi;
using tervik::test::snapshot;

TEST(ViewComponentEndToEnd, PlaneWaveFromSixtyDegreesLightsItsDirection)
{
    // Broadband noise from azimuth 60 degrees (front left), level with the
    // horizon; nothing else.
    setenv("TERVIK_SIMULATOR", "mic=00A1B2;pace=manual;temp=20;tone=off;src=noise@az60,el0,-20dBFS", 1);
    onUi(
        [&]
        {
            tervik::sim::ViewFeed feed;
            ViewComponent view(tervik::sim::ViewFeed::kViewFrames, tervik::sim::ViewFeed::kViewRate, 256);
            view.setBounds(0, 0, 256, 256);
            juce::Image image;
            for (int k = 0; k < 30; ++k) // one second
            {
                view.proc(feed.tick().data());
                image = snapshot(view);
            }
            keep(image, "view-e2e-az60.png");

            // Every pixel within 3 % of the brightest lies within 10 degrees of
            // azimuth 60 (up = front, left = left), out on the disc.
            int brightest = 0;
            const auto brightness = [&](int x, int y)
            {
                const juce::Colour c = image.getPixelAt(x, y);
                return c.getRed() + c.getGreen() + c.getBlue();
            };
            const auto inDisc = [](int x, int y) { return std::hypot(x - 128, y - 128) <= 120; };
            for (int y = 0; y < 256; ++y)
                for (int x = 0; x < 256; ++x)
                    if (inDisc(x, y)) brightest = std::max(brightest, brightness(x, y));
            ASSERT_GT(brightest, 200);
            int count = 0;
            for (int y = 0; y < 256; ++y)
                for (int x = 0; x < 256; ++x)
                    if (inDisc(x, y) && brightness(x, y) * 100 >= brightest * 97)
                    {
                        const double left = 128 - x, front = 128 - y;
                        const double azimuth = std::atan2(left, front) * 180 / std::numbers::pi;
                        EXPECT_NEAR(azimuth, 60, 10) << "pixel " << x << ", " << y;
                        EXPECT_GT(std::hypot(left, front), 90) << "pixel " << x << ", " << y;
                        ++count;
                    }
            EXPECT_GT(count, 0);
        });
}
