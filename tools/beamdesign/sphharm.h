// Legendre polynomials, real spherical harmonics (ACN order, SN3D and
// orthonormal) and the axisymmetric pattern helpers of the design tool.
#pragma once

#include "arraymodel/arraymodel.h"

#include <functional>
#include <vector>

namespace tervik::beamdesign
{
using model::Vec3;

// P_0(x) .. P_{count-1}(x) into out.
void legendre(double x, int count, double* out);

// Real spherical harmonics up to order N of a unit vector (world frame: x front,
// y left, z up), ACN index n*n + n + m, SN3D normalisation without the
// Condon-Shortley phase (the AmbiX convention): Y_00 = 1, Y_1-1 = y, Y_10 = z, Y_11 = x.
// out holds (N+1)^2 values.
void shSN3D(int order, const Vec3& d, double* out);
// Orthonormal over the sphere: SN3D * sqrt((2n+1) / (4 pi)).
void shOrthonormal(int order, const Vec3& d, double* out);

// Legendre coefficients a_n (n = 0..order) of an axisymmetric pattern given as a
// function of the cosine of the angle from its axis: pattern = sum a_n P_n(cos).
std::vector<double> legendreCoefficients(const std::function<double(double)>& pattern, int order);

// Max-rE weights of order N (3-D): g_n = P_n(cos(137.9 deg / (N + 1.51))).
std::vector<double> maxReWeights(int order);

// A near-uniform grid of count directions (golden-angle spiral), unit vectors.
std::vector<Vec3> spiralGrid(int count);
} // namespace tervik::beamdesign
