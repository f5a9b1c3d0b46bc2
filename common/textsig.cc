#include "textsig.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ownclasses.h"
#include "pycompat.h"

namespace tollmark {
namespace {

using py::detail::argument_record;
using py::detail::function_record;

constexpr const char* kMarker = ")\n--\n\n";  // ends a text signature, as the host reads it

// The host's rule for a doc that carries a signature: it begins with the name (its last dotted
// part) and "(", and the marker comes before any blank line.
bool has_text_signature(const char* name, const char* doc) {
    if (doc == nullptr) return false;
    if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
    const size_t n = std::strlen(name);
    if (std::strncmp(doc, name, n) != 0 || doc[n] != '(') return false;
    for (const char* p = doc + n; *p != '\0'; ++p) {
        if (std::strncmp(p, kMarker, std::strlen(kMarker)) == 0) return true;
        if (p[0] == '\n' && p[1] == '\n') return false;
    }
    return false;
}

bool is_literal(PyObject* o, int depth) {
    if (depth > 16) return false;
    if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyUnicode_CheckExact(o) ||
        PyBytes_CheckExact(o))
        return true;
    if (PyFloat_CheckExact(o)) return std::isfinite(PyFloat_AS_DOUBLE(o));
    if (PyTuple_CheckExact(o)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i)
            if (!is_literal(PyTuple_GET_ITEM(o, i), depth + 1)) return false;
        return true;
    }
    if (PyList_CheckExact(o)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i)
            if (!is_literal(PyList_GET_ITEM(o, i), depth + 1)) return false;
        return true;
    }
    if (PyDict_CheckExact(o)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(o, &pos, &key, &value))
            if (!is_literal(key, depth + 1) || !is_literal(value, depth + 1)) return false;
        return true;
    }
    if (PySet_CheckExact(o) && PySet_GET_SIZE(o) > 0) {  // an empty set reads "set()", a call
        py::list items = py::reinterpret_steal<py::list>(PySequence_List(o));
        if (!items) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
            if (!is_literal(PyList_GET_ITEM(items.ptr(), i), depth + 1)) return false;
        return true;
    }
    return false;
}

// ---- the factory default --------------------------------------------------------------------

