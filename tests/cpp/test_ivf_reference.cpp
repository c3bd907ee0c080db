// The optimised IVF and PQ paths (multi-row kernels, grouped batch scans,
// gathered ADC scores, parallel appends, vectorised tables and minima)
// against a plain per-query reference kept here, bit for bit, on data full of
// exact and near ties, at one, two and three worker threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <cblas.h>  // openblas_get_num_threads

#include "tessel/distance.hpp"
#include "tessel/ivf_index.hpp"
#include "tessel/kmeans.hpp"
#include "tessel/parallel.hpp"
#include "tessel/pq_codebook.hpp"
#include "test_util.hpp"

namespace {

using tessel::InvertedList;
using tessel::IVFIndex;
using tessel::Neighbor;
using tessel::PQCodebook;
using tessel::PQDistance;
using tessel_test::tie_heavy;

// ---- the reference: the per-query definitions, written plainly ----

std::vector<float> ref_adc_table(const PQCodebook& pq, const float* x) {
    // Entry m * K + c is the squared distance from subvector m of x to centroid c of subspace m.
    // Centroids lie by subspace, then centroid, then coordinate: with K = 37 and d = 4, centroid 2
    // of subspace 1 starts at float (37 + 2) * 4 = 156.
    const std::size_t M = pq.num_subspaces(), K = pq.centroids_per_subspace(), d = pq.subspace_dim();
    std::vector<float> table(M * K);
    for (std::size_t m = 0; m < M; ++m) {
        for (std::size_t c = 0; c < K; ++c) {
            const float* centroid = pq.centroids().data() + (m * K + c) * d;
            float entry = 0.0f;
            for (std::size_t t = 0; t < d; ++t) {
                const float delta = x[m * d + t] - centroid[t];
                // fma rounds once per step and t runs upwards. A separate multiply and add, or
                // another order, could change the last bit, and the tests compare bit patterns.
                entry = std::fma(delta, delta, entry);
            }
            table[m * K + c] = entry;
        }
    }
    return table;
}

// Encoding is an argmin over each row of ref_adc_table, so codes and tables rest on the same
// rounded distances. For IVF lists the caller passes the residual, not the row itself.
std::vector<std::uint8_t> ref_encode(const PQCodebook& pq, const float* x) {
    const std::size_t M = pq.num_subspaces(), K = pq.centroids_per_subspace();
    const std::vector<float> table = ref_adc_table(pq, x);
    std::vector<std::uint8_t> code(M);
    for (std::size_t m = 0; m < M; ++m) {
        const float* row = table.data() + m * K;
        std::size_t best = 0;
        for (std::size_t c = 1; c < K; ++c) {
            // Strict less keeps the lowest index among equal entries. Comparisons with NaN are
            // false, so without the second clause a NaN at index 0 would stay best: {NaN, 3, 1, 1}
            // moves to 1, then to 2, and stays there. A row of NaN only leaves 0.
            if (row[c] < row[best] || (std::isnan(row[best]) && !std::isnan(row[c]))) best = c;
        }
        // One byte per subspace limits K to 256, the largest K used in the cases.
        code[m] = static_cast<std::uint8_t>(best);
    }
    return code;
}

// Distance between two codes, with a centroid standing in on both sides.
float ref_sdc(const PQCodebook& pq, const std::uint8_t* a, const std::uint8_t* b) {
    const std::size_t M = pq.num_subspaces(), K = pq.centroids_per_subspace(), d = pq.subspace_dim();
    float sum = 0.0f;
    for (std::size_t m = 0; m < M; ++m) {
        const float* ca = pq.centroids().data() + (m * K + a[m]) * d;
        const float* cb = pq.centroids().data() + (m * K + b[m]) * d;
        float entry = 0.0f;
        for (std::size_t t = 0; t < d; ++t) {
            const float delta = ca[t] - cb[t];
            entry = std::fma(delta, delta, entry);
        }
        // Each subspace is summed from zero and then added, as if read from a precomputed table.
        // One fma chain running through all subspaces would round differently.
        sum += entry;
    }
    return sum;
}

// The candidate buffer: strictly below the threshold, cut to the best k at 2k.
class RefCandidates {
public:
    // k must be at least 1: with 0 the first offer would cut the buffer to nothing and then read
    // its back element. ref_query returns before that.
    explicit RefCandidates(std::size_t k) : k_(k) {}
    void offer(float d, std::int64_t id) {
        // The negated form also drops NaN. A distance equal to the threshold is dropped even if
        // its id is smaller, so the order of offers affects which ties survive.
        if (!(threshold_ > d)) return;
        items_.emplace_back(d, id);
        // With k = 2 the distances 5, 3, 4, 1 fill the buffer; it is cut to 1, 3 and the threshold
        // becomes 3. A later 3 is refused, while a 2 is kept until the next cut.
        if (items_.size() >= 2 * k_) {
            std::sort(items_.begin(), items_.end());
            items_.resize(k_);
            threshold_ = items_.back().first;
        }
    }
    // Pairs sort by distance and then id, so equal distances come out in ascending id order. The
    // result is shorter than k when fewer entries were accepted.
    std::vector<Neighbor> finish() {
        std::sort(items_.begin(), items_.end());
        if (items_.size() > k_) items_.resize(k_);
        std::vector<Neighbor> out;
        for (const auto& [d, id] : items_) out.push_back(Neighbor{id, d});
        return out;
    }

private:
    std::size_t k_;
    // The k-th best distance as of the last cut, not of this moment. It stays infinite until 2k
    // entries have been taken, so early offers are refused only if infinite or NaN.
    float threshold_ = INFINITY;
    std::vector<std::pair<float, std::int64_t>> items_;
};

// Ranks the clusters, scans the chosen lists one entry at a time through one shared candidate
// buffer, and returns its sorted rest. It reads centroids, lists and codebook from the index under
// test, so it checks searching; RefLists checks the stored contents.
std::vector<Neighbor> ref_query(const IVFIndex& index, const float* x, std::size_t k) {
    if (k == 0) return {};
    const std::size_t dim = index.dim(), nlist = index.nlist();
    const float* centroids = index.centroids().data();
    // The nprobe smallest (distance, cluster) pairs, visited largest first.
    std::vector<std::pair<float, std::uint16_t>> probes;
    for (std::size_t c = 0; c < nlist; ++c) {
        // Distances come from the library's one-pair function, which thus serves as the yardstick
        // for the batched kernels. The cast limits nlist to 65536 clusters.
        probes.emplace_back(tessel::l2_distance_avx2(x, centroids + c * dim, dim),
                            static_cast<std::uint16_t>(c));
    }
    // Equal distances are ordered by cluster id. For distances {2, 1, 1, 3} and nprobe 2, clusters
    // 1 and 2 are kept, and after the reversal 2 is scanned before 1.
    std::sort(probes.begin(), probes.end());
    // The minimum matters when nprobe exceeds nlist: growing the vector would add (0, 0) pairs and
    // scan cluster 0 again.
    probes.resize(std::min(index.nprobe(), nlist));
    std::reverse(probes.begin(), probes.end());

    const PQCodebook* pq = index.pq();
    RefCandidates candidates(k);
    for (const auto& [unused, c] : probes) {
        const InvertedList* list = index.list(c);
        // A cluster without entries has no list, yet it still uses up one of the nprobe places.
        if (list == nullptr) continue;
        const std::size_t n = list->ids.size();
        if (pq == nullptr) {
            for (std::size_t j = 0; j < n; ++j) {
                candidates.offer(tessel::l2_distance_avx2(x, list->vectors.data() + j * dim, dim),
                                 list->ids[j]);
            }
            continue;
        }
        std::vector<float> residual(dim);
        // Codes describe a row minus its cluster's centroid, so the query is shifted by the same
        // centroid. The residual and its table therefore differ for each probed list and are
        // rebuilt here.
        for (std::size_t t = 0; t < dim; ++t) residual[t] = x[t] - centroids[c * dim + t];
        const std::size_t M = pq->num_subspaces(), K = pq->centroids_per_subspace();
        const std::vector<float> table = ref_adc_table(*pq, residual.data());
        const std::vector<std::uint8_t> qcode = ref_encode(*pq, residual.data());
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint8_t* code = list->codes.data() + j * M;
            float score = 0.0f;
            if (index.pq_distance() == PQDistance::ADC) {
                // Float addition is not associative, so summing from 0 in ascending m is part of
                // the expected result.
                for (std::size_t m = 0; m < M; ++m) score += table[m * K + code[m]];
            } else {
                // Here the query residual is quantised as well, so two queries with the same code
                // in a list get the same scores there.
                score = ref_sdc(*pq, qcode.data(), code);
            }
            candidates.offer(score, list->ids[j]);
        }
    }
    return candidates.finish();
}

