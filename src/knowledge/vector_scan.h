#pragma once
// The inner loop of the knowledge-base search: one stored vector against the query. The rows are
// aligned to 64 bytes and the loop is vectorised for the instruction set found at start-up. The
// knowledge base's cosine fixes no summation order, so the sums may run in any lane order.

#include <cstddef>
#include <cstdint>

namespace korrin::knowledge {

struct DotAndSquares {
    double dot = 0;
    double squares = 0; // of the stored vector
};

// Over the first `length` components of both vectors.
DotAndSquares dotAndSquares(const double* query, const double* stored, std::size_t length);

// For `count` rows of `length` components that lie `stride` doubles apart: the dot product of each
// row with the query, and each row's sum of squares. Two rows run side by side, so the loads of
// both overlap and the per-row work is shared.
void dotsAndSquares(const double* query, const double* rows, std::size_t count, std::size_t stride, std::size_t length,
                    double* dots, double* squares);

// The dot product of each of `count` single-precision rows (`stride` floats apart) with the query,
// the rows widened to double precision.
void singleDots(const double* query, const float* rows, std::size_t count, std::size_t stride, std::size_t length,
                double* dots);

// A component of a row that is not zero, in single precision, and where it stands in the row.
struct SparseComponent {
    std::uint32_t column;
    float value;
};

// The dot product of each of `count` sparse single-precision rows with the query, the values
// widened to double precision; row r's components are [rowStarts[r], rowStarts[r + 1]).
void sparseDots(const double* query, const std::uint32_t* rowStarts, const SparseComponent* components,
                std::size_t count, double* dots);

// The sum of the squares of the first `length` components.
double sumOfSquares(const double* values, std::size_t length);

} // namespace korrin::knowledge
