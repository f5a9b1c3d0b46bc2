/*
 * Makes embedding vectors and does their arithmetic in one of two modes, chosen on each call by
 * the module global HAS_NUMPY. With numpy, vectors are float32 arrays built and combined through
 * six numpy entry points that are fetched once and kept for the process. Without numpy, vectors
 * are PlainVector instances, a pybind11 class whose elements sit in a dynamic `data` attribute.
 * define_vectors must run first: it stores the PlainVector type in module state, which
 * new_plain_vector uses for every plain vector. The plain dot and norm run a C double loop while
 * elements are exact floats, then hand the rest to the host's number protocol.
 */
#include "vectors.h"

#include <cmath>

#include "common/hostmods.h"
#include "common/args.h"
#include "common/records.h"
#include "memory/embedding/module_state.h"

namespace tollmark::embedding {

namespace {

// numpy entry points, imported on first use in library mode and kept for the process.
struct NumpyApi {
    // Each field holds a strong reference released from its wrapper and never decremented, so the
    // numpy objects stay alive for the process.
    PyObject* array;
    PyObject* zeros;
    PyObject* float32;
    PyObject* norm;
    PyObject* dot;
    PyObject* stack;
};

// The first call imports numpy and fills the struct, and later calls return the same struct; the
// check-and-set relies on the caller holding the GIL.
const NumpyApi& numpy_api() {
    static NumpyApi* api = nullptr;  // set under the GIL
    if (!api) {
        py::module_ np = host_module("numpy");
        auto* a = new NumpyApi;
        a->array = py::object(np.attr("array")).release().ptr();
        a->zeros = py::object(np.attr("zeros")).release().ptr();
        a->float32 = py::object(np.attr("float32")).release().ptr();
        a->norm = py::object(np.attr("linalg").attr("norm")).release().ptr();
        a->dot = py::object(np.attr("dot")).release().ptr();
        a->stack = py::object(np.attr("stack")).release().ptr();
        // Assigned only after all six lookups succeed, so a failed lookup leaves `api` null and
        // the next call tries again.
        api = a;
    }
    return *api;
}

bool library_mode() { return truthy(module_global("HAS_NUMPY")); }

// Wraps a new reference returned by the C API; a null result means a Python error is already set,
// so it becomes error_already_set.
py::object steal(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// Calls `fn(arg, dtype=numpy.float32)`; used for both numpy.array and numpy.zeros.
py::object float32_call(PyObject* fn, py::handle arg) {
    py::dict kw;
    kw["dtype"] = py::handle(numpy_api().float32);
    return py::reinterpret_borrow<py::object>(fn)(arg, **kw);
}

// Calls the PlainVector type stored by define_vectors, whose constructor copies the list.
py::object new_plain_vector(py::handle list) {
    return py::reinterpret_borrow<py::object>(module_state().plain_vector_type)(list);
}

// The `data` field of a PlainVector (or of anything that has one); an attribute error otherwise.
py::object data_of(py::handle v) { return py::reinterpret_borrow<py::object>(v).attr("data"); }

// Sum of products of paired elements, left to right from the integer 0, as the host's arithmetic
// gives it. Exact floats take a C loop (the same IEEE operations in the same order); anything
// else continues with the host's number protocol.
py::object dot_of(py::handle da, py::handle db) {
    py::object fa = steal(PySequence_Fast(da.ptr(), "data must be iterable"));
    py::object fb = steal(PySequence_Fast(db.ptr(), "data must be iterable"));
    Py_ssize_t i = 0;
    double acc = 0.0;
    bool any = false;
    // Recomputed on each step because PySequence_Fast hands back a list itself, not a copy, and
    // host code run in the second loop could shorten it; pairs stop at the shorter sequence.
    auto size = [&] {
        return std::min(PySequence_Fast_GET_SIZE(fa.ptr()), PySequence_Fast_GET_SIZE(fb.ptr()));
    };
    for (; i < size(); ++i) {
        PyObject* x = PySequence_Fast_GET_ITEM(fa.ptr(), i);
        PyObject* y = PySequence_Fast_GET_ITEM(fb.ptr(), i);
        // Stops at the first pair that is not two exact floats; `i` keeps that position for the
        // loop below.
        if (!PyFloat_CheckExact(x) || !PyFloat_CheckExact(y)) break;
        acc += PyFloat_AS_DOUBLE(x) * PyFloat_AS_DOUBLE(y);
        any = true;
    }
    // Starts from the integer 0 when no float pair was summed, so [1, 2]·[3, 4] gives int 11,
    // while [1.0, 2]·[3.0, 4] sums 3.0 in C and then adds 2*4 to give 11.0.
    py::object total = any ? py::object(py::float_(acc)) : py::object(py::int_(0));
    for (; i < size(); ++i) {
        // Owned references, since the host's multiply and add can run code that changes the lists.
        py::object x = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fa.ptr(), i));
        py::object y = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fb.ptr(), i));
        py::object p = steal(PyNumber_Multiply(x.ptr(), y.ptr()));
        total = steal(PyNumber_Add(total.ptr(), p.ptr()));
    }
    return total;
}

