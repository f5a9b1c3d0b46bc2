#include "textsig.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "holds.h"
#include "ownclasses.h"
#include "pycompat.h"

#include <structmember.h>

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
PyObject* factory_self(PyObject* self, PyObject*) { return settle_answer(Py_NewRef(self)); }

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
// inspect reads back; else "...". (A function with a factory_default() gets no text signature.)
std::string default_text(py::handle value) {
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

// The function's doc with its signature in front, unless a default is factory_default(), which no
// text signature inspect reads can carry; `scope` is where the definition must belong. Answers the
// record when the function is one to sign (a single definition of `scope`'s own, without a text
// signature of its own), else null.
function_record* sign_function(PyObject* f, py::handle scope) {
    function_record* r = record_of(f);
    if (r == nullptr || r->next != nullptr || !r->scope.is(scope)) return nullptr;
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    if (std::strncmp(def->ml_name, "_pybind11_", 10) == 0) return nullptr;  // pybind11's own plumbing
    const char* doc = def->ml_doc;
    if (has_text_signature(def->ml_name, doc)) return nullptr;
    std::vector<Parameter> params = parameters_of(*r, false);
    if (has_factory_default(params)) return r;
    std::string text = def->ml_name + parameter_list(params) + "\n--\n\n" + (doc ? doc : "");
    // pybind11 owns the doc and frees it with free(), so the new one comes from malloc().
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    def->ml_doc = copy;
    std::free(const_cast<char*>(doc));
    return r;
}

// ---- inspect.Signature from a parameter tuple -----------------------------------------------

// The parameters as a tuple of (name, kind name) or (name, kind name, default), which holds them
// until a signature is asked for.
py::tuple parameter_tuple(const std::vector<Parameter>& params, size_t first) {
    py::tuple out(params.size() - first);
    for (size_t i = first; i < params.size(); ++i) {
        py::str name(params[i].name), kind(kind_names[params[i].kind]);
        if (params[i].value)
            out[i - first] = py::make_tuple(name, kind, params[i].value);
        else
            out[i - first] = py::make_tuple(name, kind);
    }
    return out;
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

// `*slot`, made from `parameters` when it is still null: a new reference, or null with the error
// set. The import may let another thread make it meanwhile: the first one made stays.
PyObject* signature_in(PyObject** slot, PyObject* parameters) {
    if (*slot == nullptr) {
        try {
            py::object made = make_signature(parameters);
            if (*slot == nullptr) *slot = made.release().ptr();
        } catch (py::error_already_set& e) {
            e.restore();
            return nullptr;
        } catch (const std::exception& e) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());  // else a failed host call's error
            return nullptr;
        }
    }
    return Py_NewRef(*slot);
}

PyObject* looked_up(PyObject* type, const char* name) {
    PyObject* key = PyUnicode_InternFromString(name);
    if (key == nullptr) return nullptr;
    PyObject* found = pycompat::type_lookup(reinterpret_cast<PyTypeObject*>(type), key);
    Py_DECREF(key);
    return found;
}

// ---- a constructor entry ---------------------------------------------------------------------
//
// A class's `__init__` entry that reads as a Python function's: a method descriptor (the host's
// method calls pass `self` to it without binding; a look-up on an instance answers a bound method
// of it, on the class the entry itself) whose calls go straight on to the builtin function it
// holds, with the signature, names, annotations and doc attributes inspect and help() read. A builtin function
// cannot carry a `__signature__`, and its text signature cannot carry a `<factory>` default.

struct Constructor {
    PyObject_HEAD
    vectorcallfunc vectorcall;  // constructor_call, which every call of the entry reaches
    PyObject* function;         // the builtin function it calls
    vectorcallfunc call;        // the function's own vectorcall, or null
    PyObject* parameters;       // tuple of (name, kind name[, default]), `self` first
    PyObject* qualname;         // "<class qualname>.__init__"
    PyObject* module;           // the class's __module__
    PyObject* signature;        // the inspect.Signature, once made; else null
};

Constructor* as_constructor(PyObject* self) { return reinterpret_cast<Constructor*>(self); }

PyObject* constructor_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Constructor* c = as_constructor(self);
    if (c->call != nullptr) return c->call(c->function, args, nargsf, kwnames);
    return PyObject_Vectorcall(c->function, args, nargsf, kwnames);
}

