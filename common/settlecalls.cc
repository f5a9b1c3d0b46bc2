#include "settlecalls.h"

#include "holds.h"
#include "ownclasses.h"
#include "textsig.h"

namespace tollmark {

namespace {

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, size_t, PyObject*);

FastCall g_dispatch = nullptr;  // pybind11's dispatcher, as this module has it

PyObject* settling_dispatch(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return settle_answer(g_dispatch(self, args, nargsf, kwnames));
}

PyCFunction as_method(FastCall f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

FastCall dispatcher_of(PyObject* f) {
    return reinterpret_cast<FastCall>(reinterpret_cast<void (*)()>(reinterpret_cast<PyCFunctionObject*>(f)->m_ml->ml_meth));
}

FastCall pybind_dispatcher() {
    if (!g_dispatch) {
        py::cpp_function probe([] {});  // made by the same dispatcher as every function here
        g_dispatch = dispatcher_of(probe.ptr());
    }
    return g_dispatch;
}

// `f`, when it is a function of this module's pybind11, now settles.
void settle_function(PyObject* f) {
    if (f == nullptr || !PyCFunction_Check(f)) return;
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    if (def->ml_meth == as_method(pybind_dispatcher())) def->ml_meth = as_method(&settling_dispatch);
}

// Settles `f`, or the function it wraps when it is a method wrapper: pybind11 puts every function
// it makes as a method of a class in an instance method (methods, and the accessors of def_readwrite
// and def_readonly members), and the class guard puts constructors in a constructor entry
// (common/textsig.h).
void settle_wrapped(PyObject* f) {
    PyObject* inner = method_function(f);
    settle_function(inner ? inner : f);
}

void settle_attribute(py::handle holder, const char* name) {
    py::object f = py::reinterpret_steal<py::object>(PyObject_GetAttrString(holder.ptr(), name));
    if (!f) throw py::error_already_set();
    settle_wrapped(f.ptr());
}

// The functions behind one entry of a module's or class's dict: the entry itself, or what one of
// the wrappers pybind11 puts functions in holds: a static or class method's function, a property's
// accessors (pybind11's static properties are properties too), each possibly in a method wrapper.
void settle_entry(PyObject* value) {
    if (PyObject_TypeCheck(value, &PyStaticMethod_Type) || PyObject_TypeCheck(value, &PyClassMethod_Type))
        return settle_attribute(value, "__func__");
    if (PyObject_TypeCheck(value, &PyProperty_Type)) {
        for (const char* accessor : {"fget", "fset", "fdel"}) settle_attribute(value, accessor);
        return;
    }
    settle_wrapped(value);
}

void settle_dict(py::handle owner) {
    for (py::handle item : items_of(owner.attr("__dict__"))) settle_entry(PyTuple_GET_ITEM(item.ptr(), 1));
}

}  // namespace

void settle_every_call(py::module_ m) {
    settle_dict(m);
    for_each_own_class(m, [](py::handle cls) { settle_dict(cls); });
}

py::cpp_function settling(py::cpp_function f) {
    settle_wrapped(f.ptr());
    return f;
}

}  // namespace tollmark
