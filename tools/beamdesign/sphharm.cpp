/*
 * Computes Legendre polynomials with a three-term recurrence, and real spherical harmonics from
 * associated Legendre functions placed by ACN index; the orthonormal set is the SN3D set rescaled
 * degree by degree. Axisymmetric patterns are projected onto Legendre polynomials by midpoint
 * quadrature. Max-rE weights are Legendre values at a single cosine. The golden-angle spiral gives
 * sampling directions. Results go into arrays the caller sizes, or into vectors sized from the
 * order.
 */
#include "sphharm.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tervik::beamdesign
{
void legendre(double x, int count, double* out)
{
    if (count > 0) out[0] = 1.0;
    if (count > 1) out[1] = x;
    // Bonnet's recurrence (n+1)P_{n+1} = (2n+1)xP_n - nP_{n-1}; at x = 0.5 it gives P_2 =
    // (3*0.5*0.5 - 1)/2 = -0.125. A count of 0 writes nothing.
    for (int n = 1; n + 1 < count; ++n)
        out[n + 1] = ((2 * n + 1) * x * out[n] - n * out[n - 1]) / (n + 1);
}

void shSN3D(int order, const Vec3& d, double* out)
{
    const double z = std::clamp(d.z, -1.0, 1.0);
    const double az = std::atan2(d.y, d.x);
    // s is the sine of the polar angle; the max keeps rounding from making sqrt negative.
    const double s = std::sqrt(std::max(0.0, 1.0 - z * z));
    for (int m = 0; m <= order; ++m)
    {
        // Associated Legendre P_m^m, P_{m+1}^m, ... without the Condon-Shortley phase.
        double pmm = 1.0;
        // P_m^m = (2m-1)!! s^m; for m = 2 this is 1*3*s*s.
        for (int i = 1; i <= m; ++i)
            pmm *= (2 * i - 1) * s;
        double prev = 0.0, cur = pmm;
        for (int n = m; n <= order; ++n)
        {
            if (n > m)
            {
                // The first step up uses P_{m+1}^m = (2m+1) z P_m^m. Later steps use (n-m)P_n^m =
                // (2n-1) z P_{n-1}^m - (n+m-1) P_{n-2}^m.
                const double next = n == m + 1 ? z * (2 * m + 1) * pmm
                                               : ((2 * n - 1) * z * cur - (n + m - 1) * prev) / (n - m);
                prev = cur;
                cur = next;
            }
            // sqrt((2 - delta_m0) (n-m)! / (n+m)!)
            double ratio = 1.0;
            // Divides by n-m+1 .. n+m, giving (n-m)!/(n+m)!. For n = m = 1 the ratio is 1/2, so
            // norm = sqrt(2*1/2) = 1 and Y_11 = s cos(az) = x.
            for (int i = n - m + 1; i <= n + m; ++i)
                ratio /= i;
            const double norm = std::sqrt((m == 0 ? 1.0 : 2.0) * ratio);
            // Degree n is centred at n(n+1): cosines go to +m and sines to -m. For n = 1 the
            // centre is 2, x goes to 3 and y to 1.
            const int base = n * n + n;
            if (m == 0)
                out[base] = norm * cur;
            else
            {
                out[base + m] = norm * cur * std::cos(m * az);
                out[base - m] = norm * cur * std::sin(m * az);
            }
        }
    }
}

void shOrthonormal(int order, const Vec3& d, double* out)
{
    shSN3D(order, d, out);
    for (int n = 0; n <= order; ++n)
        for (int i = n * n; i < (n + 1) * (n + 1); ++i)
            out[i] *= std::sqrt((2 * n + 1) / (4 * std::numbers::pi));
}

std::vector<double> legendreCoefficients(const std::function<double(double)>& pattern, int order)
{
    // A fine midpoint rule: errors near 1e-7 for the smooth patterns used here.
    constexpr int kSteps = 4000;
    std::vector<double> a(order + 1, 0.0), p(order + 1);
    for (int i = 0; i < kSteps; ++i)
    {
        // Midpoint of interval i of width 2/kSteps; v already includes that width.
        const double x = -1.0 + (i + 0.5) * 2.0 / kSteps;
        legendre(x, order + 1, p.data());
        const double v = pattern(x) * 2.0 / kSteps;
        for (int n = 0; n <= order; ++n)
            a[n] += v * p[n];
    }
    // Divides by the norm of P_n, whose integral of the square over [-1, 1] is 2/(2n+1).
    for (int n = 0; n <= order; ++n)
        a[n] *= (2 * n + 1) / 2.0;
    return a;
}

std::vector<double> maxReWeights(int order)
{
    std::vector<double> g(order + 1);
    legendre(std::cos(137.9 * std::numbers::pi / 180.0 / (order + 1.51)), order + 1, g.data());
    return g;
}

std::vector<Vec3> spiralGrid(int count)
{
    std::vector<Vec3> grid(count);
    const double golden = std::numbers::pi * (3.0 - std::sqrt(5.0));
    for (int i = 0; i < count; ++i)
    {
        // Heights are the centres of count equal bands in (-1, 1), and azimuth advances by the
        // golden angle. A count of 1 gives the equator point (1, 0, 0).
        const double z = 1.0 - (2.0 * i + 1.0) / count;
        const double r = std::sqrt(1.0 - z * z);
        grid[i] = {r * std::cos(golden * i), r * std::sin(golden * i), z};
    }
    return grid;
}
} // namespace tervik::beamdesign
