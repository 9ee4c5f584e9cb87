#include "platform/speech/whisper/Kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/speech/whisper/HalfTokens.h"

namespace platform::whisper::kernels {

namespace {

// Eight lanes, as one AVX register or two SSE ones.
typedef float V __attribute__((vector_size(32)));
typedef std::int32_t VI __attribute__((vector_size(32)));
constexpr int kLanes = 8;

[[gnu::always_inline]] inline V load(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store(float* p, V v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline V splat(float x) { return V{} + x; }
[[gnu::always_inline]] inline V vmax(V a, V b) { return a > b ? a : b; }

// e^x for x <= 0 (below -87, about 0), to about 2e-7 relative: x = n ln 2 + r
// with |r| <= ln 2 / 2, a degree-6 polynomial for e^r, 2^n built in the
// exponent bits.
[[gnu::always_inline]] inline V expNonPositive(V x) {
    x = vmax(x, splat(-87.0f));
    const V round = splat(12582912.0f);  // 1.5 * 2^23: adding it rounds to an integer
    const V t = x * 1.44269504088896341f + round;
    const V n = t - round;
    const V r = (x - n * 0.693145751953125f) - n * 1.42860682030941723e-06f;
    V p = splat(1.0f / 720);
    p = p * r + 1.0f / 120;
    p = p * r + 1.0f / 24;
    p = p * r + 1.0f / 6;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    VI ti;
    std::memcpy(&ti, &t, sizeof ti);
    const VI bits = (ti - 0x4B400000 + 127) << 23;  // 0x4B400000: the bits of `round`
    V scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}

// erf by Abramowitz and Stegun's 7.1.26 (absolute error below 1.5e-7).
[[gnu::always_inline]] inline V erf(V x) {
    const V sign = x < 0 ? splat(-1.0f) : splat(1.0f);
    const V a = x * sign;
    const V t = 1.0f / (1.0f + 0.3275911f * a);
    V p = splat(1.061405429f);
    p = p * t - 1.453152027f;
    p = p * t + 1.421413741f;
    p = p * t - 0.284496736f;
    p = p * t + 0.254829592f;
    return sign * (1.0f - p * t * expNonPositive(-a * a));
}

[[gnu::always_inline]] inline void softmaxBody(float* row, int n) {
    const int whole = n - n % kLanes;
    V top = splat(-std::numeric_limits<float>::infinity());
    for (int i = 0; i < whole; i += kLanes) top = vmax(top, load(row + i));
    float m = -std::numeric_limits<float>::infinity();
    for (int l = 0; l < kLanes; ++l) m = std::max(m, top[l]);
    for (int i = whole; i < n; ++i) m = std::max(m, row[i]);

    V sum{};
    for (int i = 0; i < whole; i += kLanes) {
        V e = expNonPositive(load(row + i) - m);
        store(row + i, e);
        sum += e;
    }
    float total = 0;
    if (whole < n) {
        float tail[kLanes] = {};
        std::fill(tail, tail + kLanes, -std::numeric_limits<float>::infinity());
        std::copy(row + whole, row + n, tail);
        V e = expNonPositive(load(tail) - m);
        for (int i = whole; i < n; ++i) total += row[i] = e[i - whole];
    }
    for (int l = 0; l < kLanes; ++l) total += sum[l];
    const float inv = 1.0f / total;
    for (int i = 0; i < whole; i += kLanes) store(row + i, load(row + i) * inv);
    for (int i = whole; i < n; ++i) row[i] *= inv;
}

[[gnu::always_inline]] inline void geluBody(float* x, std::size_t n) {
    const std::size_t whole = n - n % kLanes;
    for (std::size_t i = 0; i < whole; i += kLanes) {
        V v = load(x + i);
        store(x + i, 0.5f * v * (1.0f + erf(v * static_cast<float>(M_SQRT1_2))));
    }
    for (std::size_t i = whole; i < n; ++i)
        x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * static_cast<float>(M_SQRT1_2)));
}

// Where the processor has them, 256-bit registers and fused multiply-adds:
// the same code compiled twice, chosen at the first call. (Not by the
// compiler's function clones: their resolvers run before a sanitizer's
// runtime is up, and crash it.)
#if defined(__x86_64__) && defined(__GNUC__)
bool hasWide() {
    static const bool wide = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        const bool f16c = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C);
        return f16c && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return wide;
}
[[gnu::target("avx2,fma")]] void softmaxWide(float* row, int n) { softmaxBody(row, n); }
[[gnu::target("avx2,fma")]] void geluWide(float* x, std::size_t n) { geluBody(x, n); }
#endif

}  // namespace

void softmax(float* row, int n) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (hasWide()) return softmaxWide(row, n);
#endif
    softmaxBody(row, n);
}

void gelu(float* x, std::size_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (hasWide()) return geluWide(x, n);
#endif
    geluBody(x, n);
}

namespace {

void gemvHalfPlain(const std::uint16_t* w, const float* x, float* y, int first, int last, int cols) {
    for (int r = first; r < last; ++r) {
        const std::uint16_t* row = w + static_cast<std::size_t>(r) * cols;
        float sum = 0;
        for (int i = 0; i < cols; ++i) sum += fromHalf(row[i]) * x[i];
        y[r] = sum;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Sixteen halves at a time, widened by F16C and summed with FMA.
[[gnu::target("avx2,fma,f16c")]] void gemvHalfWide(const std::uint16_t* w, const float* x, float* y,
                                                   int first, int last, int cols) {
    const int whole = cols - cols % 16;
    for (int r = first; r < last; ++r) {
        const std::uint16_t* row = w + static_cast<std::size_t>(r) * cols;
        __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
        for (int i = 0; i < whole; i += 16) {
            a = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i))),
                                _mm256_loadu_ps(x + i), a);
            b = _mm256_fmadd_ps(
                _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i + 8))),
                _mm256_loadu_ps(x + i + 8), b);
        }
        a = _mm256_add_ps(a, b);
        __m128 s = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
        s = _mm_hadd_ps(s, s);
        s = _mm_hadd_ps(s, s);
        float sum = _mm_cvtss_f32(s);
        for (int i = whole; i < cols; ++i) sum += fromHalf(row[i]) * x[i];
        y[r] = sum;
    }
}

#endif

}  // namespace

void gemvHalf(const std::uint16_t* w, const float* x, float* y, int first, int last, int cols) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (hasWide()) return gemvHalfWide(w, x, y, first, last, cols);
#endif
    gemvHalfPlain(w, x, y, first, last, cols);
}

}  // namespace platform::whisper::kernels