PyObject* factory_repr(PyObject*) { return PyUnicode_FromString("<factory>"); }
PyObject* factory_self(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyMethodDef factory_methods[] = {
    {"__copy__", factory_self, METH_NOARGS, nullptr},
    {"__deepcopy__", factory_self, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot factory_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(factory_repr)},
    {Py_tp_methods, factory_methods},
    {Py_tp_doc, const_cast<char*>("The default of a parameter whose value is made anew for each call.")},
    {0, nullptr},
};

PyType_Spec factory_spec = {"tollmark_mcp._FactoryDefault", sizeof(PyObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, factory_slots};

PyObject* factory = nullptr;  // the one instance, once a definition asked for it; kept for good

PyObject* factory_object() {
    if (factory == nullptr) {
        PyObject* type = PyType_FromSpec(&factory_spec);
        if (type == nullptr) throw py::error_already_set();
        PyObject* made = reinterpret_cast<PyTypeObject*>(type)->tp_alloc(reinterpret_cast<PyTypeObject*>(type), 0);
        Py_DECREF(type);  // the instance holds its heap type
        if (made == nullptr) throw py::error_already_set();
        factory = made;
    }
    return factory;
}

// Whether `value` is the factory default (none was made in a module that declares none).
bool is_factory(py::handle value) { return factory != nullptr && value.ptr() == factory; }

// How a default is written in a text signature: its repr when that is a literal (None, bool, int,
// finite float, str, bytes, and tuples, lists and non-empty sets and dicts of those), which
// inspect reads back; `<factory>` for factory_default(), which it cannot read; else "...".
std::string default_text(py::handle value) {
    if (is_factory(value)) return "<factory>";
    if (!is_literal(value.ptr(), 0)) return "...";
    PyObject* text = PyObject_Repr(value.ptr());
    if (text == nullptr) {  // an int too long for its decimal form, for instance
        PyErr_Clear();
        return "...";
    }
    py::str owned = py::reinterpret_steal<py::str>(text);
    return std::string(owned);
}

// Parameter `i` of `r` when the definition gave it no name: the names pybind11 itself uses.
std::string unnamed(const function_record& r, size_t i) {
    if (r.is_method && i == 0) return "self";
    if (r.has_args && i == r.nargs_pos) return "args";
    if (r.has_kwargs && i + 1 == r.nargs) return "kwargs";
    return "arg" + std::to_string(i - (r.is_method ? 1 : 0));
}

// One parameter as inspect.Parameter has it; the kinds in inspect's order and with its names.
enum Kind { POSITIONAL_ONLY, POSITIONAL_OR_KEYWORD, VAR_POSITIONAL, KEYWORD_ONLY, VAR_KEYWORD };
const char* const kind_names[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
                                  "VAR_KEYWORD"};

struct Parameter {
    std::string name;
    Kind kind;
    py::handle value;  // the declared default (the record's, borrowed), or null
};

// The record's parameters; `skip_self` leaves out a method's first one (the call of a class).
std::vector<Parameter> parameters_of(const function_record& r, bool skip_self) {
    const size_t n = r.nargs;
    const size_t first = (skip_self && r.is_method) ? 1 : 0;
    // Parameters without names cannot be passed by keyword; a lone `self` is shown as Python shows it.
    size_t positional_only = r.args.empty() ? r.nargs_pos : r.nargs_pos_only;
    if (r.is_method && positional_only == 1) positional_only = 0;
    std::vector<Parameter> out;
    for (size_t i = first; i < n; ++i) {
        const argument_record* a = i < r.args.size() ? &r.args[i] : nullptr;
        Parameter p{(a != nullptr && a->name != nullptr && a->name[0] != '\0') ? a->name : unnamed(r, i),
                    POSITIONAL_OR_KEYWORD, py::handle()};
        if (r.has_args && i == r.nargs_pos) {
            p.kind = VAR_POSITIONAL;
        } else if (r.has_kwargs && i + 1 == n) {
            p.kind = VAR_KEYWORD;
        } else {
            p.kind = i >= r.nargs_pos ? KEYWORD_ONLY : i < positional_only ? POSITIONAL_ONLY : POSITIONAL_OR_KEYWORD;
            if (a != nullptr && a->value) p.value = a->value;
        }
        out.push_back(std::move(p));
    }
    return out;
}

// "(a, b=1, /, *, c=None)": the parameters as a text signature writes them.
std::string parameter_list(const std::vector<Parameter>& params) {
    std::vector<std::string> parts;
    bool star = false;  // "*" or "*args" written: what follows is keyword-only
    for (size_t i = 0; i < params.size(); ++i) {
        const Parameter& p = params[i];
        if (p.kind == VAR_POSITIONAL) {
            parts.push_back("*" + p.name);
            star = true;
        } else if (p.kind == VAR_KEYWORD) {
            parts.push_back("**" + p.name);
        } else {
            if (p.kind == KEYWORD_ONLY && !star) {
                parts.emplace_back("*");
                star = true;
            }
            parts.push_back(p.value ? p.name + "=" + default_text(p.value) : p.name);
        }
        if (p.kind == POSITIONAL_ONLY && (i + 1 == params.size() || params[i + 1].kind != POSITIONAL_ONLY))
            parts.emplace_back("/");
    }
    std::string out = "(";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += ", ";
        out += parts[i];
    }
    return out + ")";
}

bool has_factory_default(const std::vector<Parameter>& params) {
    for (const Parameter& p : params)
        if (is_factory(p.value)) return true;
    return false;
}

// Whether inspect.Signature takes the parameters: no positional one without a default after one
// with a default (pybind11 itself does not refuse that order).
bool valid_order(const std::vector<Parameter>& params) {
    bool defaulted = false;
    for (const Parameter& p : params) {
        if (p.kind != POSITIONAL_ONLY && p.kind != POSITIONAL_OR_KEYWORD) continue;
        if (p.value) defaulted = true;
        else if (defaulted) return false;
    }
    return true;
}

function_record* record_of(PyObject* f) {
    if (f == nullptr || !PyCFunction_Check(f)) return nullptr;
    PyObject* self = PyCFunction_GET_SELF(f);
    return self != nullptr ? py::detail::function_record_ptr_from_PyObject(self) : nullptr;
}

// The function behind a class attribute: an instance method's, a static method's, or the function.
py::object function_in(PyObject* attr) {
    if (PyInstanceMethod_Check(attr)) return py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(attr));
    if (PyObject_TypeCheck(attr, &PyStaticMethod_Type)) return py::getattr(attr, "__func__");
    return py::reinterpret_borrow<py::object>(attr);
}

