#include "memory/vectors/cosine.h"

#ifndef TOLLMARK_NO_NUMPY_KERNEL
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
#endif

#include <cmath>

#include "common/args.h"
#include "common/hostnames.h"
#include "common/pycompat.h"

namespace tollmark::embedvault {

namespace {

struct Originals {
    PyObject* embedding = nullptr;      // the module (its HAS_NUMPY is read at call time)
    PyObject* client_type = nullptr;
    PyObject* cosine = nullptr;         // the client class's own cosine_similarity
    PyObject* create_vector = nullptr;
    PyObject* plain_type = nullptr;
};
Originals g;

#ifndef TOLLMARK_NO_NUMPY_KERNEL
// numpy's 32-bit dot routine, the one np.dot and ndarray.dot use for two 1-D arrays; null when
// there is none (the scores then come from the client's own cosine_similarity). Asked for only
// where the host has numpy, so a failure to reach it (memory short; numpy's import wraps that in
// ImportError) answers null for this call only, and the next call looks again.
PyArray_DotFunc* float_dot() {
    static int state = 0;  // 0 not found yet, 1 ready, -1 numpy has none
    static PyArray_DotFunc* fn = nullptr;
    if (state == 0) {
        auto failed = [] {
            PyErr_Clear();
            return nullptr;
        };
        if (_import_array() < 0) return failed();
        PyArray_Descr* d = PyArray_DescrFromType(NPY_FLOAT);
        if (!d) return failed();
        PyArray_DotFunc* found = PyDataType_GetArrFuncs(d)->dotfunc;
        Py_DECREF(d);
        fn = found;
        state = found ? 1 : -1;
    }
    return state == 1 ? fn : nullptr;
}

float dot32(PyArray_DotFunc* fn, const float* a, const float* b, size_t n) {
    float out = 0.0f;
    fn(const_cast<float*>(a), sizeof(float), const_cast<float*>(b), sizeof(float), &out,
       static_cast<npy_intp>(n), nullptr);
    return out;
}

#endif

// Exact floats of a list as 32-bit values, as numpy's float32 conversion gives them; false for
// any other element or a finite value that overflows (numpy would warn).
bool to_float32(PyObject* list, std::vector<float>& out) {
    Py_ssize_t n = PyList_GET_SIZE(list);
    out.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = PyList_GET_ITEM(list, i);
        if (!PyFloat_CheckExact(x)) return false;
        double d = PyFloat_AS_DOUBLE(x);
        float f = static_cast<float>(d);
        if (std::isinf(f) && std::isfinite(d)) return false;
        out[static_cast<size_t>(i)] = f;
    }
    return true;
}

bool all_floats(PyObject* list) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        if (!PyFloat_CheckExact(PyList_GET_ITEM(list, i))) return false;
    return true;
}

double plain_norm(PyObject* list) {
    double acc = 0.0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        double x = PyFloat_AS_DOUBLE(PyList_GET_ITEM(list, i));
        acc += x * x;
    }
    return std::sqrt(acc);
}

}  // namespace

void remember_embedding_module(py::handle embedding) {
    if (g.embedding) return;
    g.embedding = py::object(py::reinterpret_borrow<py::object>(embedding)).release().ptr();
    py::object cls = embedding.attr("RemoteEmbeddingClient");
    g.client_type = cls.release().ptr();
    PyObject* cos = dict_item(reinterpret_cast<PyTypeObject*>(g.client_type)->tp_dict,
                                         "cosine_similarity");
    Py_XINCREF(cos);
    g.cosine = cos;
    g.create_vector = py::object(embedding.attr("create_vector")).release().ptr();
    g.plain_type = py::object(embedding.attr("PlainVector")).release().ptr();
#ifndef TOLLMARK_NO_NUMPY_KERNEL
    if (truthy(embedding.attr("HAS_NUMPY"))) float_dot();
#endif
}

