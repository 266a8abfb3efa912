/*
 * Scores stored vectors against a query by summing products in eight-wide lanes of doubles. The
 * dense double-precision entry points share one inlined row loop, which takes the dot product and
 * the row's sum of squares in the same pass. The single-precision version widens eight floats at a
 * time, and the sparse version visits only the listed components. Nothing here allocates or keeps
 * state; the caller owns all arrays and sizes the outputs for `count` rows.
 */
#include "knowledge/vector_scan.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// The compiler builds a function so marked once per listed target, and the loader picks the
// variant for the running CPU. Elsewhere the macro is empty and one plain build is used.
#define KORRIN_SCAN_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define KORRIN_SCAN_CLONES
#endif

namespace korrin::knowledge {
namespace {

typedef double Lanes __attribute__((vector_size(64)));

// Vectors are loaded and summed through memory copies, which the compiler turns into plain vector
// loads; no function takes or returns a vector, so no calling convention depends on the clone.
#define KORRIN_LOAD(target, source) std::memcpy(&(target), (source), sizeof(Lanes))

// Adds lane i to lane i + 4 first, then joins those four sums in pairs. Floating-point addition is
// not associative, so another grouping may change the last bits of a result.
double laneTotal(const Lanes& lanes) {
    double values[8];
    std::memcpy(values, &lanes, sizeof values);
    return ((values[0] + values[4]) + (values[1] + values[5])) + ((values[2] + values[6]) + (values[3] + values[7]));
}

// One row against the query: four sums per quantity keep eight multiply-add chains busy, enough to
// hide their latency, while the row streams in from memory in order.
[[gnu::always_inline]] inline DotAndSquares scanRow(const double* __restrict query, const double* __restrict stored,
                                                    std::size_t length) {
    Lanes dot0{}, dot1{}, dot2{}, dot3{}, squares0{}, squares1{}, squares2{}, squares3{}, q, x;
    std::size_t i = 0;
    // Takes 32 components per round, then 8, then single ones. A length of 45 gives one round of
    // 32, one of 8 and five scalar steps; 384 gives twelve full rounds and no rest.
    for (; i + 32 <= length; i += 32) {
        KORRIN_LOAD(x, stored + i);
        KORRIN_LOAD(q, query + i);
        dot0 += q * x;
        squares0 += x * x;
        KORRIN_LOAD(x, stored + i + 8);
        KORRIN_LOAD(q, query + i + 8);
        dot1 += q * x;
        squares1 += x * x;
        KORRIN_LOAD(x, stored + i + 16);
        KORRIN_LOAD(q, query + i + 16);
        dot2 += q * x;
        squares2 += x * x;
        KORRIN_LOAD(x, stored + i + 24);
        KORRIN_LOAD(q, query + i + 24);
        dot3 += q * x;
        squares3 += x * x;
    }
    for (; i + 8 <= length; i += 8) {
        KORRIN_LOAD(x, stored + i);
        KORRIN_LOAD(q, query + i);
        dot0 += q * x;
        squares0 += x * x;
    }
    // The four partial sums are folded into one only after both vector loops, since the 8-wide
    // loop still adds to dot0 and squares0.
    dot0 += dot1;
    dot2 += dot3;
    dot0 += dot2;
    squares0 += squares1;
    squares2 += squares3;
    squares0 += squares2;
    DotAndSquares result{laneTotal(dot0), laneTotal(squares0)};
    for (; i < length; ++i) {
        result.dot += query[i] * stored[i];
        result.squares += stored[i] * stored[i];
    }
    return result;
}

} // namespace

// scanRow is forced inline so that its loop is compiled for the instruction set of each clone that
// calls it.
KORRIN_SCAN_CLONES
DotAndSquares dotAndSquares(const double* __restrict query, const double* __restrict stored, std::size_t length) {
    return scanRow(query, stored, length);
}

KORRIN_SCAN_CLONES
void dotsAndSquares(const double* __restrict query, const double* __restrict rows, std::size_t count,
                    std::size_t stride, std::size_t length, double* __restrict dots, double* __restrict squares) {
    // One row after the other: a single stream through memory, which the prefetcher follows best.
    for (std::size_t r = 0; r < count; ++r) {
        // `stride` may exceed `length`; the padding between rows is skipped and never enters the
        // sums.
        const DotAndSquares sums = scanRow(query, rows + r * stride, length);
        dots[r] = sums.dot;
        squares[r] = sums.squares;
    }
}

KORRIN_SCAN_CLONES
void singleDots(const double* __restrict query, const float* __restrict rows, std::size_t count, std::size_t stride,
                std::size_t length, double* __restrict dots) {
    // Eight floats fill 32 bytes, so each converts lane by lane into one 64-byte Lanes value.
    typedef float Singles __attribute__((vector_size(32)));
    for (std::size_t r = 0; r < count; ++r) {
        const float* row = rows + r * stride;
        Lanes dot0{}, dot1{}, dot2{}, dot3{}, q;
        Singles x;
        std::size_t i = 0;
        for (; i + 32 <= length; i += 32) {
            std::memcpy(&x, row + i, sizeof x);
            KORRIN_LOAD(q, query + i);
            dot0 += q * __builtin_convertvector(x, Lanes);
            std::memcpy(&x, row + i + 8, sizeof x);
            KORRIN_LOAD(q, query + i + 8);
            dot1 += q * __builtin_convertvector(x, Lanes);
            std::memcpy(&x, row + i + 16, sizeof x);
            KORRIN_LOAD(q, query + i + 16);
            dot2 += q * __builtin_convertvector(x, Lanes);
            std::memcpy(&x, row + i + 24, sizeof x);
            KORRIN_LOAD(q, query + i + 24);
            dot3 += q * __builtin_convertvector(x, Lanes);
        }
        dot0 += dot1;
        dot2 += dot3;
        dot0 += dot2;
        double dot = laneTotal(dot0);
        // There is no 8-wide step here, so up to 31 trailing components are added one at a time.
        for (; i < length; ++i) dot += query[i] * static_cast<double>(row[i]);
        dots[r] = dot;
    }
}

// `rowStarts` needs count + 1 entries, because each row ends where the next begins. With starts 0,
// 2, 2, 5 the second row is empty and scores 0. Each `column` indexes the query directly and is
// not checked against its length.
void sparseDots(const double* __restrict query, const std::uint32_t* __restrict rowStarts,
                const SparseComponent* __restrict components, std::size_t count, double* __restrict dots) {
    for (std::size_t r = 0; r < count; ++r) {
        double dot = 0;
        for (std::uint32_t k = rowStarts[r]; k < rowStarts[r + 1]; ++k)
            dot += query[components[k].column] * static_cast<double>(components[k].value);
        dots[r] = dot;
    }
}

double sumOfSquares(const double* values, std::size_t length) {
    double sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum += values[i] * values[i];
    return sum;
}

} // namespace korrin::knowledge