// Sequential appends in row order into lists of the reference's own.
struct RefLists {
    std::vector<InvertedList> lists;
    // Rows added so far, and also the next id, carried from one batch to the next.
    std::uint32_t size = 0;

    void add_batch(const IVFIndex& index, const float* data, std::size_t n) {
        const std::size_t dim = index.dim();
        // On the second batch the size is unchanged, so the entries of the first one stay.
        lists.resize(index.nlist());
        std::vector<std::uint32_t> labels(n);
        // Labels come from the library's assignment rather than a plain search here, so the
        // comparison is about what is stored for a given label and in which order.
        tessel::detail::assign_nearest(data, n, dim, index.centroids().data(), index.nlist(), dim,
                                       labels.data());
        for (std::size_t i = 0; i < n; ++i) {
            InvertedList& list = lists[labels[i]];
            // Ids are row numbers over all batches: with 4000 rows the first batch takes 0 to 1332
            // and the second starts at 1333.
            list.ids.push_back(size++);
            const float* row = data + i * dim;
            if (index.pq() == nullptr) {
                list.vectors.insert(list.vectors.end(), row, row + dim);
                continue;
            }
            std::vector<float> residual(dim);
            const float* centroid = index.centroids().data() + labels[i] * dim;
            for (std::size_t t = 0; t < dim; ++t) residual[t] = row[t] - centroid[t];
            const auto code = ref_encode(*index.pq(), residual.data());
            list.codes.insert(list.codes.end(), code.begin(), code.end());
        }
    }
};