// The function's doc with its signature in front; `scope` is where the definition must belong.
// Answers the record when it gave the function its signature, else null.
function_record* sign_function(PyObject* f, py::handle scope) {
    function_record* r = record_of(f);
    if (r == nullptr || r->next != nullptr || !r->scope.is(scope)) return nullptr;
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    if (std::strncmp(def->ml_name, "_pybind11_", 10) == 0) return nullptr;  // pybind11's own plumbing
    const char* doc = def->ml_doc;
    if (has_text_signature(def->ml_name, doc)) return nullptr;
    std::string text = def->ml_name + parameter_list(parameters_of(*r, false)) + "\n--\n\n" + (doc ? doc : "");
    // pybind11 owns the doc and frees it with free(), so the new one comes from malloc().
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    def->ml_doc = copy;
    std::free(const_cast<char*>(doc));
    return r;
}

// ---- a class's __signature__ ---------------------------------------------------------------
//
// A descriptor in the class's dict. It keeps pybind11's record of the constructor it describes
// (the `__self__` of the function behind the class's `__init__`, which the class guard of
// common/nativeclass.h keeps when it puts its own function around pybind11's) and the `__new__` the
// class finds, to tell the class (or a subclass that kept both) from a class whose `__init__` is
// now another (replaced on the class, by a decorator or a test's patch, or a subclass's own), and
// the parameters as a tuple of (name, kind name[, default]).

struct ClassSignature {
    PyObject_HEAD
    PyObject* record;      // pybind11's record of the constructor described
    PyObject* new_;        // __new__ as the class finds it along its bases
    PyObject* parameters;  // tuple of (name, kind name) or (name, kind name, default)
    PyObject* signature;   // the inspect.Signature, once made; else null
};

void class_signature_dealloc(PyObject* self) {
    auto* d = reinterpret_cast<ClassSignature*>(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(d->record);
    Py_CLEAR(d->new_);
    Py_CLEAR(d->parameters);
    Py_CLEAR(d->signature);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* looked_up(PyObject* type, const char* name) {
    PyObject* key = PyUnicode_InternFromString(name);
    if (key == nullptr) return nullptr;
    PyObject* found = pycompat::type_lookup(reinterpret_cast<PyTypeObject*>(type), key);
    Py_DECREF(key);
    return found;
}

// Whether the `__init__` that `type` resolves is a function around the constructor whose record
// is `record`: pybind11's own or the class guard's, both instance methods of a builtin function
// with that record as `__self__`.
bool uses_constructor(PyObject* type, PyObject* record) {
    PyObject* init = looked_up(type, "__init__");  // borrowed
    if (init == nullptr || !PyInstanceMethod_Check(init)) return false;
    PyObject* f = PyInstanceMethod_GET_FUNCTION(init);
    return PyCFunction_Check(f) && PyCFunction_GET_SELF(f) == record;
}

py::object make_signature(PyObject* parameters) {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list made;
    for (py::handle item : py::reinterpret_borrow<py::tuple>(parameters)) {
        py::tuple p = py::reinterpret_borrow<py::tuple>(item);
        py::object kind = parameter.attr(p[1]);
        if (p.size() == 3)
            made.append(parameter(p[0], kind, py::arg("default") = p[2]));
        else
            made.append(parameter(p[0], kind));
    }
    return inspect.attr("Signature")(made);
}

PyObject* class_signature_get(PyObject* self, PyObject* obj, PyObject* type) {
    auto* d = reinterpret_cast<ClassSignature*>(self);
    if (obj != nullptr && obj != Py_None) {  // an instance: it is not called
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '__signature__'", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    if (type == nullptr || !PyType_Check(type)) {
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        return nullptr;
    }
    PyObject* made_by = looked_up(type, "__new__");
    if (made_by == nullptr && PyErr_Occurred()) return nullptr;
    if (!uses_constructor(type, d->record) || made_by != d->new_) {  // the class builds its instances otherwise
        PyErr_Format(PyExc_AttributeError, "type object '%.100s' has no attribute '__signature__'",
                     reinterpret_cast<PyTypeObject*>(type)->tp_name);
        return nullptr;
    }
    if (d->signature == nullptr) {
        try {
            py::object made = make_signature(d->parameters);
            // The import may have let another thread make it meanwhile: the first one stays.
            if (d->signature == nullptr) d->signature = made.release().ptr();
        } catch (py::error_already_set& e) {
            e.restore();
            return nullptr;
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            return nullptr;
        }
    }
    return Py_NewRef(d->signature);
}

PyType_Slot class_signature_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(class_signature_dealloc)},
    {Py_tp_descr_get, reinterpret_cast<void*>(class_signature_get)},
    {Py_tp_doc, const_cast<char*>("The call that makes an instance of the class, as inspect.signature shows it.")},
    {0, nullptr},
};

