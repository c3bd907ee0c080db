// Seeded data shared by the C++ benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// Rows around `centres` Gaussian centres (the same for every call), each
// cluster with its own spread drawn from [spread_lo, spread_hi]: most rows are
// far from a query's neighbours, as in real data.
inline std::vector<float> clustered_rows(std::size_t n, std::size_t dim, std::uint32_t seed,
                                         std::size_t centres = 64, float spread_lo = 0.5f,
                                         float spread_hi = 0.5f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::mt19937 centre_gen(7);
    std::vector<float> centre(centres * dim), spread(centres);
    for (auto& x : centre) x = normal(centre_gen);
    std::uniform_real_distribution<float> spread_of(spread_lo, spread_hi);
    for (auto& s : spread) s = spread_of(centre_gen);
    std::uniform_int_distribution<std::size_t> pick(0, centres - 1);
    std::vector<float> rows(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = pick(gen);
        for (std::size_t t = 0; t < dim; ++t) {
            rows[i * dim + t] = centre[c * dim + t] + normal(gen) * spread[c];
        }
    }
    return rows;
}

// A 2-d .npy file of float32 or uint8 as float rows; rows and cols receive
// its shape. The repository's data sets, read from the source tree.
inline std::vector<float> load_npy(const std::string& path, std::size_t& rows, std::size_t& cols) {
    std::ifstream in(path, std::ios::binary);
    char magic[8];
    std::uint16_t header_size = 0;
    if (!in.read(magic, 8) || !in.read(reinterpret_cast<char*>(&header_size), 2)) {
        throw std::runtime_error("cannot read " + path);
    }
    std::string header(header_size, '\0');
    in.read(header.data(), header_size);
    const bool bytes = header.find("'|u1'") != std::string::npos;
    const std::size_t open = header.find('(');
    rows = std::stoul(header.substr(open + 1));
    cols = std::stoul(header.substr(header.find(',', open) + 1));
    std::vector<float> out(rows * cols);
    if (bytes) {
        std::vector<unsigned char> raw(out.size());
        in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
        for (std::size_t i = 0; i < raw.size(); ++i) out[i] = raw[i];
    } else {
        in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * 4));
    }
    if (!in) throw std::runtime_error("truncated " + path);
    return out;
}

}  // namespace bench
