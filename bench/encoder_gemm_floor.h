#pragma once
// The floor under the sentence encoder's time: its matrix products (per layer query/key/value
// together, attention output, feed-forward in and out) done by Eigen with nothing around them,
// built for AVX2 and FMA like the encoder's fast kernels.

#include <memory>

namespace korrin::bench {

class EigenProducts {
public:
    EigenProducts(int hidden, int intermediate, int layers);
    ~EigenProducts();
    // One pass of the products over that many tokens.
    void run(int tokens);

private:
    struct Weights;
    std::unique_ptr<Weights> m_weights;
};

} // namespace korrin::bench
