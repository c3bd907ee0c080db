// Builds a flat and an IVF index over random vectors, queries both, saves the
// IVF index, loads it back and checks that it answers the same. Exits 0 on
// success.
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "tessel/flat_index.hpp"
#include "tessel/io.hpp"
#include "tessel/ivf_index.hpp"

// Walks through adding rows, training the clustered index, searching, saving and reloading. The
// query is itself a stored row, so its own id must come first in both results, and the exit code
// depends on that as well as on the reloaded answers.
int main() {
    constexpr std::size_t dim = 32, rows = 5000, k = 5;
    std::mt19937 gen(1);
    std::normal_distribution<float> normal;
    std::vector<float> data(rows * dim);
    for (float& x : data) x = normal(gen);
    const std::span<const float> query(data.data() + 42 * dim, dim);  // row 42

    tessel::FlatIndex flat(dim);
    flat.add_batch(data, rows);
    const auto exact = flat.query(query, k);

    tessel::IVFIndex ivf(dim, 100, 10);
    // Training fixes the centroids that decide each row's list, so it comes before add_batch.
    ivf.train(data, rows, 10, 7);
    ivf.add_batch(data, rows);
    const auto approx = ivf.query(query, k);

    const auto path = std::filesystem::temp_directory_path() / "tessel_quickstart.lumo";
    tessel::save_index(ivf, path);
    const auto loaded = tessel::load_index(path);
    const auto again = loaded->query(query, k);
    std::filesystem::remove(path);

    std::printf("rank  flat id  distance   ivf id  distance\n");
    for (std::size_t r = 0; r < k; ++r) {
        std::printf("%4zu  %7lld  %8.3f  %7lld  %8.3f\n", r, static_cast<long long>(exact[r].id),
                    exact[r].distance, static_cast<long long>(approx[r].id), approx[r].distance);
    }
    bool same = again.size() == approx.size();
    for (std::size_t r = 0; same && r < again.size(); ++r) {
        // Distances are compared exactly: the reloaded index has to reproduce the same floats, not
        // merely close ones.
        same = again[r].id == approx[r].id && again[r].distance == approx[r].distance;
    }
    // The expected id is the row's position in insertion order; at() throws if a result is empty.
    const bool found_itself = exact.at(0).id == 42 && approx.at(0).id == 42;
    std::printf("loaded index answers the same: %s\n", same ? "yes" : "no");
    return same && found_itself ? 0 : 1;
}
