// Inner-product and cosine search: every kind against a straightforward
// reference of its metric, batch against single queries, files.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pair_block.hpp"
#include "test_util.hpp"
#include "tessel/factory.hpp"
#include "tessel/flat_index.hpp"
#include "tessel/io.hpp"
#include "tessel/ivf_index.hpp"
#include "tessel/parallel.hpp"
#include "tessel/refine_index.hpp"

namespace {

using tessel::Metric;
using tessel::Neighbor;

// All rows, queries and indexes in these tests share this width, except those made by the factory
// test. The PQ tests cut it into 6 or 4 slices, so a slice spans 4 or 6 components; a new width
// should still divide by both.
constexpr std::size_t kDim = 24;

// Rows of unequal norms (0.2 to 5 times a Gaussian), with a zero row 5, a
// row 6 of norm below the cosine cut-off and a scaled copy 7 of row 3.
constexpr std::size_t kZero = 5, kTiny = 6;

// Asking for fewer than 8 rows yields 8, because the planted rows 5, 6 and 7 are written whatever
// n is. Query sets come from here too, so queries 5 and 6 are the zero and the tiny vector in
// every test that has that many.
std::vector<float> mixed_rows(std::size_t n, std::uint32_t seed) {
    if (n < 8) n = 8;
    std::vector<float> v = tessel_test::gaussian(n * kDim, seed);
    for (std::size_t i = 0; i < n; ++i) {
        // The factor i * 37 % 101 scatters the scales instead of letting them rise with the row
        // number: row 0 gets 0.2, row 1 gets 0.2 + 4.8 * 0.37 = 1.976, and row 30 (1110 % 101 =
        // 100) gets the full 5.0.
        const float scale = 0.2f + 4.8f * static_cast<float>((i * 37) % 101) / 100.0f;
        for (std::size_t t = 0; t < kDim; ++t) v[i * kDim + t] *= scale;
    }
    // The planted rows are written after the scaling loop, which would otherwise alter them. Row 6
    // ends with norm 1e-13 * sqrt(24), about 4.9e-13, and row 7 copies row 3 as already scaled, so
    // the two point the same way and differ only in length.
    std::fill_n(v.begin() + kZero * kDim, kDim, 0.0f);
    std::fill_n(v.begin() + kTiny * kDim, kDim, 1e-13f);
    for (std::size_t t = 0; t < kDim; ++t) v[7 * kDim + t] = 3.0f * v[3 * kDim + t];
    return v;
}

// The k best rows by the metric in float64, ties by row.
std::vector<std::int64_t> brute_force(Metric metric, const std::vector<float>& rows,
                                      const float* q, std::size_t k) {
    const std::size_t n = rows.size() / kDim;
    auto norm = [](const float* x) {
        double s = 0.0;
        for (std::size_t t = 0; t < kDim; ++t) s += static_cast<double>(x[t]) * x[t];
        return std::sqrt(s);
    };
    std::vector<std::pair<double, std::int64_t>> scored;
    for (std::size_t i = 0; i < n; ++i) {
        const float* x = rows.data() + i * kDim;
        double dot = 0.0, l2 = 0.0;
        for (std::size_t t = 0; t < kDim; ++t) {
            dot += static_cast<double>(q[t]) * x[t];
            l2 += (static_cast<double>(q[t]) - x[t]) * (static_cast<double>(q[t]) - x[t]);
        }
        // Every metric is turned into a distance where smaller is better, so one ascending sort
        // serves all three. L2 stays squared, and the inner product becomes 1 - dot, which is
        // negative once the dot product exceeds 1.
        double d = metric == Metric::L2 ? l2 : 1.0 - dot;
        if (metric == Metric::Cosine) {
            const double p = norm(q) * norm(x);
            // The cut-off applies to the product of the two norms, not to each norm alone. Below
            // it the distance is fixed at 1, which also keeps a zero vector from causing a
            // division by zero.
            d = p < tessel::kCosineTinyNorm ? 1.0 : 1.0 - dot / p;
        }
        scored.emplace_back(d, static_cast<std::int64_t>(i));
    }
    // Pairs compare by distance first and row second, which is what breaks ties towards the lower
    // row.
    std::sort(scored.begin(), scored.end());
    std::vector<std::int64_t> ids;
    for (std::size_t j = 0; j < k && j < n; ++j) ids.push_back(scored[j].second);
    return ids;
}

void expect_same(const std::vector<Neighbor>& a, const std::vector<Neighbor>& b,
                 const std::string& where) {
    // A size mismatch has to end the helper here, since the loop indexes b by the length of a.
    // ASSERT leaves only this function; the calling test carries on with its next comparison.
    ASSERT_EQ(a.size(), b.size()) << where;
    for (std::size_t j = 0; j < a.size(); ++j) {
        EXPECT_EQ(a[j].id, b[j].id) << where << " rank " << j;
        // Comparing bit patterns is stricter than comparing floats: 0.0 and -0.0 differ here, and
        // a result one unit off in the last place fails.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(a[j].distance), std::bit_cast<std::uint32_t>(b[j].distance))
            << where << " rank " << j;
    }
}

std::string name(Metric m) { return m == Metric::L2 ? "L2" : m == Metric::IP ? "IP" : "Cosine"; }

const Metric kMetrics[] = {Metric::L2, Metric::IP, Metric::Cosine};

// Each query's batch result equals its single one at 1 and 2 threads.
void expect_batch_is_single(const tessel::Index& index, const std::vector<float>& queries,
                            std::size_t k, const std::string& where) {
    // The query count is derived from the vector's length, so callers pass whole rows of kDim
    // floats.
    const std::size_t n = queries.size() / kDim;
    for (const std::size_t threads : {1u, 2u}) {
        tessel::set_num_threads(threads);
        const auto batch = index.query_batch(queries, n, k);
        for (std::size_t i = 0; i < n; ++i) {
            // The single query runs under the same thread setting as the batch, so each pass
            // compares the two paths with only the batching changed.
            expect_same(batch[i], index.query(std::span<const float>(queries.data() + i * kDim, kDim), k),
                        where + " query " + std::to_string(i));
        }
    }
    // The thread setting is not tied to the index, so it is put back to 0 here; otherwise the
    // tests that run later would inherit the 2 from the last pass.
    tessel::set_num_threads(0);
}

TEST(Metrics, FlatRanksByTheMetricLikeAFloat64Scan) {
    const auto rows = mixed_rows(300, 1);
    const auto queries = mixed_rows(20, 2);
    for (const Metric metric : kMetrics) {
        tessel::FlatIndex index(kDim, metric);
        index.add_batch(rows, 300);
        EXPECT_EQ(index.metric(), metric);
        for (std::size_t i = 0; i < 20; ++i) {
            const float* q = queries.data() + i * kDim;
            // k equals the number of rows, so the whole ranking comes back and the checks below
            // reach the far end of it as well as the nearest hits.
            const auto hits = index.query(std::span<const float>(q, kDim), 300);
            const auto want = brute_force(metric, rows, q, 300);
            // Float32 may swap neighbours whose float64 distances are within
            // rounding; the distances must agree to that precision.
            ASSERT_EQ(hits.size(), want.size());
            for (std::size_t j = 0; j < hits.size(); ++j) {
                // The reference distance is recomputed from the row the hit names, not taken from
                // the same rank of the float64 ranking. Two neighbours that swapped places through
                // rounding therefore still pass.
                const float* x = rows.data() + hits[j].id * kDim;
                double dot = 0.0, nq = 0.0, nx = 0.0;
                for (std::size_t t = 0; t < kDim; ++t) {
                    dot += static_cast<double>(q[t]) * x[t];
                    nq += static_cast<double>(q[t]) * q[t];
                    nx += static_cast<double>(x[t]) * x[t];
                }
                if (metric == Metric::IP) {
                    // The rounding error of a dot product grows with the lengths of the vectors,
                    // so the tolerance does too: norms 10 and 20 allow 1e-5 * 201, about 0.002.
                    // Cosine distances stay between 0 and 2 and get a fixed bound below.
                    EXPECT_NEAR(hits[j].distance, 1.0 - dot, 1e-5 * (1.0 + std::sqrt(nq * nx)));
                } else if (metric == Metric::Cosine) {
                    const double p = std::sqrt(nq) * std::sqrt(nx);
                    if (p < tessel::kCosineTinyNorm) {
                        EXPECT_EQ(hits[j].distance, 1.0f) << "a zero vector is at 1 from all";
                    } else {
                        EXPECT_NEAR(hits[j].distance, 1.0 - dot / p, 1e-6);
                    }
                }
            }
            if (metric != Metric::L2 && (i == kZero || i == kTiny)) {
                // Every row ties at 1 (the tiny query's products round away
                // beside 1): the lowest ids come first.
                for (std::size_t j = 0; j < hits.size(); ++j) {
                    EXPECT_EQ(hits[j].id, static_cast<std::int64_t>(j));
                    EXPECT_EQ(hits[j].distance, 1.0f);
                }
            } else {
                // Only the first hit is compared by id, because further down float32 may order
                // near-equal distances differently from float64.
                EXPECT_EQ(hits.front().id, want.front()) << name(metric) << " query " << i;
            }
            for (std::size_t j = 1; j < hits.size(); ++j) {
                // Neighbouring hits must rise strictly by distance, then id. This also catches a
                // row returned twice in succession, since equal distance with equal id fails, and
                // a NaN distance, which compares false both ways.
                EXPECT_TRUE(hits[j - 1].distance < hits[j].distance ||
                            (hits[j - 1].distance == hits[j].distance && hits[j - 1].id < hits[j].id));
            }
        }
        expect_batch_is_single(index, queries, 7, "flat " + name(metric));
    }
}

// With every list probed, raw IVF scores every vector by the Flat kernel:
// the same hits, bit for bit; allowed sets and removals agree too.
TEST(Metrics, RawIVFProbingEveryListIsFlat) {
    const auto rows = mixed_rows(600, 3);
    const auto queries = mixed_rows(15, 4);
    for (const Metric metric : kMetrics) {
        tessel::FlatIndex flat(kDim, metric);
        tessel::IVFIndex ivf(kDim, 100, 100, metric);
        // The IVF index has to be trained before it takes rows, while the Flat one needs no
        // training. Both then receive the same rows in the same order, so their ids correspond.
        ivf.train(rows, 600, 5, 7u);
        flat.add_batch(rows, 600);
        ivf.add_batch(rows, 600);
        // Four distinct ids that are all present, so each index must report exactly 4 removals. Id
        // 5 is the zero row.
        std::vector<std::int64_t> gone{1, 5, 99, 300};
        EXPECT_EQ(flat.remove(tessel::IdSet(gone)), 4u);
        EXPECT_EQ(ivf.remove(tessel::IdSet(gone)), 4u);
        std::vector<std::int64_t> some;
        // The multiples of 3 below 600 make 200 allowed ids, among them 99 and 300, which were
        // just removed. The filtered search therefore also meets allowed ids that are no longer
        // stored.
        for (std::int64_t id = 0; id < 600; id += 3) some.push_back(id);
        const tessel::IdSet allowed(some);
        for (std::size_t i = 0; i < 15; ++i) {
            // Queries tied with every row keep the first scanned ties in IVF
            // and the lowest ids in Flat.
            if (i == kZero || i == kTiny) continue;
            const std::span<const float> q(queries.data() + i * kDim, kDim);
            const std::string where = name(metric) + " query " + std::to_string(i);
            expect_same(ivf.query(q, 10), flat.query(q, 10), where);
            expect_same(ivf.query_allowed(q, 10, allowed), flat.query_allowed(q, 10, allowed), where);
        }
        // The zero and tiny queries skipped above do take part here: the batch is compared with
        // the same index's own single queries, so both sides must settle ties alike.
        expect_batch_is_single(ivf, queries, 10, "ivf " + name(metric));
    }
}

// The PQ scores are what the metric asks of the codes: recomputed here from
// the list's centroid and the decoded codes of every hit.
TEST(Metrics, PQScoresAreTheMetricOfTheDecodedVectors) {
    const auto rows = mixed_rows(800, 5);
    const auto queries = mixed_rows(8, 6);
    for (const Metric metric : {Metric::IP, Metric::Cosine}) {
        for (const auto mode : {tessel::PQDistance::ADC, tessel::PQDistance::SDC}) {
            tessel::IVFIndex ivf(kDim, 100, 100, metric);
            // With 6 slices a stored vector's code takes 6 bytes, which is the stride used below
            // to walk list->codes.
            ivf.enable_pq(6, 16);
            ivf.train(rows, 800, 4, 11u);
            ivf.add_batch(rows, 800);
            ivf.set_pq_distance(mode);
            const tessel::PQCodebook& pq = *ivf.pq();
            for (std::size_t i = 0; i < 8; ++i) {
                std::vector<float> q(queries.begin() + i * kDim, queries.begin() + (i + 1) * kDim);
                // All 100 lists are probed and k is the full row count, so each stored vector must
                // appear among the hits; the lookup by id further down relies on that. The query
                // is passed in before it is normalised below, leaving that step to the index.
                const auto hits = ivf.query(q, 800);
                ASSERT_EQ(hits.size(), 800u);
                if (metric == Metric::Cosine) {
                    double s = 0.0;
                    for (float v : q) s += static_cast<double>(v) * v;
                    // The expected cosine score is the inner product with a unit-length query. A
                    // query under the cut-off, such as the zero one, keeps its values, since
                    // dividing by its norm would give NaN or meaningless directions.
                    if (std::sqrt(s) >= tessel::kCosineTinyNorm) {
                        for (float& v : q) v = static_cast<float>(v / std::sqrt(s));
                    }
                }
                for (std::size_t c = 0; c < 100; ++c) {
                    const tessel::InvertedList* list = ivf.list(c);
                    if (list == nullptr) continue;
                    const float* centroid = ivf.centroids().data() + c * kDim;
                    std::vector<float> res(kDim), stand_in(kDim), decoded(kDim);
                    // Codes describe residuals, meaning a vector minus its list's centroid. The
                    // query's residual is encoded and decoded once per list, because a different
                    // centroid gives a different residual.
                    for (std::size_t t = 0; t < kDim; ++t) res[t] = q[t] - centroid[t];
                    const auto qcode = pq.encode(res);
                    pq.decode(qcode, stand_in);
                    for (std::size_t j = 0; j < list->size(); ++j) {
                        const std::span<const std::uint8_t> code(list->codes.data() + j * 6, 6);
                        pq.decode(code, decoded);
                        double want = 0.0;
                        double dot = 0.0;
                        for (std::size_t t = 0; t < kDim; ++t) {
                            const double query_part = mode == tessel::PQDistance::ADC
                                                          ? q[t]
                                                          : centroid[t] + stand_in[t];
                            dot += static_cast<double>(q[t]) * centroid[t] + query_part * decoded[t];
                        }
                        want = 1.0 - dot;
                        const auto hit = std::find_if(hits.begin(), hits.end(), [&](const Neighbor& h) {
                            return h.id == list->id(j);
                        });
                        ASSERT_NE(hit, hits.end());
                        // The allowance is relative for large scores and absolute near zero: a
                        // wanted distance of -50 may be off by 0.0051, one of 0 by 0.0001.
                        EXPECT_NEAR(hit->distance, want, 1e-4 * (1.0 + std::abs(want)))
                            << name(metric) << (mode == tessel::PQDistance::ADC ? " ADC" : " SDC");
                    }
                }
            }
            expect_batch_is_single(ivf, queries, 10, "pq " + name(metric));
        }
    }
}

// Refine re-scores exactly by its base's metric: with every candidate
// fetched it is the Flat index of that metric, bit for bit.
TEST(Metrics, RefineReRanksByItsBasesMetric) {
    const auto rows = mixed_rows(500, 8);
    const auto queries = mixed_rows(10, 9);
    for (const Metric metric : kMetrics) {
        tessel::IVFIndex base(kDim, 100, 2, metric);
        base.enable_pq(4, 16);
        base.train(rows, 500, 4, 3u);
        // Five hits times the factor 100 make 500 candidates, the whole data set, once all lists
        // are probed. Rows go in through the wrapper, because the PQ base keeps only lossy codes
        // and exact scoring needs the original vectors.
        tessel::RefineIndex refine(base, 100);
        refine.add_batch(rows, 500);
        // The base starts with 2 probes and is widened only after the wrapper was built around it,
        // so the test also depends on the wrapper searching with the base's current setting.
        base.set_nprobe(100);
        tessel::FlatIndex flat(kDim, metric);
        flat.add_batch(rows, 500);
        EXPECT_EQ(refine.metric(), metric);
        for (std::size_t i = 0; i < 10; ++i) {
            const std::span<const float> q(queries.data() + i * kDim, kDim);
            // The zero and tiny queries are not skipped here, so the wrapper must also settle full
            // ties as Flat does, lowest id first.
            expect_same(refine.query(q, 5), flat.query(q, 5), name(metric) + " query " + std::to_string(i));
        }
    }
}

// Files are compared as whole byte strings, so this relies on saving the same state giving the
// same bytes each time.
std::string image(const tessel::Index& index) {
    std::ostringstream out;
    index.save(out);
    return out.str();
}

std::unique_ptr<tessel::Index> from(const std::string& bytes) {
    std::istringstream in(bytes);
    return tessel::load_index(in);
}

// Reads bytes 4 to 7 in the machine's own byte order, so the input must hold at least 8 bytes. On
// a little-endian machine 0x00010002 is stored as 02 00 01 00, which is why the edits further down
// touch bytes 4 and 6.
std::uint32_t version_of(const std::string& bytes) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + 4, 4);
    return v;
}