void constructor_dealloc(PyObject* self) {
    Constructor* c = as_constructor(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(c->function);
    Py_CLEAR(c->parameters);
    Py_CLEAR(c->qualname);
    Py_CLEAR(c->module);
    Py_CLEAR(c->signature);
    type->tp_free(self);
    Py_DECREF(type);
}

// On an instance (or, as inspect asks it, on the class given as the instance), a bound method; on
// the class, the entry itself: what a Python function answers.
PyObject* constructor_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* constructor_repr(PyObject* self) {
    return PyUnicode_FromFormat("<constructor %U>", as_constructor(self)->qualname);
}

PyObject* constructor_signature(PyObject* self, void*) {
    Constructor* c = as_constructor(self);
    return signature_in(&c->signature, c->parameters);
}
PyObject* constructor_name(PyObject* self, void*) {
    return PyObject_GetAttrString(as_constructor(self)->function, "__name__");
}
PyObject* constructor_qualname(PyObject* self, void*) { return Py_NewRef(as_constructor(self)->qualname); }
PyObject* constructor_module(PyObject* self, void*) { return Py_NewRef(as_constructor(self)->module); }
PyObject* constructor_doc(PyObject* self, void*) {
    return PyObject_GetAttrString(as_constructor(self)->function, "__doc__");
}
PyObject* constructor_text_signature(PyObject*, void*) { return Py_NewRef(Py_None); }
// The signature carries no annotations, so the entry has none: an empty dict, as a function
// without annotations answers (typing.get_type_hints and inspect.get_annotations read it). A new
// one on each read, so that what a caller puts in it reaches no other.
PyObject* constructor_annotations(PyObject*, void*) { return PyDict_New(); }

PyGetSetDef constructor_getset[] = {
    {"__signature__", constructor_signature, nullptr, nullptr, nullptr},
    {"__name__", constructor_name, nullptr, nullptr, nullptr},
    {"__qualname__", constructor_qualname, nullptr, nullptr, nullptr},
    {"__module__", constructor_module, nullptr, nullptr, nullptr},
    {"__doc__", constructor_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", constructor_text_signature, nullptr, nullptr, nullptr},
    {"__annotations__", constructor_annotations, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef constructor_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Constructor, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// No Py_tp_doc: the type's doc would take the place of the `__doc__` above in its dict.
PyType_Slot constructor_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(constructor_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(constructor_get)},
    {Py_tp_repr, reinterpret_cast<void*>(constructor_repr)},
    {Py_tp_getset, constructor_getset},
    {Py_tp_members, constructor_members},
    {0, nullptr},
};

PyType_Spec constructor_spec = {
    "tollmark_mcp._Constructor", sizeof(Constructor), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    constructor_slots};

// The entry type's `__call__`: the entry itself on an entry, so that what reads `entry.__call__`
// for the call's signature (a mock made with autospec from the entry) finds the entry's; on the
// type, the host's own slot wrapper. The type's call slot is not changed by it.
struct CallSelf {
    PyObject_HEAD
    PyObject* slot;  // the host's `__call__` wrapper of the entry type
};

PyObject* call_self_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(reinterpret_cast<CallSelf*>(self)->slot);
    return Py_NewRef(obj);
}

PyType_Slot call_self_slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(call_self_get)},
    {Py_tp_doc, const_cast<char*>("The call of a constructor entry: the entry itself.")},
    {0, nullptr},
};

PyType_Spec call_self_spec = {"tollmark_mcp._CallSelf", sizeof(CallSelf), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                              call_self_slots};

PyTypeObject* make_constructor_type() {
    py::object type = py::reinterpret_steal<py::object>(PyType_FromSpec(&constructor_spec));
    if (!type) throw py::error_already_set();
    py::object call_type = py::reinterpret_steal<py::object>(PyType_FromSpec(&call_self_spec));
    if (!call_type) throw py::error_already_set();
    PyTypeObject* made = reinterpret_cast<PyTypeObject*>(type.ptr());
    PyObject* slot = PyDict_GetItemString(made->tp_dict, "__call__");  // borrowed
    if (slot == nullptr) throw std::runtime_error("the constructor entry type has no __call__");
    auto* call_tp = reinterpret_cast<PyTypeObject*>(call_type.ptr());
    py::object call = py::reinterpret_steal<py::object>(call_tp->tp_alloc(call_tp, 0));
    if (!call) throw py::error_already_set();
    reinterpret_cast<CallSelf*>(call.ptr())->slot = Py_NewRef(slot);  // kept with the type, for good
    // Straight into the dict: setting it as an attribute would give the type the host's call slot.
    if (PyDict_SetItemString(made->tp_dict, "__call__", call.ptr()) < 0) throw py::error_already_set();
    PyType_Modified(made);
    return reinterpret_cast<PyTypeObject*>(type.release().ptr());  // kept for the life of the process
}

PyTypeObject* g_constructor_type = nullptr;  // made with the first entry, kept for good

PyTypeObject* constructor_type() {
    if (g_constructor_type == nullptr) g_constructor_type = make_constructor_type();
    return g_constructor_type;
}

// Whether `o` is a constructor entry (none is, before the first one is made).
bool is_constructor(PyObject* o) { return g_constructor_type != nullptr && Py_IS_TYPE(o, g_constructor_type); }

