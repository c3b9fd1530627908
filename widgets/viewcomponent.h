// The sound-field view: where the sound comes from, as coloured light on a
// circular map seen from above (front at the top, left on the left). Both
// hemispheres share the disc: sound from above is drawn over a plain backdrop,
// sound from below over a hatched one. Colour tells the frequency (red low,
// green middle, blue high), brightness the strength against the recent overall
// level on a log scale, blur how much the direction changes from one bin to the
// next; light fades out over a few frames.
//
// Input: blocks of first-order Ambisonics (the view output, AmbiX ACN/SN3D,
// channels W, Y, Z, X), n frames of 4 interleaved floats, at the analysis rate
// (the owners feed n = 1600 frames at 24000 Hz every 33 ms tick). Each block
// gives, per frequency bin from minBin to n/2 - 2, one or two arrival
// directions with their strengths; paint splats them into a 7-level pyramid of
// log-coded byte images (a splat lands on a coarser level the more its
// direction moved from the previous bin's, which is its blur), collapses the
// pyramid and composes the picture with a persistent trail.
//
// Geometry: directions are (x, y, z) = (front, left, up), unit length. The
// internal picture is side x side = 256 x 256 pixels; a direction lands at
// row = 128 - 120 g x, column = 128 - 120 g y with g = sqrt(1 / (1 + |z|)), the
// equal-area projection of each hemisphere onto a disc of radius 120. The
// picture is scaled to the display size (bilinear) when painted, and a grey
// mask with a circular hole covers the corners.
//
// Log intensity code of a byte: code(x) = 28.5 ln x + 234 clamped to 0..255
// (234 = intensity 1, 0 = nothing); two codes add through blendTable.
//
// Threads: the message thread (the owners' timers, painting), except prepare,
// which a worker may call (see there). Construction allocates everything
// (about 3.8 MB, the pictures' images too); proc(), prepare() and paint
// allocate nothing (the per-bin lists are reserved for two entries).
#pragma once

#include "flexcomponent.h"

#include "fft/fft.h"

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

class ViewComponent : public juce::Component, public FlexComponent
{
public:
    // The drawing surface: side x side pixels, scaled to the display size.
    class InnerComp : public juce::DrawableComposite
    {
    public:
        explicit InnerComp(ViewComponent& view);
        ~InnerComp() override;
        // Draws the owner's picture at the display size (ViewComponent::paintView).
        void paint(juce::Graphics&) override;

        ViewComponent* owner;
    };

    // analysisLength n frames per block (at least 16) at analysisRate fs Hz
    // (finite, positive), shown displaySize pixels wide (256 when 0 or less).
    // Throws std::invalid_argument for an unusable n or fs.
    ViewComponent(int analysisLength, float analysisRate, int displaySize);
    ~ViewComponent() override;

    // Two ways to feed the view:
    // - proc on the message thread, and each paint renders the next frame of
    //   the picture (tests, pictures, the benchmark);
    // - prepare on a worker, which also renders the frame (and scales it to
    //   displaySize), then present on the message thread, which shows it: paint
    //   only draws. Once present has been called the view stays in this mode.
    //   Between prepare and present the message thread touches nothing of the
    //   view but paint; prepare calls no JUCE component method and allocates
    //   nothing.
    // Either skips the frame (no repaint) when the picture composed last was
    // dark (no trail left) and the block has no light to add: a steady silent
    // view repaints nothing.
    //
    // Analyses one block: n frames of 4 interleaved channels (W, Y, Z, X),
    // frame-major. Replaces the per-bin directions and weights, updates the
    // level and asks for a repaint. A block whose power is not a finite number
    // (a NaN, an infinity, an overflow) leaves every bin empty and the level
    // as it was, so it draws nothing and spoils no later block. No allocation.
    void proc(const float* frames);

    // Worker: proc's analysis and, unless the frame is skipped, the picture's
    // next frame into the back images. No allocation.
    void prepare(const float* frames);
    // Message thread, after prepare returned: the prepared frame becomes the
    // one painted, and the view repaints (nothing when the frame was skipped).
    void present();

    // Empties the picture: no light, no trail; one silent block is analysed
    // (the level decays once). With prepare and present, only while no
    // prepare runs.
    void clear();

    void resized() override;
    // displaySize x displaySize, no margins.
    juce::FlexItem getFlexItem() override;

    // Rescales the weights to the level, splats, collapses the pyramid and
    // composes the picture with the trail into the picture's image (side x
    // side); each call is one frame of the trail's decay.
    void renderPicture();
    // The picture into shown, bilinear (prepare and the 1:1 paint call it).
    void scalePicture();
    // renderPicture, then the picture drawn at the origin unless the clip is
    // empty. For the benchmark.
    void paintPicture(juce::Graphics& g);
    // Paint of the inner component: renderPicture, then, unless the clip is
    // empty, the picture scaled to displaySize (by scalePicture on a context
    // of one physical pixel per unit, else by the renderer's transform).
    void paintView(juce::Graphics& g);