py::object norm_of(py::handle d) {
    py::object f = steal(PySequence_Fast(d.ptr(), "data must be iterable"));
    Py_ssize_t i = 0;
    double acc = 0.0;
    for (; i < PySequence_Fast_GET_SIZE(f.ptr()); ++i) {
        PyObject* x = PySequence_Fast_GET_ITEM(f.ptr(), i);
        if (!PyFloat_CheckExact(x)) break;
        acc += PyFloat_AS_DOUBLE(x) * PyFloat_AS_DOUBLE(x);
    }
    // All elements were exact floats (or there were none): the C sum gives the result, so empty
    // data yields 0.0.
    if (i == PySequence_Fast_GET_SIZE(f.ptr())) return py::float_(std::sqrt(acc));
    // For [3, 4] nothing is summed in C, the total starts at int 0 and reaches int 25, and
    // math.sqrt gives 5.0.
    py::object total = i > 0 ? py::object(py::float_(acc)) : py::object(py::int_(0));
    for (; i < PySequence_Fast_GET_SIZE(f.ptr()); ++i) {
        py::object x = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(f.ptr(), i));
        py::object sq = steal(PyNumber_Multiply(x.ptr(), x.ptr()));
        total = steal(PyNumber_Add(total.ptr(), sq.ptr()));
    }
    return host_attr("math", "sqrt")(total);
}

py::object plain_zeros(py::handle size) {
    int64_t n = arg_int64(size, "size");
    // A negative size gives an empty vector rather than an error.
    if (n < 0) n = 0;
    // The list is created with `n` empty slots, and each one must be filled by PyList_SET_ITEM,
    // which takes over the new float's reference.
    py::list out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, PyFloat_FromDouble(0.0));
    return new_plain_vector(out);
}

// An empty C++ value that gives pybind11 something to hold for each instance.
struct PlainVectorCore {};  // the elements live in the instance's `data` attribute

}  // namespace

py::object create_vector(py::handle data) {
    py::list lst = arg_list(data, "data");
    if (library_mode()) return float32_call(numpy_api().array, lst);
    return new_plain_vector(lst);
}

py::object zeros_vector(py::handle size) {
    py::int_ n = arg_int(size, "size");
    if (library_mode()) return float32_call(numpy_api().zeros, n);
    return plain_zeros(n);
}

// numpy's norm returns a numpy scalar, and PyNumber_Float turns it into a Python float.
py::object vector_norm(py::handle v) {
    if (library_mode())
        return steal(PyNumber_Float(py::reinterpret_borrow<py::object>(numpy_api().norm)(v).ptr()));
    return norm_of(data_of(v));
}

// The plain path returns whatever dot_of produces, which is an int when no element is an exact
// float.
py::object vector_dot(py::handle a, py::handle b) {
    if (library_mode())
        return steal(PyNumber_Float(py::reinterpret_borrow<py::object>(numpy_api().dot)(a, b).ptr()));
    return dot_of(data_of(a), data_of(b));
}

py::object stack_vectors(py::handle vectors) {
    py::list lst = arg_list(vectors, "vectors");
    // Without numpy the checked list is returned as it is, with no new list made.
    if (library_mode()) return py::reinterpret_borrow<py::object>(numpy_api().stack)(lst);
    return lst;
}

