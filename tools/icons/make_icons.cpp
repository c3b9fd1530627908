// Writes the 37 SVG icons of the configuration panel into a folder:
//   make_icons <folder>
// Black drawings on a transparent ground: the panel turns darkness into the
// button's foreground colour, so grey strokes come out as softer lines.
// Patterns are drawn from the beams' target patterns in a top view (front up,
// left to the left, azimuth counter-clockwise from the front); loudspeaker
// layouts from the nominal direction of each channel of the format.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <numbers>
#include <string>
#include <vector>

namespace
{
// Builds each icon as a 48-unit square SVG in memory and writes it to the folder given on the
// command line, counting the files written. An Svg object collects elements as text. Helpers turn
// directions into screen points with polar, draw gain patterns as closed outlines from functions
// of azimuth, and draw loudspeaker layouts from lists of Speaker entries placed by their Layer.
// main builds every icon in turn inside one try block, so the first failed write stops the run
// with status 1; the exit status is 0 only when exactly 37 files were written.
constexpr double pi = std::numbers::pi;
// cx, cy is the centre of the 48 by 48 viewBox that Svg::text declares; every pattern and layout
// is drawn around it.
constexpr double size = 48, cx = 24, cy = 24;

// Formats a coordinate with at most two decimals and no trailing zeros or point: 12.5 gives
// "12.5", 3 gives "3", and anything closer to zero than 0.005, such as -0.004, gives "0" rather
// than "-0".
std::string num(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", std::abs(v) < 0.005 ? 0.0 : v);
    std::string s = buf;
    // %.2f always prints a point, so stripping zeros stops there at the latest: "10.00" becomes
    // "10." and then "10".
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

// Screen point of a direction: azimuth a (radians, counter-clockwise from the
// front) at radius r around (x0, y0).
struct Pt
{
    double x, y;
};
// Azimuth 0 points up and 90 degrees points left, because screen y grows downwards: polar(deg(90),
// 10) is (14, 24).
Pt polar(double a, double r, double x0 = cx, double y0 = cy)
{
    return {x0 - r * std::sin(a), y0 - r * std::cos(a)};
}

// Collects SVG elements as text lines in body; text() wraps them in the XML header and a 48 by 48
// root element, so each Svg becomes one icon file.
class Svg
{
public:
    // Every element is indented by two spaces and ends its own line; style strings are inserted
    // verbatim, so they must be valid attribute text.
    void add(const std::string& element) { body += "  " + element + "\n"; }

    void circle(Pt c, double r, const std::string& style)
    {
        add("<circle cx=\"" + num(c.x) + "\" cy=\"" + num(c.y) + "\" r=\"" + num(r) + "\" " + style + "/>");
    }
    void line(Pt a, Pt b, const std::string& style)
    {
        add("<line x1=\"" + num(a.x) + "\" y1=\"" + num(a.y) + "\" x2=\"" + num(b.x) + "\" y2=\"" + num(b.y) +
            "\" " + style + "/>");
    }
    void path(const std::string& d, const std::string& style)
    {
        add("<path d=\"" + d + "\" " + style + "/>");
    }
    // Points are written as "x,y" pairs separated by single spaces, each coordinate passed through
    // num.
    void polygon(const std::vector<Pt>& pts, const std::string& style)
    {
        std::string p;
        for (const auto& q : pts)
        {
            if (!p.empty()) p += ' ';
            p += num(q.x);
            p += ',';
            p += num(q.y);
        }
        add("<polygon points=\"" + p + "\" " + style + "/>");
    }

    std::string text() const
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"48\" height=\"48\" "
               "viewBox=\"0 0 48 48\">\n" +
               body + "</svg>\n";
    }

private:
    std::string body;
};

// stroke is the main 2-unit line and thin the 1.2-unit secondary line; guide is grey, so the panel
// renders it lighter; solid fills without an outline.
const std::string stroke =
    "fill=\"none\" stroke=\"#000000\" stroke-width=\"2\" stroke-linejoin=\"round\" stroke-linecap=\"round\"";
const std::string thin = "fill=\"none\" stroke=\"#000000\" stroke-width=\"1.2\" stroke-linejoin=\"round\" "
                         "stroke-linecap=\"round\"";
const std::string guide = "fill=\"none\" stroke=\"#999999\" stroke-width=\"1\"";
const std::string solid = "fill=\"#000000\" stroke=\"none\"";

// Closed outline of |g(a)| x radius around a centre, sampled every 2 degrees.
std::string polarPath(const std::function<double(double)>& g, double radius, Pt c = {cx, cy})
{
    std::string d;
    // The loop takes 180 samples at 2 degrees each, and the outline is closed with Z instead of
    // repeating the first point.
    for (int i = 0; i < 180; ++i)
    {
        const double a = 2 * pi * i / 180;
        // The absolute value folds negative lobes outward: firstOrder(0.25, 0) at 180 degrees is
        // -0.5, drawn as a rear lobe at half the radius, while a cardioid at 180 degrees gives 0
        // and its outline touches the centre.
        const Pt p = polar(a, radius * std::abs(g(a)), c.x, c.y);
        d += (i == 0 ? "M" : " L") + num(p.x) + "," + num(p.y);
    }
    return d + " Z";
}

// Axially symmetric pattern of order n with weights w[0..n] on the Legendre
// polynomials, normalised to 1 on its axis.
std::function<double(double)> legendre(std::vector<double> w, double look)
{
    // norm is the sum of the weights because every Legendre polynomial is 1 at x = 1, so the
    // pattern is exactly 1 along look; maxDirectivity(4, ...) has weights 1, 3, 5, 7, 9 and norm
    // 25.
    double norm = 0;
    for (double v : w)
        norm += v;
    return [w, look, norm](double a)
    {
        const double x = std::cos(a - look);
        // p0 and p1 hold the two previous polynomials for the three-term recurrence, and sum
        // starts with the order-0 term.
        double p0 = 1, p1 = x, sum = w[0];
        if (w.size() > 1) sum += w[1] * x;
        for (std::size_t n = 2; n < w.size(); ++n)
        {
            // This is the recurrence n P_n = (2n - 1) x P_(n-1) - (n - 1) P_(n-2); for n = 2 it
            // gives (3x^2 - 1) / 2.
            const double p2 = ((2.0 * n - 1) * x * p1 - (n - 1.0) * p0) / n;
            sum += w[n] * p2;
            p0 = p1;
            p1 = p2;
        }
        return sum / norm;
    };
}

// Maximum directivity of order n: weights 2k+1.
std::function<double(double)> maxDirectivity(int n, double look)
{
    // Order n gives n + 1 weights: 1, 3, 5 and so on up to 2n + 1.
    std::vector<double> w;
    for (int k = 0; k <= n; ++k)
        w.push_back(2.0 * k + 1);
    return legendre(w, look);
}

// The "solo" beam: max-rE weighted order 3 (narrow, low side lobes).
std::function<double(double)> solo(double look)
{
    // t is the cosine of 137.9 / 3.5 degrees, that is 39.4 degrees, so t is about 0.773; the
    // weights are (2k + 1) P_k(t), evaluated with the same recurrence as in legendre.
    const double t = std::cos(137.9 * pi / 180 / 3.5);
    std::vector<double> w;
    double p0 = 1, p1 = t;
    for (int k = 0; k <= 3; ++k)
    {
        double pk = k == 0 ? 1 : k == 1 ? t : 0;
        if (k >= 2)
        {
            pk = ((2.0 * k - 1) * t * p1 - (k - 1.0) * p0) / k;
            p0 = p1;
            p1 = pk;
        }
        // With t near 0.773 the weights come out near 1, 2.32, 1.98 and -0.04, so the order-3 term
        // almost vanishes; legendre's normalisation still keeps the axis gain at 1.
        w.push_back((2.0 * k + 1) * pk);
    }
    return legendre(w, look);
}

std::function<double(double)> firstOrder(double omni, double look)
{
    // omni sets the mix of the constant and cosine terms: main uses 0.5 for the cardioid, 0.25 for
    // the hypercardioid and 0 for the figure-of-eight; the gain along look is always 1.
    return [omni, look](double a) { return omni + (1 - omni) * std::cos(a - look); };
}

double deg(double d)
{
    return d * pi / 180;
}

// The grey circle marks gain 1 at the given radius, each gain function is outlined in the main
// stroke on top of it, and a dot marks the centre.
void patterns(Svg& s, const std::vector<std::function<double(double)>>& gs, double radius = 19)
{
    s.circle({cx, cy}, radius, guide);
    for (const auto& g : gs)
        s.path(polarPath(g, radius), stroke);
    s.circle({cx, cy}, 1.6, solid);
}

// --- loudspeaker layouts --------------------------------------------------

enum class Layer
{
    // layout draws each kind differently: ear boxes on the outer ring, high boxes on the inner
    // ring, one overhead mark for top, triangles outside for below and corner boxes for lfe.
    ear,
    high,
    top,
    below,
    lfe
};
struct Speaker
{
    // az is ignored for top and lfe, whose drawings have fixed positions.
    double az; // degrees
    Layer layer;
};

// A loudspeaker: a small box facing the centre.
void speakerBox(Svg& s, Pt c, double a, double w, double h, const std::string& style)
{
    // w is the box width across the radius and h its depth along it; with a = 0 the box at the top
    // has u = (1, 0) and v = (0, 1), so its corners span w horizontally and h vertically.
    const double ca = std::cos(a), sa = std::sin(a);
    // Local axes: u across (tangential), v towards the centre.
    const Pt u{ca, -sa}, v{sa, ca};
    std::vector<Pt> pts;
    // The four corners go round in order, so the polygon does not cross itself.
    for (auto [du, dv] : {std::pair{-1.0, -1.0}, {1.0, -1.0}, {1.0, 1.0}, {-1.0, 1.0}})
        pts.push_back({c.x + du * w / 2 * u.x + dv * h / 2 * v.x, c.y + du * w / 2 * u.y + dv * h / 2 * v.y});
    s.polygon(pts, style);
}

void layout(Svg& s, const std::vector<Speaker>& speakers)
{
    // Radius 17 is the ear-level ring; the inner ring at 9.5 is drawn only when some speaker is
    // high or top, so flat formats such as 5.1 show a single ring.
    s.circle({cx, cy}, 17, guide);
    bool anyHigh = false;
    for (const auto& sp : speakers)
        anyHigh |= sp.layer == Layer::high || sp.layer == Layer::top;
    if (anyHigh) s.circle({cx, cy}, 9.5, guide);
    // The listener: a head with its nose to the front.
    s.circle({cx, cy}, 3, thin);
    s.line({cx, cy - 3}, {cx, cy - 4.6}, thin);
    int lfe = 0;
    for (const auto& sp : speakers)
    {
        const double a = deg(sp.az);
        switch (sp.layer)
        {
        case Layer::ear:
            // Ear speakers sit just outside the ring, at radius 18, as filled boxes.
            speakerBox(s, polar(a, 18), a, 5.2, 3.6, solid);
            break;
        case Layer::high:
            // High speakers sit just outside the inner ring, at 10.5, as smaller outlined boxes.
            speakerBox(s, polar(a, 10.5), a, 4.2, 3, "fill=\"none\" stroke=\"#000000\" stroke-width=\"1.2\"");
            break;
        case Layer::top:
            // Every top speaker is the same small circle just in front of the head, whatever its
            // azimuth, so several of them would overlap.
            s.circle({cx, cy - 7.5}, 1.8, "fill=\"none\" stroke=\"#000000\" stroke-width=\"1.2\"");
            break;
        case Layer::below:
        {
            // Each below speaker is a filled triangle outside the ring, its tip at radius 21
            // pointing to the centre and its base at 24.2, spread 7 degrees each way.
            const Pt tip = polar(a, 21), l = polar(a + deg(7), 24.2), r = polar(a - deg(7), 24.2);
            s.polygon({tip, l, r}, solid);
            break;
        }
        case Layer::lfe:
        {
            // Subwoofers sit in the front corners: right first, left for a second one.
            const double x = (speakers.size() > 20 ? (lfe == 0 ? 4.5 : 43.5) : 43.5);
            // The rectangle is 6 wide and 4.4 high, centred on x and starting at y = 2 by the top
            // edge.
            s.add("<rect x=\"" + num(x - 3) + "\" y=\"2\" width=\"6\" height=\"4.4\" rx=\"0.8\" " + solid +
                  "/>");
            ++lfe;
            break;
        }
        }
    }
}

// --- other drawings ---------------------------------------------------------

// Points spread evenly over a sphere (golden-angle spiral), unit vectors.
struct Vec
{
    double x, y, z;
};
std::vector<Vec> spiral(int n)
{
    std::vector<Vec> v;
    // The golden angle, pi (3 - sqrt 5), about 2.4 radians, turns each point against the previous
    // one. Meanwhile z steps evenly from 1 - 1/n down to -1 + 1/n, which keeps both poles off the
    // list.
    const double golden = pi * (3 - std::sqrt(5.0));
    for (int i = 0; i < n; ++i)
    {
        const double z = 1 - (2.0 * i + 1) / n;
        // r is the radius of the circle of latitude at height z, so every vector has length 1.
        const double r = std::sqrt(1 - z * z);
        v.push_back({r * std::cos(golden * i), r * std::sin(golden * i), z});
    }
    return v;
}

// The 32 directions of SPS32: the 12 vertices of an icosahedron and the 20 of
// the dual dodecahedron, unit vectors.
std::vector<Vec> pentakisDodecahedron()
{
    // The first loop makes the 12 cyclic permutations of (0, +-1, +-phi). The 8 cube corners and
    // the cyclic permutations of (0, +-1/phi, +-phi) give the other 20. add normalises each point
    // because the two groups have different lengths.
    const double phi = (1 + std::sqrt(5.0)) / 2;
    std::vector<Vec> v;
    const auto add = [&v](double x, double y, double z)
    {
        const double n = std::sqrt(x * x + y * y + z * z);
        v.push_back({x / n, y / n, z / n});
    };
    for (double a : {-1.0, 1.0})
        for (double b : {-phi, phi})
        {
            add(0, a, b);
            add(a, b, 0);
            add(b, 0, a);
        }
    for (double x : {-1.0, 1.0})
        for (double y : {-1.0, 1.0})
            for (double z : {-1.0, 1.0})
                add(x, y, z);
    for (double a : {-1 / phi, 1 / phi})
        for (double b : {-phi, phi})
        {
            add(0, a, b);
            add(a, b, 0);
            add(b, 0, a);
        }
    return v;
}

// A sphere seen slightly from above with the points of its front half.
void dottedSphere(Svg& s, const std::vector<Vec>& pts, Pt c, double radius, double dot)
{
    // The outline uses the main stroke; the grey half ellipse from the left edge to the right
    // edge, 0.32 of the radius tall, stands for the equator.
    s.circle(c, radius, stroke);
    s.path("M" + num(c.x - radius) + "," + num(c.y) + " A" + num(radius) + "," + num(radius * 0.32) +
               " 0 0 0 " + num(c.x + radius) + "," + num(c.y),
           guide);
    const double tilt = deg(20), ct = std::cos(tilt), st = std::sin(tilt);
    const double yaw = deg(17), cyaw = std::cos(yaw), syaw = std::sin(yaw);
    for (const auto& q : pts)
    {
        // Turn about the z axis, tilt about the x axis, then look along y (front half only).
        const double x = q.x * cyaw - q.y * syaw, y0 = q.x * syaw + q.y * cyaw;
        const double y = y0 * ct - q.z * st, z = y0 * st + q.z * ct;
        // Points with depth y below 0.05 lie on the back half or on the rim and are skipped.
        if (y < 0.05) continue;
        // Coordinates are scaled to 0.86 of the radius, so with radius 19 a dot centre is at most
        // 16.34 from the middle and even a 1.8 dot stays inside. The dot radius grows with depth
        // from 0.55 to 1 times dot, for example 0.5725 times at depth 0.05.
        s.circle({c.x + radius * 0.86 * x, c.y - radius * 0.86 * z}, dot * (0.55 + 0.45 * y), solid);
    }
}

// Path data through the points, closed or open.
std::string polyline(const std::vector<Pt>& pts, bool closed)
{
    std::string d;
    for (const auto& q : pts)
    {
        d += d.empty() ? 'M' : 'L';
        d += num(q.x);
        d += ',';
        d += num(q.y);
        d += ' ';
    }
    // Every point is followed by a space: for a closed path Z takes the place after the last
    // space, and for an open one the trailing space is removed.
    if (closed)
        d += 'Z';
    else
        d.pop_back();
    return d;
}

// The microphone seen from the side: a sphere on a stem.
void microphone(Svg& s, Pt head, double r)
{
    s.circle(head, r, stroke);
    for (int i = -1; i <= 1; ++i)
    {
        // half is the half-width of the circle at height 0.5 r i, since sqrt(r^2 - (0.5 r i)^2) =
        // r sqrt(1 - 0.25 i^2); the middle chord spans the full diameter and the other two about
        // 0.87 of it.
        const double half = r * std::sqrt(1 - 0.25 * i * i), y = head.y + 0.5 * r * i;
        s.path(polyline({{head.x - half, y}, {head.x + half, y}}, false), guide);
    }
    // The stem is a filled trapezoid from 0.6 below the sphere to 13 below it, 4.4 wide at the top
    // and narrowing to 3.2.
    s.path(polyline({{head.x - 2.2, head.y + r + 0.6},
                     {head.x - 1.6, head.y + r + 13},
                     {head.x + 1.6, head.y + r + 13},
                     {head.x + 2.2, head.y + r + 0.6}},
                    true),
           solid);
}

void arrow(Svg& s, Pt from, Pt to)
{
    s.line(from, to, stroke);
    // The head is a filled triangle with its tip at to and its two back corners 5 units back,
    // along directions 0.45 radians either side of the shaft.
    const double a = std::atan2(to.y - from.y, to.x - from.x);
    const Pt l{to.x - 5 * std::cos(a - 0.45), to.y - 5 * std::sin(a - 0.45)};
    const Pt r{to.x - 5 * std::cos(a + 0.45), to.y - 5 * std::sin(a + 0.45)};
    s.polygon({to, l, r}, solid);
}

// Channel directions of the loudspeaker formats (degrees, counter-clockwise from the front).
std::vector<Speaker> surround(bool lfe, bool seven)
{
    // Front left, front right and centre come first, then the optional LFE. After them come sides
    // at +-90 and backs at +-135 for the seven-channel formats, or surrounds at +-110 for five.
    std::vector<Speaker> v = {{30, Layer::ear}, {-30, Layer::ear}, {0, Layer::ear}};
    if (lfe) v.push_back({0, Layer::lfe});
    if (seven)
        v.insert(v.end(), {{90, Layer::ear}, {-90, Layer::ear}, {135, Layer::ear}, {-135, Layer::ear}});
    else
        v.insert(v.end(), {{110, Layer::ear}, {-110, Layer::ear}});
    return v;
}

// withHigh takes the list by value and appends one high speaker per azimuth, returning the
// extended copy.
std::vector<Speaker> withHigh(std::vector<Speaker> v, std::initializer_list<double> az)
{
    for (double a : az)
        v.push_back({a, Layer::high});
    return v;
}

void write(const std::string& folder, const std::string& name, const Svg& s, int& count)
{
    // Binary mode keeps the newlines as written. The folder must already exist, since nothing here
    // creates it, and a failed open or write throws; main turns that into status 1 before any
    // later icon is written.
    std::ofstream out(folder + "/" + name, std::ios::binary);
    out << s.text();
    if (!out) throw std::runtime_error("cannot write " + folder + "/" + name);
    // count rises only after a write that left the stream good, and main compares it with 37.
    ++count;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: make_icons <folder>\n";
        return 2;
    }
    const std::string dir = argv[1];
    int count = 0;
    try
    {
        // Each pattern icon is a fresh Svg with the guide circle, one outline per gain function
        // and the centre dot.
        const auto one = [&](const char* name, std::vector<std::function<double(double)>> gs)
        {
            Svg s;
            patterns(s, gs);
            write(dir, name, s, count);
        };
        // A constant gain of 1 draws its outline on top of the guide circle at radius 19.
        one("icon-OMNI.svg", {[](double) { return 1.0; }});
        one("icon-CARDIOID.svg", {firstOrder(0.5, 0)});
        one("icon-HYPERCARDIOID.svg", {firstOrder(0.25, 0)});
        one("icon-FIG8-0.svg", {firstOrder(0, 0)});
        one("icon-FIG8-90.svg", {firstOrder(0, deg(90))});
        one("icon-HIDIR.svg", {maxDirectivity(4, 0)});
        one("icon-XY.svg", {firstOrder(0.5, deg(45)), firstOrder(0.5, deg(-45))});
        one("icon-BLUMLEIN.svg", {firstOrder(0, deg(45)), firstOrder(0, deg(-45))});
        one("icon-VOICE1.svg", {solo(0)});
        one("icon-VOICE2.svg", {solo(0), solo(deg(180))});
        one("icon-VOICE3.svg", {solo(deg(120)), solo(deg(240)), solo(0)});
        one("icon-VOICE4.svg", {solo(deg(90)), solo(deg(270)), solo(0), solo(deg(180))});
        one("icon-VOICE6.svg",
            {solo(deg(60)), solo(deg(300)), solo(0), solo(deg(120)), solo(deg(240)), solo(deg(180))});

        {
            // Ultra sensitive: a broad front lobe over a faint, small wave.
            Svg s;
            // omni 0.6 leaves a rear gain of 0.2, a small bump of radius 3.8 behind the centre.
            patterns(s, {firstOrder(0.6, 0)});
            // The wave runs 24 steps from x 12 to 36 along y = 41, with amplitude 1.2 and a period
            // of 8 units, since the phase advances pi/4 per step.
            std::string d = "M12,41";
            for (int i = 1; i <= 24; ++i)
                d += " L" + num(12 + i) + "," + num(41 - 1.2 * std::sin(i * pi / 4));
            s.path(d, thin);
            write(dir, "icon-LOWNOISE.svg", s, count);
        }
        {
            // ORTF: two cardioids at +-55 degrees from capsules set apart.
            Svg s;
            s.circle({cx, cy}, 19, guide);
            for (double side : {1.0, -1.0})
            {
                // side 1 puts the capsule 4.5 left of centre looking 55 degrees to the left, and
                // side -1 mirrors it to the right; both sit 2 below the centre.
                const Pt c{cx - side * 4.5, cy + 2};
                s.path(polarPath(firstOrder(0.5, side * deg(55)), 15, c), stroke);
                s.circle(c, 1.6, solid);
            }
            write(dir, "icon-ORTF.svg", s, count);
        }
        {
            // Dummy head from above: head, nose and two ears.
            Svg s;
            s.add("<ellipse cx=\"24\" cy=\"25\" rx=\"12.5\" ry=\"15\" " + stroke + "/>");
            s.path("M21.5,10.4 L24,6 L26.5,10.4", stroke);
            s.add("<ellipse cx=\"10.5\" cy=\"25\" rx=\"2.2\" ry=\"5\" " + solid + "/>");
            s.add("<ellipse cx=\"37.5\" cy=\"25\" rx=\"2.2\" ry=\"5\" " + solid + "/>");
            s.path("M17,30 Q24,36 31,30", guide);
            write(dir, "icon-HRTF.svg", s, count);
        }
        {
            // Ambisonics of order n: the omni circle and the 2n lobes of the highest order.
            const struct
            {
                const char* name;
                int order;
            } orders[] = {{"icon-FOA.svg", 1}, {"icon-SOA.svg", 2}, {"icon-TOA.svg", 3}};
            for (const auto& o : orders)
            {
                Svg s;
                s.circle({cx, cy}, 19, guide);
                const int n = o.order;
                // |cos(n a)| and |sin(n a)| each have 2n lobes, the sine rotated by 90/n degrees
                // against the cosine. Order 1 gives a front-back figure-of-eight in the main
                // stroke and a left-right one in the thin stroke, and the circle of radius 5.5 is
                // the omni component.
                s.path(polarPath([n](double a) { return std::cos(n * a); }, 19), stroke);
                s.path(polarPath([n](double a) { return std::sin(n * a); }, 19), thin);
                s.circle({cx, cy}, 5.5, stroke);
                write(dir, o.name, s, count);
            }
        }

        const auto speakers = [&](const char* name, const std::vector<Speaker>& v)
        {
            Svg s;
            layout(s, v);
            write(dir, name, s, count);
        };
        speakers("icon-SURROUND5_0.svg", surround(false, false));
        speakers("icon-SURROUND5_1.svg", surround(true, false));
        speakers("icon-SURROUND7_1.svg", surround(true, true));
        // The Atmos formats add a pair of highs at +-90 over 7.1 for .2, and four highs at +-45
        // and +-135 for .4.
        speakers("icon-ATMOS7_1_2.svg", withHigh(surround(true, true), {90, -90}));
        speakers("icon-ATMOS7_1_4.svg", withHigh(surround(true, true), {45, -45, 135, -135}));
        speakers("icon-AURO9_1.svg", withHigh(surround(true, false), {30, -30, 110, -110}));
        {
            // Auro 11.1 adds a centre high and the overhead top speaker to the four highs of 9.1.
            auto v = withHigh(surround(true, false), {30, -30, 0, 110, -110});
            v.push_back({0, Layer::top});
            speakers("icon-AURO11_1.svg", v);
        }
        {
            // Auro 13.1 sits on a 7.1 base; the centre high is pushed after the top speaker, which
            // changes only the drawing order.
            auto v = withHigh(surround(true, true), {30, -30, 110, -110});
            v.push_back({0, Layer::top});
            v.push_back({0, Layer::high});
            speakers("icon-AURO13_1.svg", v);
        }
        // IMAX 6 has no LFE entry, so no subwoofer box appears.
        speakers("icon-IMAX6.svg", {{30, Layer::ear},
                                    {-30, Layer::ear},
                                    {0, Layer::ear},
                                    {0, Layer::high},
                                    {110, Layer::ear},
                                    {-110, Layer::ear}});
        speakers("icon-IMAX12.svg", withHigh({{30, Layer::ear},
                                              {-30, Layer::ear},
                                              {0, Layer::ear},
                                              {0, Layer::high},
                                              {135, Layer::ear},
                                              {-135, Layer::ear},
                                              {90, Layer::ear},
                                              {-90, Layer::ear}},
                                             {30, -30, 135, -135}));
        speakers("icon-VARNOK22_2.svg",
                 {{60, Layer::ear},   {-60, Layer::ear},   {0, Layer::ear},    {0, Layer::lfe},
                  {135, Layer::ear},  {-135, Layer::ear},  {30, Layer::ear},   {-30, Layer::ear},
                  {180, Layer::ear},  {0, Layer::lfe},     {90, Layer::ear},   {-90, Layer::ear},
                  {45, Layer::high},  {-45, Layer::high},  {0, Layer::high},   {0, Layer::top},
                  {135, Layer::high}, {-135, Layer::high}, {90, Layer::high},  {-90, Layer::high},
                  {180, Layer::high}, {0, Layer::below},   {45, Layer::below}, {-45, Layer::below}});

        {
            // Mach1: the eight corners of a cube.
            Svg s;
            // This is an oblique projection: the back square b is the front square f shifted o
            // right and o up, and f itself is offset half of o the other way, so the middle of the
            // cube stays at the centre.
            const double a = 11, o = 6; // half side, depth offset
            const Pt f[4] = {{cx - a - o / 2, cy - a + o / 2},
                             {cx + a - o / 2, cy - a + o / 2},
                             {cx + a - o / 2, cy + a + o / 2},
                             {cx - a - o / 2, cy + a + o / 2}};
            Pt b[4];
            for (int i = 0; i < 4; ++i)
                b[i] = {f[i].x + o, f[i].y - o};
            for (int i = 0; i < 4; ++i)
            {
                // The back edges and the four depth edges are grey guides drawn first, so the
                // black front edges and corner dots paint over them.
                s.line(b[i], b[(i + 1) % 4], guide);
                s.line(f[i], b[i], guide);
            }
            for (int i = 0; i < 4; ++i)
                s.line(f[i], f[(i + 1) % 4], thin);
            for (int i = 0; i < 4; ++i)
            {
                s.circle(f[i], 3, solid);
                // Back corners get dots of radius 2.4, against 3 for the front ones.
                s.circle(b[i], 2.4, solid);
            }
            write(dir, "icon-SPS8.svg", s, count);
        }
        {
            Svg s;
            // The 32 normalised directions go through dottedSphere's rotation, so only those on
            // the facing half appear.
            dottedSphere(s, pentakisDodecahedron(), {cx, cy}, 19, 1.8);
            write(dir, "icon-SPS32.svg", s, count);
        }
        {
            // The raw array: all 84 capsules on the sphere.
            Svg s;
            // The 84 spiral points use dots of 1.3, smaller than the 1.8 of SPS32.
            dottedSphere(s, spiral(84), {cx, cy}, 19, 1.3);
            write(dir, "icon-RAW.svg", s, count);
        }
        {
            Svg s;
            // With the head at y 17 and radius 12, the stem ends at y 42.
            microphone(s, {24, 17}, 12);
            write(dir, "icon-tvk3.svg", s, count);
        }
        {
            // Vertical: the source lies in the array's plane, level with the logo.
            Svg s;
            microphone(s, {29, 17}, 10);
            s.circle({29, 17}, 2, solid);
            // The arrow tip stops at x 15.5, 3.5 short of the sphere's left edge at 19, level with
            // the dot in the middle.
            arrow(s, {3, 17}, {15.5, 17});
            write(dir, "vertical.svg", s, count);
        }
        {
            // Side address: the source faces the array's plane (arrow into the page).
            Svg s;
            s.circle({24, 22}, 16, stroke);
            s.circle({24, 22}, 8, thin);
            s.circle({24, 22}, 3, solid);
            // The stem starts at y 38.5, just under the outer circle's bottom at 38.
            s.path("M21.8,38.5 L22.4,46 L25.6,46 L26.2,38.5 Z", solid);
            write(dir, "side-address.svg", s, count);
        }
        {
            // Undefined: the array with a question mark.
            Svg s;
            microphone(s, {17, 17}, 10);
            // The question mark is a hooked cubic curve with a dot below it, to the right of the
            // microphone.
            s.path("M30,14 C30,7 42,7 42,14 C42,19 36,19 36,25", stroke);
            s.circle({36, 31}, 1.6, solid);
            write(dir, "undefined.svg", s, count);
        }
    }
    catch (const std::exception& e)
    {
        std::cerr << "make_icons: " << e.what() << "\n";
        return 1;
    }
    std::cout << "make_icons: wrote " << count << " icons to " << dir << "\n";
    return count == 37 ? 0 : 1;
}