    // Log intensity code of x (see above); NaN and above-range give 255.
    std::uint8_t code(float x) const noexcept;

    InnerComp inner;
    // Repaints proc and clear asked for (message thread).
    long repaintsAsked = 0;
    // Frames the view painted, on screen or into a snapshot (message thread).
    long paints = 0;
    // The last composed picture had no trail, so it was all dark.
    bool pictureDark = false;
    const int displaySize;
    const int analysisLength; // n
    const float analysisRate; // fs, Hz
    const float codeOffset = -468.0f;
    const float codeSlope = 57.0f;
    double level = 0;                             // smoothed block power (of the 100-times scaled spectrum)
    std::vector<float> window;                    // n frames x 4 equal values
    const int levels = 7;                         // pyramid levels
    const int side = 256;                         // side of the internal picture
    int minBin = 0;                               // first analysed bin (the bin of 100 Hz rounded down)
    juce::DrawablePath mask;                      // square with a circular hole, over the corners
    std::vector<std::array<float, 3>> binColours; // per bin (n/2 + 1): red, green, blue weight
    // levels + 1 images of side x 6 x side bytes; line 6 r + 3 h + c holds row r,
    // hemisphere h (0 lower, 1 upper), colour c (0 red, 1 green, 2 blue). Level j
    // uses the top-left (side >> j) x (side >> j) of each line group; the last
    // image is the collapse's scratch.
    std::vector<std::vector<std::uint8_t>> planes;
    std::vector<std::uint8_t> trail;             // side x 3 x side bytes, line 3 r + c
    std::vector<std::uint8_t> plainBackground;   // side x side, 255 at the centre, 127 on the rim
    std::vector<std::uint8_t> hatchedBackground; // the same with a dark 4-pixel grid
    // Scratch of one picture row: blue, green, red and alpha (side bytes each).
    std::array<std::vector<std::uint8_t>, 4> rowPlanes;
    std::vector<std::uint8_t> blendTable; // 256 x 256: the code of the sum of two coded intensities
    // Per bin (n/2 + 1): the arrival directions (x, y, z), unit length, and
    // their strengths, parallel. Bins outside minBin .. n/2 - 2 stay empty.
    std::vector<std::vector<std::array<float, 3>>> directions;
    std::vector<std::vector<float>> weights;
    std::vector<float> windowed;               // n x 4, scratch
    std::vector<std::complex<float>> spectrum; // (n/2 + 1) x 4, bin-major, scratch
    tervik::FFT fft;                           // length n, 4 channels
    juce::Image picture;                       // side x side ARGB, opaque pixels, recomposed by each paint
    juce::Image shown;                         // displaySize x displaySize: the picture scaled
    // What paint draws after present: the picture and its scaled copy, swapped
    // with the two above by present.
    juce::Image frontPicture, frontShown;
    // Per displayed row or column: the first of its two source pixels and the
    // second's weight out of 256; scaleRows holds two source rows widened to
    // displaySize x 4 bytes, times 256.
    std::vector<int> scaleIndex, scaleWeight;
    std::vector<std::uint16_t> scaleRows;
    // Per displayed column: (256 - weight) four times, then the weight four
    // times, the vector widening's multipliers.
    std::vector<std::uint16_t> scaleLanes;
    // scalePicture widens source rows with SSE4.1 where the build has it;
    // false: the plain path (the test compares the two).
    bool vectorScaling = true;

private:
    // Construction's steps: the analysis window; minBin, the per-bin lists and
    // colours and the transform's scratch; blendTable; the two backdrops; the
    // mask over the corners.
    void makeWindow();
    void makeBinTables();
    void makeBlendTable();
    void makeBackdrops();
    void makeMask();
    void makeScaleTables();
    // One source row (side ARGB pixels) widened to displaySize x 4 values, each
    // the two source bytes weighted out of 256; the vector and the plain way.
    void widenRow(const std::uint8_t* in, std::uint16_t* out) const noexcept;
    void widenRowScalar(const std::uint8_t* in, std::uint16_t* out) const noexcept;
    // The block's analysis (proc without the repaint).
    void analyse(const float* frames);
    // False when the next frame would come out as the dark one composed last.
    bool needsFrame() const noexcept;
    bool prepared = false;   // prepare made a frame that present has not shown
    bool presenting = false; // present was called: paint draws the front images
    // The one or two waves of bin m from the block's spectrum.
    void analyseBin(int m);
    // One direction of bin b (index k) into the pyramid.
    void splat(int b, std::size_t k);
    // Levels levels-1 .. 1 upsampled and added into the level below.
    void collapse();
    // Plane 0 and the backgrounds into the trail and the image.
    void compose(juce::Image& image);
    std::uint8_t* line(int plane, int l) noexcept
    {
        return planes[static_cast<std::size_t>(plane)].data() + static_cast<std::size_t>(l) * side;
    }
};
