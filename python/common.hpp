// Shared pieces of the lumo bindings: array parameter types, results that own
// library memory, the index methods every index class carries, and the
// registration entry of each class group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <array>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <cctype>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>

#include "tessel/index.hpp"
#include "tessel/io.hpp"
#include "tessel/pq_codebook.hpp"
#include "tessel/refine_index.hpp"

namespace nb = nanobind;

// Inputs are only read, so read-only arrays are taken as they are (no copy).
// They keep the plain signature: no binding writes through an input array.
namespace nanobind::detail {
template <> struct dtype_const_name<const float> { static constexpr auto name = const_name(""); };
template <> struct dtype_const_name<const std::uint8_t> { static constexpr auto name = const_name(""); };
}  // namespace nanobind::detail

namespace lumo {

using Matrix = nb::ndarray<const float, nb::shape<-1, -1>, nb::c_contig, nb::device::cpu>;
using Vector = nb::ndarray<const float, nb::shape<-1>, nb::c_contig, nb::device::cpu>;
using Codes = nb::ndarray<const std::uint8_t, nb::shape<-1>, nb::c_contig, nb::device::cpu>;

template <class T>
using NumpyArray = nb::ndarray<nb::numpy, T>;

// The floats of an input array. NumPy puts a float32 array at any byte
// address (np.frombuffer with an offset, an array unpickled out of a message
// buffer, as Dask workers receive them); a float read from an address that is
// not a multiple of 4 is undefined, and vectorised loops count on it. Such an
// array is copied; an aligned one is read where it is.
class Floats {
public:
    Floats(const float* data, std::size_t n) {
        if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0) {
            span_ = {data, n};
            return;
        }
        copy_.resize(n);
        std::memcpy(copy_.data(), static_cast<const void*>(data), n * sizeof(float));
        span_ = copy_;
    }
    Floats(const Floats&) = delete;
    Floats& operator=(const Floats&) = delete;

    operator std::span<const float>() const { return span_; }
    const float* data() const { return span_.data(); }

private:
    std::vector<float> copy_;
    std::span<const float> span_;
};

inline Floats as_span(const Matrix& m) { return {m.data(), m.shape(0) * m.shape(1)}; }
inline Floats as_span(const Vector& v) { return {v.data(), v.shape(0)}; }
inline std::span<const std::uint8_t> as_span(const Codes& c) { return {c.data(), c.shape(0)}; }

