#pragma once
// The element-wise steps of the network, written so that they run on
// vector registers: the softmax of attention rows and the GELU of the MLPs
// together cost as much as the matrix products when left to libm.
#include <cstddef>
#include <cstdint>

namespace platform::whisper::kernels {

// row[0..n) = softmax(row[0..n)).
void softmax(float* row, int n);
// x = x · Φ(x), with the Gaussian's CDF from erf (the models' GELU).
void gelu(float* x, std::size_t n);

// y[first..last) = rows first..last of W · x, W [rows][cols] in IEEE half
// precision.
void gemvHalf(const std::uint16_t* w, const float* x, float* y, int first, int last, int cols);

}  // namespace platform::whisper::kernels