// A new entry around `function`; `signature` (borrowed, may be null) is the one already made.
py::object new_constructor(PyObject* function, PyObject* parameters, PyObject* qualname, PyObject* module,
                           PyObject* signature) {
    PyTypeObject* type = constructor_type();
    PyObject* made = type->tp_alloc(type, 0);
    if (made == nullptr) throw py::error_already_set();
    Constructor* c = as_constructor(made);
    c->vectorcall = constructor_call;
    c->function = Py_NewRef(function);
    c->call = PyVectorcall_Function(function);
    c->parameters = Py_NewRef(parameters);
    c->qualname = Py_NewRef(qualname);
    c->module = Py_NewRef(module);
    c->signature = Py_XNewRef(signature);
    return py::reinterpret_steal<py::object>(made);
}

// Puts a constructor entry around `f`, the function behind the `__init__` in the dict of `type`,
// whose parameters (`self` first) are `params`.
void install_constructor(py::handle type, PyObject* f, const std::vector<Parameter>& params) {
    py::str qualname = py::str(type.attr("__qualname__")) + py::str(".__init__");
    py::object entry = new_constructor(f, parameter_tuple(params, 0).ptr(), qualname.ptr(),
                                       type.attr("__module__").ptr(), nullptr);
    if (PyObject_SetAttrString(type.ptr(), "__init__", entry.ptr()) != 0) throw py::error_already_set();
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

// Whether the `__init__` that `type` resolves is a function around the constructor whose record
// is `record`: pybind11's own or the class guard's, both builtin functions with that record as
// `__self__`, held by an instance method or a constructor entry.
bool uses_constructor(PyObject* type, PyObject* record) {
    PyObject* init = looked_up(type, "__init__");  // borrowed
    PyObject* f = init != nullptr ? method_function(init) : nullptr;
    return f != nullptr && PyCFunction_Check(f) && PyCFunction_GET_SELF(f) == record;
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
    bool own_constructor = uses_constructor(type, d->record);
    if (PyErr_Occurred()) return nullptr;  // the look-up failed (MemoryError)
    if (!own_constructor || made_by != d->new_) {  // the class builds its instances otherwise
        PyErr_Format(PyExc_AttributeError, "type object '%.100s' has no attribute '__signature__'",
                     reinterpret_cast<PyTypeObject*>(type)->tp_name);
        return nullptr;
    }
    return signature_in(&d->signature, d->parameters);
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

// Gives `type` its `__signature__`, the constructor's parameters `params` less the first (`self`),
// unless the class has one of its own; `f` is the function behind the `__init__` in its dict.
void sign_class_call(py::handle type, PyObject* f, const std::vector<Parameter>& params) {
    if (type.attr("__dict__").contains("__signature__")) return;
    py::tuple parameters = parameter_tuple(params, 1);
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

// The constructor `r` (the record of `f`, the function behind the `__init__` in the dict of
// `type`) with a factory default and parameters that make a valid inspect.Signature: a constructor
// entry in place of the `__init__` entry, and the class's `__signature__`.
void sign_constructor(py::handle type, PyObject* f, const function_record& r) {
    if (!r.is_method) return;
    std::vector<Parameter> params = parameters_of(r, false);
    if (params.empty() || !has_factory_default(params) || !valid_order(params)) return;
    install_constructor(type, f, params);
    sign_class_call(type, f, params);
}

// Signs the functions in the dict of `type`, a class of the module; a constructor with factory
// defaults also gets its constructor entry and gives the class its __signature__.
void sign_class(py::handle type) {
    py::str constructor("__init__");
    for (py::handle item : items_of(type.attr("__dict__"))) {
        py::handle key = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (PyType_Check(value.ptr())) continue;  // a nested class is visited on its own
        py::object f = function_in(value.ptr());
        function_record* r = sign_function(f.ptr(), type);
        if (r != nullptr && constructor.equal(key) && PyInstanceMethod_Check(value.ptr()))
            sign_constructor(type, f.ptr(), *r);
    }
}

}  // namespace

py::object factory_default() { return py::reinterpret_borrow<py::object>(factory_object()); }

bool is_factory_default(py::handle value) { return is_factory(value); }

PyObject* method_function(PyObject* entry) {
    if (PyInstanceMethod_Check(entry)) return PyInstanceMethod_GET_FUNCTION(entry);
    if (is_constructor(entry)) return as_constructor(entry)->function;
    return nullptr;
}

py::object method_entry_like(PyObject* entry, PyObject* function) {
    if (is_constructor(entry)) {
        Constructor* c = as_constructor(entry);
        return new_constructor(function, c->parameters, c->qualname, c->module, c->signature);
    }
    py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function));
    if (!method) throw py::error_already_set();
    return method;
}

void add_text_signatures(py::module_ m) {
    for (py::handle item : items_of(m.attr("__dict__"))) {
        py::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (PyCFunction_Check(value.ptr())) sign_function(value.ptr(), m);
    }
    for_each_own_class(m, sign_class);
}

}  // namespace tollmark
