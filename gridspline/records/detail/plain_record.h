// Runs of records of the form nearly every line of a grid file has, read with a few vector
// operations each: an optional minus, then digits with at most one point among them (at least
// one digit), then the line end (LF, or CR LF), at most 16 bytes before the line feed. The
// one-value statement spends most of its time on such records finding the line feed and walking
// the digits one branch at a time; here the line feeds of 64 bytes are found at once, and one
// 16-byte load per record settles its form and gives its digits.
//
// What this accepts, the one-value statement reads to the same bits: such a token is one the
// number syntax's fast path (read_plain_number) converts by one exact operation. Anything else
// (blanks, an exponent, a plus, a longer token, a record that is not complete in the bytes
// given) is declined, and the caller reads it the general way.
#pragma once

#include <cstddef>
#include <cstdint>

#include <gridspline/records/detail/number_text.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gridspline::rec::detail {

#if defined(__SSE2__)

// Sixteen zero bytes, then sixteen 0xFF: loaded at offset n, the lanes 16 - n .. 15 are set.
alignas(64) inline constexpr unsigned char kLastLanes[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The number written by the decimal digit values in the 16 lanes of d, lane 0 the most
// significant (lanes that are no digit must hold 0): lanes are weighted in pairs, then fours,
// then eights, each step exact in its integer width (99 and 9999 in 16 bits, 99999999 in 32).
[[gnu::always_inline]] inline std::uint64_t lane_number(__m128i d) noexcept {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ten_one = _mm_set1_epi32(0x0001000A);  // 16-bit lanes 10, 1, 10, 1, ...
  const __m128i pairs_lo = _mm_madd_epi16(_mm_unpacklo_epi8(d, zero), ten_one);
  const __m128i pairs_hi = _mm_madd_epi16(_mm_unpackhi_epi8(d, zero), ten_one);
  const __m128i pairs = _mm_packs_epi32(pairs_lo, pairs_hi);  // eight 2-digit numbers
  const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));  // 100, 1
  const __m128i fours16 = _mm_packs_epi32(fours, fours);  // four 4-digit numbers, twice
  const __m128i eights = _mm_madd_epi16(fours16, _mm_set1_epi32(0x00012710));  // 10000, 1
  const auto high = static_cast<std::uint32_t>(_mm_cvtsi128_si32(eights));
  const auto low = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(eights, 4)));
  return std::uint64_t{high} * 100000000u + low;
}

// The token [p, end) of a record (1 to 16 bytes, the line end excluded) into `value`, if it is
// an optional minus and then digits with at most one point (at least one digit); returns false,
// value untouched, otherwise. One load of the 16 bytes that end at `end` (which must be
// readable; the bytes before the token are ignored) settles the form and gives the digits.
[[gnu::always_inline]] inline bool plain_parts(const char* p, const char* end,
                                               double& numerator, double& divisor) noexcept {
  const bool negative = p[0] == '-';
  const auto lanes = static_cast<unsigned>(end - p) - (negative ? 1u : 0u);  // digits, point
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  const auto mask = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
  const unsigned digits = mask(_mm_and_si128(_mm_cmpgt_epi8(d, _mm_set1_epi8(-1)),
                                             _mm_cmplt_epi8(d, _mm_set1_epi8(10))));
  const unsigned points = mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')));
  // The token's lanes are the last `lanes` of the 16.
  const unsigned token = (0xFFFFu << (16 - lanes)) & 0xFFFFu;
  const unsigned token_points = points & token;
  if (lanes == 0 || ((digits | points) & token) != token || (digits & token) == 0 ||
      (token_points & (token_points - 1u)) != 0) {
    return false;
  }
  std::uint64_t m;
  unsigned fraction = 0;
  if (token_points == 0) {
    const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLastLanes + lanes));
    m = lane_number(_mm_and_si128(d, keep));
  } else {
    // The digits before the point move up one lane onto it, so that all the digits are the
    // last lanes - 1 lanes, in order.
    fraction = 15u - static_cast<unsigned>(__builtin_ctz(token_points));
    const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLastLanes + fraction));
    const __m128i joined = _mm_or_si128(_mm_and_si128(d, after),
                                        _mm_andnot_si128(after, _mm_slli_si128(d, 1)));
    const __m128i keep =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLastLanes + (lanes - 1)));
    m = lane_number(_mm_and_si128(joined, keep));
  }
  // What read_plain_number does with this token: at most 16 digits, so one exact operation
  // when the mantissa is below 2^53 (the rare 16-digit mantissa beyond is declined, and
  // from_chars reads it there). That operation is exact_decimal's m / 10^fraction, negated
  // for a minus; it is left to the caller, as the signed mantissa's division by 10^fraction:
  // rounding to nearest is symmetric, so dividing -m is negating m's quotient, and dividing by
  // 10^0 = 1 is exact_decimal's m * 10^0. A zero mantissa gives the signed zero of its shortcut.
  if (m >= std::uint64_t{1} << 53) return false;
  const auto magnitude = static_cast<double>(m);
  numerator = negative ? -magnitude : magnitude;
  divisor = kExactPow10Double[fraction];
  return true;
}

