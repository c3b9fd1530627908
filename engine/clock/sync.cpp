#include "clock/sync.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tervik
{
namespace
{
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Window capacity for a period and a window length: none when the period is not a
// positive finite number or the count does not fit the int32 ranks.
int windowCapacity(double pnom, double T)
{
    if (!(pnom > 0) || !std::isfinite(pnom)) return 0;
    const double n = std::ceil(T / pnom);
    if (!(n > 0) || !(n < 2147483647.0)) return 0;
    return static_cast<int>(n);
}

// Frames by which the capture position is extrapolated from its last callback:
// the elapsed time minus one device block, clamped to one block back and two blocks
// forward. Constants that are not set yet (device not opened) extrapolate nothing.
// `exhausted`: the forward clamp was reached, or there is nothing to extrapolate
// with; a position that stands still then means the capture stands still.
int64_t extrapolatedFrames(int64_t elapsedMicros, double framesPerMicrosecond, double blockFrames,
                           bool& exhausted)
{
    const double b = blockFrames / framesPerMicrosecond; // microseconds per device block
    double delta = std::trunc(static_cast<double>(static_cast<float>(elapsedMicros)) - b);
    if (delta < -b) delta = -b;
    exhausted = !(blockFrames != 0 && framesPerMicrosecond > 0 && std::isfinite(b));
    if (blockFrames != 0 && delta > 2 * b)
    {
        delta = 2 * b;
        exhausted = true;
    }
    const double frames = std::trunc(framesPerMicrosecond * delta);
    if (!(std::fabs(frames) < 1e15)) return 0;
    return static_cast<int64_t>(frames);
}

// Output frames of one nominal period; 0 without an output rate (or for one
// that gives no count).
int64_t nominalFramesOf(double pnom, double outputRate)
{
    const double n = std::round(pnom * outputRate);
    return outputRate > 0 && n >= 1 && n < 1e15 ? static_cast<int64_t>(n) : 0;
}
} // namespace

double Sync2::inverseErf(double v) noexcept
{
    const double lambda = static_cast<double>(std::log(static_cast<float>((1.0 - v) * (1.0 + v))));
    const double a = lambda / 2 + 4.120666747961526;
    const double s = (v > 0) - (v < 0);
    return s * std::sqrt(std::sqrt(a * a - 6.472728191643838 * lambda) - a);
}

Sync2::Sync2(double pnom_, double T_, double maxDly_, double maxRate_, double p_, double margin_)
    : x(NaN), y(NaN), pnom(pnom_), maxRate(maxRate_), maxDly(maxDly_), margin(margin_), lastOut(NaN),
      slewMax(maxRate_ * pnom_), d(NaN), T(T_), p(p_), slopeLow(NaN), slopeHigh(NaN), interceptLow(NaN),
      interceptHigh(NaN), n(windowCapacity(pnom_, T_)),
      nodePool(std::pmr::pool_options{0, 0}, std::pmr::new_delete_resource()), window(&nodePool)
{
    for (int i = 0; i < nQuantiles; ++i)
    {
        const double z = -2.0 + 0.5 * i;
        cdf[i] = (1 + std::erf(z)) / 2;
        probit[i] = inverseErf(2 * cdf[i] - 1);
    }
    plausibleSize = std::max(3 / cdf[0], 3 / (1 - cdf[nQuantiles - 1]));
    ring.assign(static_cast<size_t>(n), 0.0);
    // Warm the node pool: nodes given back stay in the pool for the next inserts.
    for (int i = 0; i <= n; ++i)
        window.insert(0.0);
    window.clear();
    iters.fill(window.end());
}

void Sync2::setTimes(double x_, double y_) noexcept
{
    x = x_;
    y = y_;
}

void Sync2::resetWindow() noexcept
{
    written = 0;
    window.clear();
    iters.fill(window.end());
    ranks.fill(0);
}

void Sync2::updateRanks() noexcept
{
    const int size = static_cast<int>(window.size());
    if (size == 0) return;
    for (int i = 0; i < nQuantiles; ++i)
    {
        int k = static_cast<int>(std::floor(cdf[i] * size));
        if (k >= size) k = size - 1;
        auto it = iters[i];
        int rank = ranks[i];
        while (rank < k)
            ++it, ++rank;
        while (rank > k)
            --it, --rank;
        iters[i] = it;
        ranks[i] = k;
    }
}

void Sync2::removeOldest() noexcept
{
    const int64_t size = static_cast<int64_t>(window.size());
    const double v = ring[static_cast<size_t>((written - size) % n)];
    // Tracked iterators step off the element about to go; their ranks stay right
    // because exactly one element at or below them leaves.
    for (auto& it : iters)
        if (it != window.end() && *it >= v) ++it;
    // One element, even when others hold the same value.
    window.erase(window.lower_bound(v));
    updateRanks();
}

void Sync2::insert(double r) noexcept
{
    if (n == 0) return;
    const auto size = window.size();
    if (size == static_cast<size_t>(n) || (size > 0 && (written & 1))) removeOldest();
    ring[static_cast<size_t>(written % n)] = r;
    ++written;
    const bool wasEmpty = window.empty();
    const auto at = window.insert(r); // after any equal elements
    if (wasEmpty)
        iters.fill(at);
    else
        for (auto& it : iters)
            if (*it > r) --it;
    updateRanks();
}

void Sync2::observe(double r) noexcept
{
    if (n == 0 || !std::isfinite(r)) return;
    const double size = static_cast<double>(window.size());
    if (size >= plausibleSize || size > n / 2.0)
    {
        const double low = (inverseErf(2 * outlierQ - 1) - interceptLow) / slopeLow;
        const double high = (inverseErf(2 * (1 - outlierQ) - 1) - interceptHigh) / slopeHigh;
        if (slopeLow == 0 || slopeHigh == 0 || low > r + 1e-6 || high < r - 1e-6) resetWindow();
    }
    insert(r);
}

double Sync2::quantile(int i) const noexcept
{
    if (window.empty()) return NaN;
    const int size = static_cast<int>(window.size());
    auto it = iters[i];
    auto nx = std::next(it);
    double f = cdf[i] * size - ranks[i] - 0.5;
    if ((f < 0 && ranks[i] > 0) || nx == window.end())
    {
        if (it != window.begin()) --it;
        --nx; // never the first: it follows it
        f += 1;
    }
    return *it + f * (*nx - *it);
}

void Sync2::fitLines() noexcept
{
    std::array<double, nQuantiles> q;
    for (int i = 0; i < nQuantiles; ++i)
        q[i] = quantile(i);
    auto fit = [&](int first, double& slope, double& intercept)
    {
        double qm = 0, zm = 0;
        for (int i = first; i < first + 5; ++i)
            qm += q[i], zm += probit[i];
        qm /= 5, zm /= 5;
        double sqz = 0, sqq = 0;
        for (int i = first; i < first + 5; ++i)
        {
            sqz += (q[i] - qm) * (probit[i] - zm);
            sqq += (q[i] - qm) * (q[i] - qm);
        }
        slope = sqq >= 1e-12 ? sqz / sqq : 0;
        intercept = zm - qm * slope;
    };
    fit(0, slopeLow, interceptLow);
    fit(4, slopeHigh, interceptHigh);
}

Sync2::Interval Sync2::step(double r, double period) noexcept
{
    if (n > 0)
    {
        observe(r);
        fitLines();
    }

    // The observation value at probability p on the fitted line.
    const double slope = p < 0.5 ? slopeLow : slopeHigh;
    const double intercept = p < 0.5 ? interceptLow : interceptHigh;
    double est = slope == 0 ? NaN : (inverseErf(2 * p - 1) - intercept) / slope;
    if (!std::isfinite(est)) est = NaN;

    // The slew is a rate: a shorter block moves the delay less.
    const double slewNow = maxRate * period;
    if (std::isnan(d))
        d = est;
    else if (!std::isnan(est))
        d = est > d + slewNow ? d + slewNow : est < d - slewNow ? d - slewNow : est;
    const double d1 = d;

    // Supervision against the signal captured so far.
    const double lead = x - y;
    bool late = false, jump = false, dropped = false;
    if (est - d1 > 60 * maxRate)
    {
        const int b0 = bad++;
        if (lead - d1 + margin < 0 || b0 >= 3)
            jump = true;
        else
            late = true;
    }
    else
    {
        bad = 0;
        if (lead - d1 + margin < 0)
        {
            d = NaN;
            dropped = true;
            if (lead - est > maxDly)
                resetWindow();
            else
                d = est;
        }
        else
            late = true;
    }
    if (late && lead - d1 > maxDly) jump = true;
    if (jump)
    {
        d = NaN;
        dropped = true;
        if (lead - est > maxDly || bad > 4)
            resetWindow();
        else
            d = est;
    }

    if (std::isnan(d1))
    {
        lastOut = NaN; // a re-lock starts afresh instead of catching up in one block
        return {NaN, NaN};
    }
    // A block shorter than the nominal one ends that much earlier: the next block
    // starts there, and the longest one still ends behind the captured signal.
    const double shortBy = pnom - period;
    const Interval out{(std::isnan(lastOut) ? d1 : lastOut) + y - pnom - margin, d1 + y - shortBy - margin};
    // A delay the supervision threw away is not joined to: the next block starts
    // at its own delay rather than squeezing the whole change into one block.
    lastOut = dropped ? NaN : d1;
    return out;
}

Clock::Clock(const ClockState& s, ClockInput* input_)
    : pnom(s.pnom), outputRate(s.outputRate > 0 && std::isfinite(s.outputRate) ? s.outputRate : 0), T(s.T),
      maxDly(s.maxDly), maxRate(s.maxRate), p(s.p), margin(s.margin),
      sync(std::make_shared<Sync2>(s.pnom, s.T, s.maxDly, s.maxRate, s.p, s.margin)), input(input_),
      nominalFrames(nominalFramesOf(s.pnom, outputRate)), start(NaN), end(NaN)
{
}

void Clock::advance(SteadyTime now, int frames, bool continues) noexcept
{
    // Output time at the block's start, and the block's own length.
    const bool counting = outputRate > 0;
    const double y =
        counting ? static_cast<double>(outputFrames) / outputRate : static_cast<double>(callbacks) * pnom;
    const double period = counting && frames > 0 ? frames / outputRate : pnom;
    bool observe = true;
    const int64_t framesNow = counting ? (frames > 0 ? frames : nominalFrames) : 0;
    if (counting)
    {
        // One observation per nominal period of output time: short blocks would
        // otherwise fill the window with a fraction of T.
        observe = outputFrames >= nextObservation;
        if (observe) nextObservation = std::max(nextObservation + nominalFrames, outputFrames);
        outputFrames += framesNow;
    }
    ++callbacks;

    CaptureClock* capture = input ? input->captureClock() : nullptr;
    if (!capture)
    {
        start = end = NaN;
        return;
    }
    SteadyTime t0;
    int64_t counted;
    double framesPerMicrosecond, blockFrames;
    float fs;
    {
        std::lock_guard<std::mutex> lock(capture->callbackMutex);
        t0 = capture->lastCallback;
        counted = capture->capturedFrames();
        framesPerMicrosecond = capture->framesPerMicrosecond;
        blockFrames = capture->blockFrames;
        fs = capture->deviceRate;
    }
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - t0).count() / 1000;
    bool exhausted = false;
    const int64_t pos = counted + extrapolatedFrames(elapsed, framesPerMicrosecond, blockFrames, exhausted);
    input->capturePos = pos;
    input->captureCount = capture->capturedFrames();

    // The capture stands still when its position has not moved since the previous
    // step. Counting frames, two steps at one moment (a host's block split in
    // two, run back to back, or the pieces of one long block) see the same
    // position too: that is no standstill while the capture's extrapolation runs
    // and, for callbacks of their own, the blocks since it last moved stay within
    // a nominal period of the time that passed (more is an output catching up
    // after a stall, which would outrun the capture).
    if (pos == lastPos)
    {
        const double elapsedFrames = std::chrono::duration<double>(now - movedAt).count() * outputRate;
        if (!counting || exhausted ||
            (!continues && static_cast<double>(outputFrames - framesNow - movedFrames) - elapsedFrames >=
                               static_cast<double>(nominalFrames)))
        {
            start = end = 0;
            return;
        }
    }
    else
    {
        movedAt = now;
        movedFrames = outputFrames - framesNow;
    }
    lastPos = pos;
    const double x = static_cast<double>(input->captureCount) / fs;
    sync->setTimes(x, y);

    // Raw mode: no estimation, the block ends where the capture stands.
    if (T == pnom && pnom > 0 && std::isfinite(pnom))
    {
        end = x;
        start = x - period;
        return;
    }

    const double r = observe ? static_cast<double>(pos) / fs - y : NaN;
    const auto interval = sync->step(r, period);
    start = interval.start;
    end = interval.end;
}
} // namespace tervik