// ---- comparisons ----

std::vector<std::uint32_t> bits(const std::vector<float>& v) {
    // Comparing the patterns tells 0.0 from -0.0 and lets identical NaNs match, neither of which
    // float equality does.
    std::vector<std::uint32_t> out;
    for (const float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
    return out;
}

void expect_same_hits(const std::vector<Neighbor>& got, const std::vector<Neighbor>& want,
                      const std::string& where) {
    // A size mismatch leaves only this helper, before any read past the end of want. The calling
    // test goes on, which is why callers ask HasFailure afterwards.
    ASSERT_EQ(got.size(), want.size()) << where;
    for (std::size_t r = 0; r < got.size(); ++r) {
        EXPECT_EQ(got[r].id, want[r].id) << where << " rank " << r;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[r].distance),
                  std::bit_cast<std::uint32_t>(want[r].distance))
            << where << " rank " << r;
    }
}

struct IvfCase {
    const char* name;
    std::size_t dim, nlist, nprobe, subspaces, centroids;  // subspaces 0: raw lists
    PQDistance mode;
    std::size_t rows, queries;
    bool hot = false;  // three rows in four the same, every query next to it
};

// Lets gtest show the case by name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const IvfCase& c) { return out << c.name; }

class IvfAgainstReference : public ::testing::TestWithParam<IvfCase> {
protected:
    // Runs even when an assertion ends the test early, so the last thread count does not carry
    // over into later tests.
    void TearDown() override { tessel::set_num_threads(0); }
};

