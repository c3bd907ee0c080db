#include "tessel/io.hpp"

#include <algorithm>

namespace tessel::detail {

void throw_truncated() { throw std::runtime_error("truncated file"); }

void write_header(std::ostream& out, std::uint8_t kind) {
    out.write(kMagic.data(), static_cast<std::streamsize>(kMagic.size()));
    write_pod<std::uint32_t>(out, kFormatVersion);
    write_pod<std::uint8_t>(out, kind);
}

std::uint8_t read_header(std::istream& in) {
    std::array<char, 4> magic{};
    in.read(magic.data(), static_cast<std::streamsize>(magic.size()));
    if (!in) throw_truncated();
    if (magic != kMagic) throw std::runtime_error("not a lumo index file");
    if (read_pod<std::uint32_t>(in) != kFormatVersion) {
        throw std::runtime_error("unsupported format version");
    }
    const auto kind = read_pod<std::uint8_t>(in);
    if (kind != kKindFlat && kind != kKindIVF && kind != kKindRefine) {
        throw std::runtime_error("unknown index kind");
    }
    return kind;
}

}  // namespace tessel::detail