PyType_Spec class_signature_spec = {"tollmark_mcp._ClassSignature", sizeof(ClassSignature), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                    class_signature_slots};

PyTypeObject* class_signature_type() {
    static PyTypeObject* type = [] {
        PyObject* made = PyType_FromSpec(&class_signature_spec);
        if (made == nullptr) throw py::error_already_set();
        return reinterpret_cast<PyTypeObject*>(made);  // kept for the life of the process
    }();
    return type;
}

// Gives `type` its `__signature__` when the constructor `r` (the record of `f`, the function
// behind the `__init__` in its dict) has a factory default, its parameters make a valid
// inspect.Signature, and the class has no `__signature__` of its own.
void sign_class_call(py::handle type, PyObject* f, const function_record& r) {
    std::vector<Parameter> params = parameters_of(r, true);
    if (!has_factory_default(params) || !valid_order(params)) return;
    if (type.attr("__dict__").contains("__signature__")) return;
    py::tuple parameters(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        py::str name(params[i].name), kind(kind_names[params[i].kind]);
        if (params[i].value)
            parameters[i] = py::make_tuple(name, kind, params[i].value);
        else
            parameters[i] = py::make_tuple(name, kind);
    }
    PyObject* made_by = looked_up(type.ptr(), "__new__");
    if (made_by == nullptr && PyErr_Occurred()) throw py::error_already_set();
    PyTypeObject* descriptor_type = class_signature_type();
    PyObject* made = descriptor_type->tp_alloc(descriptor_type, 0);
    if (made == nullptr) throw py::error_already_set();
    auto* d = reinterpret_cast<ClassSignature*>(made);
    d->record = Py_NewRef(PyCFunction_GET_SELF(f));
    d->new_ = Py_XNewRef(made_by);
    d->parameters = parameters.release().ptr();
    d->signature = nullptr;
    py::object descriptor = py::reinterpret_steal<py::object>(made);
    if (PyObject_SetAttrString(type.ptr(), "__signature__", descriptor.ptr()) != 0) throw py::error_already_set();
}

// Signs the functions in the dict of `type`, a class of the module; a constructor with factory
// defaults also gives the class its __signature__.
void sign_class(py::handle type) {
    py::str constructor("__init__");
    for (py::handle item : items_of(type.attr("__dict__"))) {
        py::handle key = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (PyType_Check(value.ptr())) continue;  // a nested class is visited on its own
        py::object f = function_in(value.ptr());
        function_record* r = sign_function(f.ptr(), type);
        if (r != nullptr && constructor.equal(key)) sign_class_call(type, f.ptr(), *r);
    }
}

}  // namespace

py::object factory_default() { return py::reinterpret_borrow<py::object>(factory_object()); }

bool is_factory_default(py::handle value) { return is_factory(value); }

void add_text_signatures(py::module_ m) {
    for (py::handle item : items_of(m.attr("__dict__"))) {
        py::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (PyCFunction_Check(value.ptr())) sign_function(value.ptr(), m);
    }
    for_each_own_class(m, sign_class);
}

}  // namespace tollmark