TEST_P(IvfAgainstReference, AddBatchAndEverySearchPathMatchBitForBit) {
    const IvfCase c = GetParam();
    auto data = tie_heavy(c.rows, c.dim, 11);
    // Queries: fresh rows and stored ones (distance 0 to themselves and their copies).
    auto queries = tie_heavy(c.queries, c.dim, 12);
    // Query q becomes a copy of row q for each third q, which needs no more queries than rows.
    for (std::size_t q = 0; q < c.queries; q += 3) {
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(q * c.dim),
                  data.begin() + static_cast<std::ptrdiff_t>((q + 1) * c.dim),
                  queries.begin() + static_cast<std::ptrdiff_t>(q * c.dim));
    }
    if (c.hot) {
        // One list far longer than the rest, probed by every query: the
        // batch's raw scores no longer fit in one run.
        for (std::size_t i = 1; i < c.rows; ++i) {
            // Of 8000 rows, the 6000 whose index is not a multiple of 4 become row 0, giving at
            // least 6001 identical rows that must share a list.
            if (i % 4 != 0) std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.dim),
                                      data.begin() + static_cast<std::ptrdiff_t>(i * c.dim));
        }
        for (std::size_t q = 0; q < c.queries; ++q) {
            float* x = queries.data() + q * c.dim;
            std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.dim), x);
            // The shift cycles through -1, 0 and +1 times 2^-20 on a rotating coordinate, giving
            // near ties beside exact ones. The inner cast to int is needed because q % 3 is
            // unsigned and 0 - 1 would wrap.
            x[q % c.dim] += 0x1p-20f * static_cast<float>(static_cast<int>(q % 3) - 1);
        }
    }
    // Two batches: the second appends to lists that already hold entries.
    const std::size_t first = c.rows / 3;

    std::vector<std::uint32_t> trained;  // the centroids at one thread
    for (const std::size_t threads : {1u, 2u, 3u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        tessel::set_num_threads(threads);
        IVFIndex index(c.dim, c.nlist, c.nprobe);
        // PQ is switched on before training because the codebook is read back right after it.
        if (c.subspaces != 0) index.enable_pq(c.subspaces, c.centroids);
        index.train(data, c.rows, 4, 5u);
        // Training assigns on the workers: the same bits at every setting.
        auto centroids = bits(index.centroids());
        if (index.pq() != nullptr) {
            const auto codebook = bits(index.pq()->centroids());
            centroids.insert(centroids.end(), codebook.begin(), codebook.end());
        }
        // Relies on one thread being the first pass; later passes compare against that stored
        // copy.
        if (threads == 1) trained = centroids;
        EXPECT_EQ(centroids, trained);
        index.set_pq_distance(c.mode);
        index.add_batch({data.data(), first * c.dim}, first);
        index.add_batch({data.data() + first * c.dim, (c.rows - first) * c.dim}, c.rows - first);

        // Built after training, since it assigns and encodes with the index's own centroids and
        // codebook.
        RefLists ref;
        ref.add_batch(index, data.data(), first);
        ref.add_batch(index, data.data() + first * c.dim, c.rows - first);
        ASSERT_EQ(index.size(), ref.size);
        for (std::size_t cl = 0; cl < c.nlist; ++cl) {
            const InvertedList* list = index.list(cl);
            const InvertedList& want = ref.lists[cl];
            if (want.ids.empty()) {
                EXPECT_EQ(list, nullptr) << "cluster " << cl;
                continue;
            }
            ASSERT_NE(list, nullptr) << "cluster " << cl;
            // Compares order as well as membership: parallel appends must leave each list in row
            // order, as the sequential reference does.
            EXPECT_EQ(list->ids, want.ids) << "cluster " << cl;
            EXPECT_EQ(bits(list->vectors), bits(want.vectors)) << "cluster " << cl;
            EXPECT_EQ(list->codes, want.codes) << "cluster " << cl;
        }

        // k = 1 cuts the buffer at every second accepted entry. k = 40 needs 80 entries for a cut,
        // while 4000 rows in 100 lists average 40 per list, so a single probe can end without one.
        for (const std::size_t k : {1u, 10u, 40u}) {
            const auto batch = index.query_batch(queries, c.queries, k);
            ASSERT_EQ(batch.size(), c.queries);
            for (std::size_t q = 0; q < c.queries; ++q) {
                const auto want = ref_query(index, queries.data() + q * c.dim, k);
                const std::string where = "k " + std::to_string(k) + " query " + std::to_string(q);
                expect_same_hits(batch[q], want, "batch " + where);
                if (q % 7 == 0) {
                    expect_same_hits(index.query({queries.data() + q * c.dim, c.dim}, k), want,
                                     "single " + where);
                }
                // Stops at the first bad query, since one fault would otherwise be reported for
                // query after query.
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// Dimensions off the multiples of 8 reach the kernels' tails; 600 queries over
// every list exceed one block of raw scores, 600 queries on one long list one
// run of them; K = 37 and 20 subspaces reach the
// table and score tails, K = 256 with 16 subspaces the full vector paths.
INSTANTIATE_TEST_SUITE_P(
    Cases, IvfAgainstReference,
    ::testing::Values(
        IvfCase{"raw_dim19_nprobe1", 19, 100, 1, 0, 0, PQDistance::ADC, 4000, 300},
        IvfCase{"raw_dim19_nprobe7", 19, 100, 7, 0, 0, PQDistance::ADC, 4000, 300},
        IvfCase{"raw_dim24_every_list_two_blocks", 24, 100, 100, 0, 0, PQDistance::ADC, 4000, 600},
        IvfCase{"raw_dim19_hot_list_two_runs", 19, 100, 2, 0, 0, PQDistance::ADC, 8000, 600, true},
        IvfCase{"adc_dim20_m5_k37", 20, 100, 9, 5, 37, PQDistance::ADC, 3300, 200},
        IvfCase{"sdc_dim20_m5_k37", 20, 100, 9, 5, 37, PQDistance::SDC, 3300, 200},
        IvfCase{"adc_dim40_m20_k256", 40, 100, 6, 20, 256, PQDistance::ADC, 3300, 200},
        IvfCase{"adc_dim32_m16_k64", 32, 100, 12, 16, 64, PQDistance::ADC, 3300, 200}),
    [](const auto& info) { return std::string(info.param.name); });

// Centroids on an integer grid (trained on exactly nlist rows, k-means keeps
// them), so that many centroids lie at exactly the same distance from a
// query: which of them are probed and in which order (larger cluster id first
// among equals, from the farthest) decides which of the equally distant
// entries survive pruning.
TEST(IvfAgainstReferenceTies, EquidistantCentroidsAndEntries) {
    // Ten values per axis give 100 points, one for each of the 100 lists.
    std::vector<float> grid;
    for (int x = -4; x <= 5; ++x) {
        for (int y = -4; y <= 5; ++y) {
            grid.push_back(static_cast<float>(x));
            grid.push_back(static_cast<float>(y));
        }
    }
    std::vector<float> data;  // every grid point three times
    // Rows i, i + 100 and i + 200 are the same point, so their distances tie exactly and only ids
    // separate them.
    for (int copy = 0; copy < 3; ++copy) data.insert(data.end(), grid.begin(), grid.end());
    std::vector<float> queries;
    // Half steps from -3 to 3 give 169 queries. At (0.5, 0.5) the points (0,0), (0,1), (1,0) and
    // (1,1) are equally near, and halves are exact in binary, so rounding does not break the tie.
    for (int x = -6; x <= 6; ++x) {
        for (int y = -6; y <= 6; ++y) {
            queries.push_back(0.5f * static_cast<float>(x));
            queries.push_back(0.5f * static_cast<float>(y));
        }
    }
    const std::size_t nq = queries.size() / 2;
    for (const std::size_t threads : {1u, 2u, 3u}) {
        tessel::set_num_threads(threads);
        // From (0, 0) the grid points lie in rings of 1, 4, 4 and 4. Here 1, 5 and 13 end on a
        // ring, while 3 and 8 cut through one, where the tie rule decides what is probed.
        for (const std::size_t nprobe : {1u, 3u, 5u, 8u, 13u, 40u, 70u}) {
            IVFIndex index(2, 100, nprobe);
            index.train(grid, 100, 2, 3u);
            index.add_batch(data, 300);
            // With three copies of each point, k of 1 and 2 cut within one point's copies and 5
            // within the next point's.
            for (const std::size_t k : {1u, 2u, 5u}) {
                const auto batch = index.query_batch(queries, nq, k);
                for (std::size_t q = 0; q < nq; ++q) {
                    const auto want = ref_query(index, queries.data() + 2 * q, k);
                    const std::string where = "threads " + std::to_string(threads) + " nprobe " +
                                              std::to_string(nprobe) + " k " + std::to_string(k) +
                                              " query " + std::to_string(q);
                    expect_same_hits(batch[q], want, "batch " + where);
                    expect_same_hits(index.query({queries.data() + 2 * q, 2}, k), want,
                                     "single " + where);
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
    // A plain TEST has no fixture to put the setting back.
    tessel::set_num_threads(0);
}

// dim is a multiple of subspaces in each case, and centroids stays within the 256 that a byte code
// can address.
struct CodebookCase {
    std::size_t dim, subspaces, centroids;
};

class CodebookAgainstReference : public ::testing::TestWithParam<CodebookCase> {
protected:
    void TearDown() override { tessel::set_num_threads(0); }
};

TEST_P(CodebookAgainstReference, TablesAndCodesMatchBitForBit) {
    const CodebookCase c = GetParam();
    // Keeps at least one training row per centroid; with the listed cases it comes to 600.
    const std::size_t rows = std::max<std::size_t>(c.centroids, 600);
    const auto data = tie_heavy(rows, c.dim, 21);
    const auto probes = tie_heavy(64, c.dim, 22);
    for (const std::size_t threads : {1u, 2u, 3u}) {
        tessel::set_num_threads(threads);
        // Read after set_num_threads, so it is the value in force just before training.
        const int blas_threads = openblas_get_num_threads();
        PQCodebook pq(c.dim, c.subspaces, c.centroids);
        pq.train(data, rows, 3, 9u);
        // Several slices at once run BLAS on one thread; the setting comes back.
        EXPECT_EQ(openblas_get_num_threads(), blas_threads) << "threads " << threads;
        std::vector<float> table(c.subspaces * c.centroids);
        for (std::size_t i = 0; i < 64; ++i) {
            const float* x = probes.data() + i * c.dim;
            pq.compute_adc_table({x, c.dim}, table);
            ASSERT_EQ(bits(table), bits(ref_adc_table(pq, x))) << "row " << i;
            ASSERT_EQ(pq.encode({x, c.dim}), ref_encode(pq, x)) << "row " << i;
        }
        // Many codes at once: each is its own row's code.
        std::vector<std::uint8_t> codes(64 * c.subspaces);
        pq.encode_batch(probes, 64, codes);
        for (std::size_t i = 0; i < 64; ++i) {
            const std::vector<std::uint8_t> one(codes.begin() + static_cast<std::ptrdiff_t>(i * c.subspaces),
                                                codes.begin() + static_cast<std::ptrdiff_t>((i + 1) * c.subspaces));
            ASSERT_EQ(one, ref_encode(pq, probes.data() + i * c.dim)) << "row " << i;
        }
        // Many tables in one pass: each is its own row's table.
        std::vector<float> tables(64 * table.size());
        pq.compute_adc_tables(probes, 64, tables);
        for (std::size_t i = 0; i < 64; ++i) {
            const std::vector<float> one(tables.begin() + static_cast<std::ptrdiff_t>(i * table.size()),
                                         tables.begin() + static_cast<std::ptrdiff_t>((i + 1) * table.size()));
            ASSERT_EQ(bits(one), bits(ref_adc_table(pq, probes.data() + i * c.dim))) << "row " << i;
        }
    }
}

// d from 1 to 9 and K on and off the multiples of 8 and 64.
INSTANTIATE_TEST_SUITE_P(Cases, CodebookAgainstReference,
                         ::testing::Values(CodebookCase{8, 8, 1}, CodebookCase{9, 1, 13},
                                           CodebookCase{18, 2, 64}, CodebookCase{21, 7, 71},
                                           CodebookCase{32, 4, 256}, CodebookCase{40, 5, 200},
                                           CodebookCase{12, 3, 8}));

TEST(CodebookAgainstReferenceNaN, EncodeSkipsNaNEntriesAndAllNaNGivesZero) {
    PQCodebook trained(2, 1, 20);
    std::vector<float> data(40);
    // Only five distinct points, each four times, for 20 centroids.
    for (std::size_t i = 0; i < 20; ++i) {
        data[2 * i] = static_cast<float>(i % 5);
        data[2 * i + 1] = 0.0f;
    }
    trained.train(data, 20, 0, 1u);
    // A centroid whose entry is NaN against an infinite query, planted in the
    // stored form (training refuses infinite rows): its first float follows
    // the three sizes and the count.
    std::ostringstream out;
    trained.save(out);
    std::string bytes = out.str();
    const float inf = INFINITY;
    // Four fields of 8 bytes precede the floats, so offset 32 is the first coordinate of centroid
    // 0.
    std::memcpy(bytes.data() + 32, &inf, sizeof inf);
    std::istringstream in(bytes);
    const PQCodebook pq = PQCodebook::load(in);
    const float nan = std::nanf("");
    // For {INFINITY, 0} centroid 0 gives infinity minus infinity, a NaN, and the others give
    // infinity, so the code is 1. For {2, 0} centroid 0 is infinitely far and loses. A NaN
    // coordinate in the query makes each entry NaN, so the code is 0.
    for (const std::vector<float>& x : std::vector<std::vector<float>>{
             {nan, 0.0f}, {2.0f, 0.0f}, {INFINITY, 0.0f}, {1.5f, nan}, {0.0f, 0.0f}}) {
        EXPECT_EQ(pq.encode(x), ref_encode(pq, x.data()));
    }
}

}  // namespace
