#pragma once
// Vectors for the knowledge-base benchmarks: a small fast generator (the data only has to look
// like unit vectors, not be good randomness) and unit vectors of the sentence encoder's length.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korrin::bench {

inline constexpr std::size_t kDimension = 384;

struct Random {
    std::uint64_t state;
    explicit Random(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    double uniform() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<double>(state >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    }
};

inline std::vector<double> unitVector(Random& random) {
    std::vector<double> v(kDimension);
    double squares = 0;
    for (double& value : v) {
        value = random.uniform();
        squares += value * value;
    }
    for (double& value : v) value /= std::sqrt(squares);
    return v;
}

} // namespace korrin::bench