// A NumPy array over the vector's own buffer: the vector moves to the heap
// and a capsule frees it with the last array that refers to it.
template <class T>
NumpyArray<T> to_numpy(std::vector<T>&& values, std::initializer_list<std::size_t> shape) {
    auto owned = std::make_unique<std::vector<T>>(std::move(values));
    nb::capsule owner(owned.get(), [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    T* data = owned.release()->data();
    return NumpyArray<T>(data, shape, owner);
}

// A metric argument: a lumo.Metric or its name ("l2", "ip", "cosine", in
// any case). Any string is taken here; resolve() raises ValueError for an
// unknown one, which a converter could only report as a TypeError.
struct MetricArg {
    tessel::Metric value = tessel::Metric::L2;
    bool known = true;

    tessel::Metric resolve() const {
        if (!known) throw std::invalid_argument("unknown metric (use 'l2', 'ip' or 'cosine')");
        return value;
    }
};

// The bytes of any contiguous bytes-like object (bytes, bytearray,
// memoryview, a 1-D uint8 array), held for as long as the view lives.
// TypeError for anything else.
class ByteView {
public:
    explicit ByteView(nb::handle obj);
    ~ByteView() { PyBuffer_Release(&view_); }
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;
    std::span<const std::byte> bytes() const {
        return {static_cast<const std::byte*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

// A new bytes object of exactly size bytes, filled by fill(span): the image
// is never held twice.
template <class Fill>
nb::bytes make_bytes(std::size_t size, Fill&& fill) {
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (raw == nullptr) throw nb::python_error();
    nb::bytes result = nb::steal<nb::bytes>(raw);
    fill(std::span<std::byte>(reinterpret_cast<std::byte*>(PyBytes_AS_STRING(raw)), size));
    return result;
}

// How a call uses the objects it works on: shared by calls that only read
// them (queries, reconstruct, saves), exclusive for calls that change them.
enum class Access { shared, exclusive };

// A call's claim on its object for as long as the call runs, a RefineIndex's
// covering its base. A signal handler run by a long call's interrupt check,
// or another thread that runs while a handler waits, gets RuntimeError
// "index is busy: another call on it is running" for a call that conflicts,
// instead of changing an index under a running call.
class Claim {
public:
    Claim(const tessel::Index& index, Access access) : access_(access) {
        for (const tessel::Index* part = &index; part != nullptr; part = inner(*part)) {
            take(part->calls(), "index is busy: another call on it is running");
        }
    }
    Claim(const tessel::PQCodebook& codebook, Access access) : access_(access) {
        take(codebook.calls(), "codebook is busy: another call on it is running");
    }
    ~Claim() { release(); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

private:
    static const tessel::Index* inner(const tessel::Index& index) {
        const auto* refine = dynamic_cast<const tessel::RefineIndex*>(&index);
        return refine != nullptr ? &refine->base() : nullptr;
    }
    void take(tessel::detail::CallState& state, const char* busy) {
        const bool taken = count_ < held_.size() &&
                           (access_ == Access::shared ? state.try_share() : state.try_exclusive());
        if (!taken) {
            release();
            throw std::runtime_error(busy);
        }
        held_[count_++] = &state;
    }
    void release() noexcept {
        while (count_ > 0) {
            tessel::detail::CallState* state = held_[--count_];
            if (access_ == Access::shared) {
                state->end_share();
            } else {
                state->end_exclusive();
            }
        }
    }

    Access access_;
    std::array<tessel::detail::CallState*, 4> held_{};
    std::size_t count_ = 0;
};

// (indices, distances); a std::tuple so that the signature names both array types.
using Hits = std::tuple<NumpyArray<std::int64_t>, NumpyArray<float>>;

// A 1-D array-like of integers as int64 ids.
std::vector<std::int64_t> to_ids(nb::handle obj);

// The repr of an index: its class, settings and size.
std::string describe(const tessel::Index& index);

// The index methods, written once against Index. ids and allowed are 1-D
// array-likes of integers, or None.
void index_add(tessel::Index& self, const Matrix& data, nb::handle ids);
std::size_t index_remove(tessel::Index& self, nb::handle ids);
Hits index_query(const tessel::Index& self, const Vector& query, std::size_t k, nb::handle allowed);
Hits index_batch_query(const tessel::Index& self, const Matrix& query, std::size_t k,
                       nb::handle allowed);

// Registers add, query, batch_query, size, dim and remove on one concrete
// index class. ids (add) and allowed (the queries) are optional: without
// them each method does what it always did.
template <class Class>
void def_index_methods(Class& cls, const char* add_doc = "Add matrix of vectors to index") {
    using namespace nb::literals;
    cls.def("add", &index_add, "data"_a, "ids"_a.none() = nb::none(), add_doc);
    cls.def("query", &index_query, "query"_a, "k"_a, "allowed"_a.none() = nb::none(),
            "Query k-NN for a (dim,) vector; returns 1D (indices, distances)");
    cls.def("batch_query", &index_batch_query, "query"_a, "k"_a, "allowed"_a.none() = nb::none(),
            "Query k-NN for each row; returns (indices, distances) arrays of shape "
            "(num_queries, k), padded with -1 / inf");
    cls.def("size", [](const tessel::Index& self) { return self.size(); },
            "Get number of indexed vectors");
    cls.def("dim", [](const tessel::Index& self) { return self.dim(); }, "Get vector dimension");
    cls.def("remove", &index_remove, "ids"_a,
            "Remove every vector whose id is in ids; returns how many were removed");
}

// __setstate__ of class T: the object, created without its constructor by
// unpickling or copying, becomes the index the bytes hold.
template <class T>
void def_setstate() {
    using namespace nb::literals;
    nb::cpp_function_def(
        [](T* self, nb::handle state) {
            const ByteView view(state);
            std::unique_ptr<tessel::Index> loaded = tessel::load_index(view.bytes());
            auto* typed = dynamic_cast<T*>(loaded.get());
            if (typed == nullptr) throw nb::type_error("the bytes hold another kind of index");
            new (self) T(std::move(*typed));
        },
        nb::scope(nb::type<T>()), nb::name("__setstate__"), nb::is_method(), "state"_a);
}

// Registration, called by the module in this order.
void bind_flat(nb::module_& m);     // Metric, Index, FlatIndex
void bind_ivf(nb::module_& m);      // PQDistance, IVFIndex
void bind_refine(nb::module_& m);   // RefineIndex, IndexType, IndexOptions
void bind_pq(nb::module_& m);       // PQCodebook
void bind_factory(nb::module_& m);  // make_index
void bind_io(nb::module_& m);       // Index.save, load
void bind_hnsw(nb::module_& m);     // HNSWIndex

}  // namespace lumo

namespace nanobind::detail {

template <>
struct type_caster<lumo::MetricArg> {
    NB_TYPE_CASTER(lumo::MetricArg, const_name("Metric | str"))

    bool from_python(handle src, std::uint8_t flags, cleanup_list* cleanup) noexcept {
        if (PyUnicode_Check(src.ptr())) {
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(src.ptr(), &size);
            if (text == nullptr) {
                PyErr_Clear();
                return false;
            }
            std::string name(text, static_cast<std::size_t>(size));
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            value = lumo::MetricArg{};
            if (name == "l2") {
                value.value = tessel::Metric::L2;
            } else if (name == "ip") {
                value.value = tessel::Metric::IP;
            } else if (name == "cosine") {
                value.value = tessel::Metric::Cosine;
            } else {
                value.known = false;
            }
            return true;
        }
        make_caster<tessel::Metric> metric;
        if (!metric.from_python(src, flags, cleanup)) return false;
        value = lumo::MetricArg{metric.value, true};
        return true;
    }

    static handle from_cpp(const lumo::MetricArg& arg, rv_policy policy, cleanup_list* cleanup) noexcept {
        return make_caster<tessel::Metric>::from_cpp(arg.value, policy, cleanup);
    }
};

}  // namespace nanobind::detail