// Every kind of every metric round-trips with its answers; an IP or Cosine
// file carries a version that a version 1 reader refuses, and its metric
// byte is checked.
TEST(Metrics, FilesKeepTheMetric) {
    const auto rows = mixed_rows(400, 10);
    const auto queries = mixed_rows(8, 11);
    for (const Metric metric : kMetrics) {
        // The order of insertion matters to the checks on u below: 0 is Flat, 1 raw IVF, 2 IVF
        // with PQ and 3 the refine wrapper.
        std::vector<std::unique_ptr<tessel::Index>> kinds;
        kinds.push_back(std::make_unique<tessel::FlatIndex>(kDim, metric));
        for (const bool pq : {false, true}) {
            auto ivf = std::make_unique<tessel::IVFIndex>(kDim, 100, 4, metric);
            if (pq) ivf->enable_pq(4, 16);
            ivf->train(rows, 400, 3, 5u);
            kinds.push_back(std::move(ivf));
        }
        tessel::IVFIndex refine_base(kDim, 100, 4, metric);
        refine_base.train(rows, 400, 3, 5u);
        kinds.push_back(std::make_unique<tessel::RefineIndex>(refine_base, 3));
        for (std::size_t u = 0; u < kinds.size(); ++u) {
            tessel::Index& index = *kinds[u];
            const std::string where = name(metric) + " kind " + std::to_string(u);
            index.add_batch(rows, 400);
            const std::string bytes = image(index);
            const std::uint32_t version = version_of(bytes);
            if (metric == Metric::L2) {
                EXPECT_EQ(version, 1u) << where;
            } else if (u < 3) {
                EXPECT_EQ(version, 0x00010002u) << where;
                // The metric byte sits at offset 9, right behind the 9-byte header. The version is
                // what announces it, so an L2 file, still at version 1, has no such byte to check.
                EXPECT_EQ(static_cast<std::uint8_t>(bytes[9]), static_cast<std::uint8_t>(metric)) << where;
            } else {
                // The wrapper's version stays 1; its nested base carries the metric.
                EXPECT_EQ(version, 1u) << where;
            }
            const auto loaded = from(bytes);
            EXPECT_EQ(loaded->metric(), metric) << where;
            // Saving the loaded index again must reproduce the file exactly, which catches lost
            // state that the few queries below might not reveal.
            EXPECT_EQ(image(*loaded), bytes) << where;
            for (std::size_t i = 0; i < 8; ++i) {
                const std::span<const float> q(queries.data() + i * kDim, kDim);
                expect_same(loaded->query(q, 8), index.query(q, 8), where);
            }
            // With ids as well: both extensions.
            if (u < 3) {
                // After a removal the ids no longer match the row positions, so the file has to
                // store them. That sets the low bit 1 in the version next to the metric's 2: L2
                // goes from 1 to 0x00010001, the others from 0x00010002 to 0x00010003.
                index.remove(tessel::IdSet(std::vector<std::int64_t>{2}));
                const std::string both = image(index);
                EXPECT_EQ(version_of(both), metric == Metric::L2 ? 0x00010001u : 0x00010003u) << where;
                EXPECT_EQ(image(*from(both)), both) << where;
            }
        }
    }

    tessel::FlatIndex flat(kDim, Metric::IP);
    flat.add_batch(rows, 3);
    const std::string good = image(flat);
    for (const std::uint8_t bad : {0, 3, 255}) {
        std::string bytes = good;
        // Each pass damages a fresh copy, so the metric byte is the only difference from a file
        // that loads.
        bytes[9] = static_cast<char>(bad);
        EXPECT_EQ(tessel_test::message_of<std::runtime_error>([&] { from(bytes); }),
                  "corrupt file: invalid metric");
    }
    // A wrapper never carries the metric itself.
    tessel::FlatIndex base(kDim);
    tessel::RefineIndex refine(base, 2);
    std::string wrapped = image(refine);
    // These two bytes turn the wrapper's version 1 into 0x00010002, a version that is valid for
    // other kinds. The refusal therefore has to come from the wrapper's own check, as the expected
    // message shows.
    wrapped[4] = 0x02;
    wrapped[6] = 0x01;
    EXPECT_EQ(tessel_test::message_of<std::runtime_error>([&] { from(wrapped); }),
              "corrupt file: invalid RefineIndex shape");
    // Versions with an extension bit not defined are still refused.
    std::string unknown = good;
    // The good file's 02 00 01 00 becomes 04 00 01 00, version 0x00010004, whose low bit 4 stands
    // for no known extension.
    unknown[4] = 0x04;
    EXPECT_EQ(tessel_test::message_of<std::runtime_error>([&] { from(unknown); }),
              "unsupported format version");
}

TEST(Metrics, FactoryPassesTheMetricOn) {
    tessel::IndexOptions options;
    // The default matters as well: options left untouched must go on giving L2 indexes.
    EXPECT_EQ(options.metric, Metric::L2);
    options.metric = Metric::Cosine;
    EXPECT_EQ(tessel::make_index(tessel::IndexType::Flat, 4, options)->metric(), Metric::Cosine);
    options.metric = Metric::IP;
    EXPECT_EQ(tessel::make_index(tessel::IndexType::IVF, 4, options)->metric(), Metric::IP);
}

}  // namespace
