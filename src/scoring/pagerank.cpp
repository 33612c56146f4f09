/*
 * Approximates personalised PageRank by pushing mass from node to node. The seeds start with
 * residual mass summing to 1; each push settles a share of 1 - alpha on the node and passes the
 * rest along its row in proportion to weight. Nodes wait in a ring queue while their residual is
 * at least epsilon, and the loop ends when the queue drains, the budget is spent or the run is
 * stopped.
 */
#include "pagerank.hpp"

#include <algorithm>

#include "util/request_services.hpp"

namespace quarvel {

const PprParams& ppr_params() {
    static const PprParams params = [] {
        PprParams p;
        p.alpha = kept_f64(knob::OP_PPR_ALPHA);
        p.forward_blend = kept_f64(knob::OP_PPR_FORWARD_BLEND);
        return p;
    }();
    return params;
}

namespace {

constexpr uint64_t POLL_STRIDE = 4096;

// First-in first-out queue of node indices. Every node is queued at most once at a time, so a ring of n
// slots never overflows.
class NodeQueue {
public:
    explicit NodeQueue(size_t capacity) : slots_(capacity) {}
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    void push(uint32_t node) noexcept {
        // One subtraction is enough because the head stays below the capacity: with 5 slots, head
        // 3 and size 4, position 7 wraps to slot 2.
        size_t tail = head_ + size_;
        if (tail >= slots_.size()) tail -= slots_.size();
        slots_[tail] = node;
        ++size_;
    }
    uint32_t pop() noexcept {
        uint32_t node = slots_[head_];
        if (++head_ == slots_.size()) head_ = 0;
        --size_;
        return node;
    }

private:
    std::vector<uint32_t> slots_;
    size_t head_ = 0;
    size_t size_ = 0;
};

}  // namespace

PprResult personalized_pagerank(const CsrAdjacency& rows, const FragmentIdSet& seeds,
                                const FragmentIdMap<double>* seed_weights, double alpha, double epsilon,
                                StopToken* run, const PprParams& params) {
    PprResult result;
    const size_t n = rows.node_count;
    if (n == 0) return result;

    std::vector<uint32_t> present;
    for (const FragmentId& seed : seeds) {
        if (auto it = rows.node_index.find(seed); it != rows.node_index.end()) present.push_back(it->second);
    }

    std::vector<double> residual(n, 0.0);
    if (!present.empty()) {
        if (seed_weights != nullptr) {
            std::vector<double> weights;
            weights.reserve(present.size());
            double total = -0.0;
            for (uint32_t node : present) {
                auto it = seed_weights->find(rows.nodes[node]);
                double w = it != seed_weights->end() ? it->second : params.default_seed_weight;
                weights.push_back(w);
                total += w;
            }
            // With no positive total the residuals stay 0, nothing is queued and each score comes
            // back 0.
            if (total > 0.0) {
                for (size_t k = 0; k < present.size(); ++k) residual[present[k]] = weights[k] / total;
            }
        } else {
            const double share = 1.0 / static_cast<double>(present.size());
            for (uint32_t node : present) residual[node] = share;
        }
    }

    std::vector<double> settled(n, 0.0);
    std::vector<uint8_t> queued(n, 0);
    NodeQueue queue(n);
    for (size_t i = 0; i < n; ++i) {
        if (residual[i] >= epsilon) {
            queue.push(static_cast<uint32_t>(i));
            queued[i] = 1;
        }
    }

    // n * push_budget_per_node, saturating, capped by max_pushes.
    const uint64_t per_node = params.push_budget_per_node;
    // The division tests for overflow before multiplying. At 100 pushes per node, 1000 nodes get
    // 100000 pushes, and from 20000 nodes on the default cap of 2000000 applies.
    const uint64_t scaled = per_node != 0 && n > UINT64_MAX / per_node ? UINT64_MAX : n * per_node;
    const uint64_t budget = std::min(params.max_pushes, scaled);

    uint64_t pushes = 0;
    while (!queue.empty()) {
        const uint32_t u = queue.pop();
        if (pushes >= budget || !poll_run(run, pushes, POLL_STRIDE)) {
            result.truncated = true;
            break;
        }
        // The flag and the residual are both cleared before spreading, so that an edge from a node
        // to itself can add fresh mass and queue the node again.
        queued[u] = 0;
        const double r = residual[u];
        if (r < epsilon) continue;
        settled[u] += (1.0 - alpha) * r;
        residual[u] = 0.0;
        // A node without outgoing weight settles its share and the alpha part is dropped, so the
        // scores may sum to less than 1.
        const double sum = rows.out_weight_sums[u];
        if (sum > 0.0) {
            const double spread = r * alpha;
            const uint32_t end = rows.offsets[u + 1];
            for (uint32_t k = rows.offsets[u]; k < end; ++k) {
                const uint32_t v = rows.targets[k];
                // With r 0.5 and alpha 0.6, 0.2 settles and 0.3 spreads; weights 1 and 3 receive
                // 0.075 and 0.225.
                residual[v] += (rows.weights[k] / sum) * spread;
                if (residual[v] >= epsilon && queued[v] == 0) {
                    queue.push(v);
                    queued[v] = 1;
                }
            }
        }
        ++pushes;
    }

    result.scores = std::move(settled);
    result.pushes = pushes;
    return result;
}

}  // namespace quarvel