bool CosineKernel::prepare(py::handle client, py::handle query, py::handle create) {
    if (!g.embedding || create.ptr() != g.create_vector) return false;
    if (reinterpret_cast<PyObject*>(Py_TYPE(client.ptr())) != g.client_type) return false;
    PyObject* cos = dict_item(reinterpret_cast<PyTypeObject*>(g.client_type)->tp_dict,
                                         "cosine_similarity");
    if (!cos || cos != g.cosine) return false;
    PyObject** inst_dict = pycompat::instance_dict_slot(client.ptr());
    if (inst_dict && *inst_dict && dict_item(*inst_dict, "cosine_similarity")) return false;

    numpy_ = truthy(py::reinterpret_borrow<py::object>(g.embedding).attr("HAS_NUMPY"));
    if (numpy_) {
#ifdef TOLLMARK_NO_NUMPY_KERNEL
        return false;
#else
        PyArray_DotFunc* fn = float_dot();
        if (!fn || !PyArray_CheckExact(query.ptr())) return false;
        auto* arr = reinterpret_cast<PyArrayObject*>(query.ptr());
        if (PyArray_TYPE(arr) != NPY_FLOAT || PyArray_NDIM(arr) != 1 || !PyArray_ISCARRAY_RO(arr) ||
            !PyArray_ISNOTSWAPPED(arr))
            return false;
        const float* data = static_cast<const float*>(PyArray_DATA(arr));
        query32_.assign(data, data + PyArray_DIM(arr, 0));
        query_norm_ = static_cast<double>(std::sqrt(dot32(fn, query32_.data(), query32_.data(), query32_.size())));
        return true;
#endif
    }
    if (reinterpret_cast<PyObject*>(Py_TYPE(query.ptr())) != g.plain_type) return false;
    PyObject* data = PyObject_GetAttrString(query.ptr(), "data");
    if (!data) {
        PyErr_Clear();
        return false;
    }
    py::object query_data = py::reinterpret_steal<py::object>(data);
    if (!PyList_CheckExact(data) || !all_floats(data)) return false;
    // The query's values are taken now: host code that runs between two scores (a record's `get`,
    // an added vector) may change its list.
    query64_.resize(static_cast<size_t>(PyList_GET_SIZE(data)));
    for (size_t i = 0; i < query64_.size(); ++i)
        query64_[i] = PyFloat_AS_DOUBLE(PyList_GET_ITEM(data, static_cast<Py_ssize_t>(i)));
    query_norm_ = plain_norm(data);
    return true;
}

#ifndef TOLLMARK_NO_NUMPY_KERNEL
bool CosineKernel::score32(const float* v, size_t n, double& out) {
    PyArray_DotFunc* fn = float_dot();
    double norm = static_cast<double>(std::sqrt(dot32(fn, v, v, n)));
    if (query_norm_ == 0.0 || norm == 0.0) {
        out = 0.0;
        return true;
    }
    if (n != query32_.size()) return false;  // the library raises
    double dot = static_cast<double>(dot32(fn, query32_.data(), v, n));
    out = dot / (query_norm_ * norm);
    return true;
}

bool CosineKernel::score_made(PyObject* vector, PyObject* list, double& out) {
    if (!numpy_ || !PyArray_CheckExact(vector)) return score(list, out);
    auto* arr = reinterpret_cast<PyArrayObject*>(vector);
    if (PyArray_TYPE(arr) != NPY_FLOAT || PyArray_NDIM(arr) != 1 || !PyArray_ISCARRAY_RO(arr) ||
        !PyArray_ISNOTSWAPPED(arr))
        return score(list, out);
    return score32(static_cast<const float*>(PyArray_DATA(arr)), static_cast<size_t>(PyArray_DIM(arr, 0)), out);
}
#else
bool CosineKernel::score32(const float*, size_t, double&) { return false; }
bool CosineKernel::score_made(PyObject*, PyObject* list, double& out) { return score(list, out); }
#endif

bool CosineKernel::score(PyObject* list, double& out) {
    if (!PyList_CheckExact(list)) return false;
    if (numpy_) {
        if (!to_float32(list, scratch_)) return false;
        return score32(scratch_.data(), scratch_.size(), out);
    }
    if (!all_floats(list)) return false;
    double norm = plain_norm(list);
    if (query_norm_ == 0.0 || norm == 0.0) {
        out = 0.0;
        return true;
    }
    Py_ssize_t n = std::min(static_cast<Py_ssize_t>(query64_.size()), PyList_GET_SIZE(list));
    double dot = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i)
        dot += query64_[static_cast<size_t>(i)] * PyFloat_AS_DOUBLE(PyList_GET_ITEM(list, i));
    out = dot / (query_norm_ * norm);
    return true;
}

}  // namespace tollmark::embedvault