// The line feeds among the 64 bytes at p, one bit per byte.
[[gnu::always_inline]] inline std::uint64_t line_feeds64(const char* p) noexcept {
  const __m128i lf = _mm_set1_epi8('\n');
  std::uint64_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    bits |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))}
            << (16 * i);
  }
  return bits;
}

// Reads consecutive plain records from p into out[0 .. count) and moves p past them; returns
// how many. Stops at the first record that is not plain (p is then at its start) or whose line
// feed is not among the 64-byte blocks before `limit`. The records' starts come from the block's
// line-feed bits, not from the previous record's reading, so records are read independently; the
// quotients are formed two to a vector division, which a scalar division per record would
// otherwise make the bottleneck.
// Reads nothing at or past `limit`; needs 16 readable bytes before p.
inline std::size_t read_plain_records(const char*& p, const char* limit, double* out,
                                      std::size_t count) noexcept {
  constexpr std::size_t kBatch = 8;
  alignas(16) double numerators[kBatch];
  alignas(16) double divisors[kBatch];
  std::size_t done = 0;     // values stored in out
  std::size_t pending = 0;  // values parsed but not divided yet
  const auto divide = [&] {
    // An odd last one is divided in a spare lane's company (1 / 1).
    if (pending % 2 != 0) {
      numerators[pending] = 1.0;
      divisors[pending] = 1.0;
    }
    for (std::size_t i = 0; i < pending; i += 2) {
      const __m128d q = _mm_div_pd(_mm_load_pd(numerators + i), _mm_load_pd(divisors + i));
      _mm_storel_pd(out + done + i, q);
      if (i + 1 < pending) _mm_storeh_pd(out + done + i + 1, q);
    }
    done += pending;
    pending = 0;
  };
  // The next record starts at `at`; the line feeds of the block at `base` not yet used are the
  // bits of `feeds`.
  const char* at = p;
  const char* base = p;
  std::uint64_t feeds = limit - base >= 64 ? line_feeds64(base) : 0;
  while (done + pending < count) {
    if (feeds == 0) {
      base += 64;
      if (limit - base < 64) break;
      feeds = line_feeds64(base);
      continue;
    }
    const char* const lf = base + __builtin_ctzll(feeds);
    feeds &= feeds - 1;
    const char* const token_end = lf > at && lf[-1] == '\r' ? lf - 1 : lf;
    if (token_end == at || token_end - at > 16 ||
        !plain_parts(at, token_end, numerators[pending], divisors[pending])) {
      break;
    }
    at = lf + 1;
    if (++pending == kBatch) divide();
  }
  divide();
  p = at;
  return done;
}

#else

inline std::size_t read_plain_records(const char*&, const char*, double*, std::size_t) noexcept {
  return 0;
}

#endif

}  // namespace gridspline::rec::detail
