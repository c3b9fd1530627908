// The Settings window's texts: free space in units of 1000 with the recording
// time it holds, rates and buffer sizes, and a path cut to its button by whole
// characters.
#include "settings/settingscomponent.h"
#include "settings/settingstexts.h"
#include "widget_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

using tervik::test::onUi;

TEST(SettingsTexts, FreeSpace)
{
    struct Case
    {
        std::uint64_t bytes;
        double rate;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, "0.00  B (0:00:00)"},
        {999, 48000, "999.00  B (0:00:00)"},
        {1000, 0, "1.00 kB (0:00:00)"},
        {999999, 0, "1000.00 kB (0:00:00)"}, // 999.999 k shown with two decimals
        {1500000, 0, "1.50 MB (0:00:00)"},
        {2500000000000ull, 0, "2.50 TB (0:00:00)"},
        {5000000000000000ull, 0, "5000.00 TB (0:00:00)"}, // T is the largest unit
        // 12.096e9 / (48000 * 84 * 3) = 1000 s.
        {12096000000ull, 48000, "12.10 GB (0:16:40)"},
        // One hour at 96 kHz, and a second less.
        {96000ull * 252 * 3600, 96000, "87.09 GB (1:00:00)"},
        {96000ull * 252 * 3600 - 1, 96000, "87.09 GB (0:59:59)"},
        // Hours beyond two digits.
        {44100ull * 252 * 3600 * 123 + 44100ull * 252 * 61, 44100, "4.92 TB (123:01:01)"},
        {1000000, -1, "1.00 MB (0:00:00)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(freeSpaceText(c.bytes, c.rate), c.text) << c.bytes;
}

TEST(SettingsTexts, FreeBytesOfAFolder)
{
    EXPECT_EQ(freeBytes("/no/such/folder/anywhere"), 0u);
    EXPECT_EQ(freeSpaceText(freeBytes("/no/such/folder/anywhere"), 48000), "0.00  B (0:00:00)");
    // A real folder has room, as std::filesystem (statvfs f_frsize * f_bavail) says.
    const auto dir = std::filesystem::temp_directory_path();
    const auto expected = std::filesystem::space(dir).available;
    const auto got = freeBytes(dir.string());
    EXPECT_GT(got, 0u);
    // Other programs write meanwhile: within 1 %.
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(expected),
                0.01 * static_cast<double>(expected));
}

TEST(SettingsTexts, RatesAndBufferSizes)
{
    EXPECT_EQ(sampleRateText(44100.0), "44100 Hz");
    EXPECT_EQ(sampleRateText(88200.4), "88200 Hz");
    struct Case
    {
        int samples;
        double rate;
        const char* text;
    };
    const Case cases[] = {
        {512, 48000, "512 samples (10.7 ms)"}, {192, 96000, "192 samples (2.0 ms)"},
        {64, 44100, "64 samples (1.5 ms)"},    {4096, 44100, "4096 samples (92.9 ms)"},
        {480, 48000, "480 samples (10.0 ms)"}, {512, 0, "512 samples (10.7 ms)"}, // unknown rate: 48 kHz
        {16, 192000, "16 samples (0.1 ms)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bufferSizeText(c.samples, c.rate), c.text) << c.samples;
}

TEST(SettingsTexts, PathCutToItsButtonByCharacters)
{
    onUi(
        []
        {
            juce::TextButton button;
            button.setBounds(194, 610, 250, 25);
            auto widthFor = [&](const juce::String& text)
            {
                juce::TextButton probe(text);
                probe.changeWidthToFitText(25);
                return probe.getWidth();
            };

            // Fits: shown whole.
            setTextAbbr(button, "/var/tmp");
            EXPECT_EQ(button.getButtonText(), "/var/tmp");
            EXPECT_EQ(button.getBounds(), juce::Rectangle<int>(194, 610, 250, 25));

            // Too long: the longest beginning that fits with "...".
            const juce::String paths[] = {
                "/home/someone/recordings/a/very/long/folder/name/that/goes/on/and/on",
                // Non-ASCII names: several bytes per character in UTF-8.
                juce::String(
                    juce::CharPointer_UTF8("/home/j\xc3\xbcrgen/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/"
                                           "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9/"
                                           "\xf0\x9f\x8e\xa4\xf0\x9f\x8e\xa4\xf0\x9f\x8e\xa4/"
                                           "\xd0\xb7\xd0\xb0\xd0\xbf\xd0\xb8\xd1\x81\xd0\xb8/recordings/"
                                           "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac")),
            };
            for (const auto& path : paths)
            {
                ASSERT_GT(widthFor(path), 250);
                setTextAbbr(button, path);
                const juce::String shown = button.getButtonText();
                ASSERT_TRUE(shown.endsWith("...")) << shown;
                const juce::String kept = shown.dropLastCharacters(3);
                EXPECT_TRUE(path.startsWith(kept));
                EXPECT_TRUE(shown.toStdString() == (path.substring(0, kept.length()) + "...").toStdString());
                // It fits, and one character more would not.
                EXPECT_LE(widthFor(shown), 250);
                EXPECT_GT(widthFor(path.substring(0, kept.length() + 1) + "..."), 250);
                // Whole characters: the UTF-8 of the text decodes back to it.
                EXPECT_TRUE(juce::CharPointer_UTF8::isValidString(shown.toRawUTF8(), 1 << 20));
                EXPECT_EQ(juce::String::fromUTF8(shown.toRawUTF8()), shown);
                EXPECT_EQ(button.getBounds(), juce::Rectangle<int>(194, 610, 250, 25));
            }

            // A button too narrow for anything keeps one character.
            button.setBounds(0, 0, 10, 25);
            setTextAbbr(button, "/var/tmp");
            EXPECT_EQ(button.getButtonText(), "/...");
            EXPECT_EQ(button.getWidth(), 10);
        });
}
