/*
 * Pushes a batch of token rows through four random weight matrices per layer; the constructor
 * makes the weights once and the working matrices live beside them in Weights, so repeated runs
 * time little but the products.
 */
#include "encoder_gemm_floor.h"

#include <Eigen/Core>

#include <vector>

namespace korrin::bench {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct EigenProducts::Weights {
    int hidden, intermediate;
    // Stored as the checkpoint stores them, [outputs][inputs].
    std::vector<Matrix> queryKeyValue, attentionOutput, in, out;
    Matrix x, qkv, context, inner;
};

EigenProducts::EigenProducts(int hidden, int intermediate, int layers) : m_weights(std::make_unique<Weights>()) {
    auto& w = *m_weights;
    w.hidden = hidden;
    w.intermediate = intermediate;
    for (int l = 0; l < layers; ++l) {
        w.queryKeyValue.push_back(Matrix::Random(3 * hidden, hidden));
        w.attentionOutput.push_back(Matrix::Random(hidden, hidden));
        w.in.push_back(Matrix::Random(intermediate, hidden));
        w.out.push_back(Matrix::Random(hidden, intermediate));
    }
}

EigenProducts::~EigenProducts() = default;

void EigenProducts::run(int tokens) {
    auto& w = *m_weights;
    w.x.setConstant(tokens, w.hidden, 0.5f);
    w.context.setConstant(tokens, w.hidden, 0.25f);
    w.qkv.resize(tokens, 3 * w.hidden);
    w.inner.resize(tokens, w.intermediate);
    for (std::size_t l = 0; l < w.queryKeyValue.size(); ++l) {
        // noalias makes Eigen write straight into the target instead of a temporary, which is
        // right only while no target stands on its own right-hand side, as in these four lines.
        w.qkv.noalias() = w.x * w.queryKeyValue[l].transpose();
        // context is a constant, as nothing here computes attention; for the cost only its shape
        // matters.
        w.x.noalias() = w.context * w.attentionOutput[l].transpose();
        w.inner.noalias() = w.x * w.in[l].transpose();
        w.x.noalias() = w.inner * w.out[l].transpose();
    }
}

} // namespace korrin::bench