void define_vectors(py::module_& m) {
    // dynamic_attr lets each instance carry the `data` attribute that all methods read.
    py::class_<PlainVectorCore> cls(m, "PlainVector", py::dynamic_attr(),
        "Embedding vector without numpy: a list of numbers in its field `data`.");
    cls.def("__init__",
        [](py::detail::value_and_holder& v_h, py::object data) {
            // Copies the list, so later changes to the caller's list do not reach the vector.
            py::list copy = steal(PySequence_List(arg_list(data, "data").ptr()));
            py::handle self(reinterpret_cast<PyObject*>(v_h.inst));
            self.attr("data") = copy;
            // Gives the instance its C++ value, which pybind11 expects a new-style constructor to
            // set.
            v_h.value_ptr() = new PlainVectorCore();
        },
        py::detail::is_new_style_constructor(), py::arg("data"),
        "PlainVector(data)\n\nA vector over a copy of the list `data`.");
    cls.def("__len__", [](py::object self) { return py::len(self.attr("data")); },
            "Number of elements.");
    cls.def("__getitem__",
        [](py::object self, py::object idx) { return py::object(self.attr("data")[idx]); }, py::arg("idx"),
        "Element at `idx` (a slice gives a plain list).");
    // Changes made to the returned list change the vector itself.
    cls.def("tolist", [](py::object self) { return py::object(self.attr("data")); },
            "tolist()\n\nThe vector's own list of elements (not a copy).");
    cls.def_property_readonly("shape",
        [](py::object self) { return py::make_tuple(py::len(self.attr("data"))); },
        "The 1-tuple (number of elements,).");
    cls.def("__truediv__",
        [](py::object self, py::object scalar) {
            py::object d = self.attr("data");
            py::list out;
            // Divides each element with the host's true division; dividing by 0 raises from the
            // host.
            for (py::handle x : d) out.append(steal(PyNumber_TrueDivide(x.ptr(), scalar.ptr())));
            return new_plain_vector(out);
        },
        py::arg("scalar"), "A new vector with every element divided by `scalar`.");
    cls.def_static("zeros", [](py::object size) { return plain_zeros(size); }, py::arg("size"),
                   "zeros(size)\n\nA vector of `size` zeros (empty for 0 or less).");
    cls.def_static("from_list", [](py::object data) { return new_plain_vector(arg_list(data, "data")); },
                   py::arg("data"), "from_list(data)\n\nPlainVector(data).");
    // The static dot and norm always take the plain path, whatever the mode, and need arguments
    // that have a `data` attribute.
    cls.def_static("dot",
        [](py::object a, py::object b) { return dot_of(data_of(a), data_of(b)); },
        py::arg("a"), py::arg("b"),
        "dot(a, b)\n\nSum of the products of paired elements (pairs up to the shorter vector).");
    cls.def_static("norm", [](py::object v) { return norm_of(data_of(v)); }, py::arg("v"),
                   "norm(v)\n\nEuclidean length of `v` as a float.");
    tollmark::record_state(cls, {});  // its one field, `data`, is an instance attribute
    // The extra reference keeps the stored type pointer valid for new_plain_vector; the helpers
    // registered below build plain vectors through it.
    module_state().plain_vector_type = cls.ptr();
    Py_INCREF(cls.ptr());

    m.def("create_vector", [](py::object data) { return create_vector(data); }, py::arg("data"),
          "create_vector(data)\n\nAn embedding vector from a list of numbers: a float32 numpy array, "
          "or a PlainVector without numpy.");
    m.def("zeros_vector", [](py::object size) { return zeros_vector(size); }, py::arg("size"),
          "zeros_vector(size)\n\nAn embedding vector of `size` zeros.");
    m.def("vector_norm", [](py::object v) { return vector_norm(v); }, py::arg("v"),
          "vector_norm(v)\n\nEuclidean length of a vector as a float.");
    m.def("vector_dot", [](py::object a, py::object b) { return vector_dot(a, b); }, py::arg("a"),
          py::arg("b"), "vector_dot(a, b)\n\nDot product of two vectors as a float.");
    m.def("stack_vectors", [](py::object vectors) { return stack_vectors(vectors); },
          py::arg("vectors"),
          "stack_vectors(vectors)\n\nA 2-D array with one row per vector, or the list itself "
          "without numpy.");
}

}  // namespace tollmark::embedding
