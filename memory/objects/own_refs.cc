#include "own_refs.h"

#include "common/pycompat.h"

#include <array>

namespace tollmark::blobvault {

namespace {

constexpr std::array<const char*, 5> kMethodNames = {"get_agent_head", "set_agent_head", "get_branch", "set_branch",
                                                     "create_tag"};

// Kept for the life of the process (the class lives as long, and one definition serves every name
// the module is imported under).
struct OwnMethods {
    PyTypeObject* vault = nullptr;
    PyObject* getattribute_name = nullptr;
    std::array<PyObject*, kMethodNames.size()> names{};
    std::array<PyObject*, kMethodNames.size()> functions{};  // the class dict's entries as defined
};

OwnMethods g_own;

// Attribute look-up on instances of `type` finds class attributes as the vault's own look-up
// does: the same slot, or a subclass's __getattr__ alone (which the host asks only for names the
// ordinary look-up misses, and the ref methods are always found).
bool plain_lookup(PyTypeObject* type) {
    if (type->tp_getattro == g_own.vault->tp_getattro) return true;
    return pycompat::type_lookup(type, g_own.getattribute_name) ==
           pycompat::type_lookup(g_own.vault, g_own.getattribute_name);
}

}  // namespace

void record_own_ref_methods(py::handle vault_class) {
    auto* type = reinterpret_cast<PyTypeObject*>(vault_class.ptr());
    OwnMethods own;
    own.getattribute_name = PyUnicode_InternFromString("__getattribute__");
    if (!own.getattribute_name) throw py::error_already_set();
    for (size_t i = 0; i < kMethodNames.size(); ++i) {
        own.names[i] = PyUnicode_InternFromString(kMethodNames[i]);
        if (!own.names[i]) throw py::error_already_set();
        PyObject* found = PyDict_GetItemWithError(type->tp_dict, own.names[i]);  // borrowed
        if (!found) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "BlobVault defines no %s", kMethodNames[i]);
            throw py::error_already_set();
        }
        Py_INCREF(found);
        own.functions[i] = found;
    }
    Py_INCREF(type);
    own.vault = type;
    g_own = own;
}

const BlobVault* own_refs(py::handle store, std::initializer_list<RefMethod> methods) {
    if (!g_own.vault || !PyObject_TypeCheck(store.ptr(), g_own.vault)) return nullptr;
    // Owned: a key's __eq__ met in the instance dict may change the instance meanwhile.
    py::object type_object = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(store.ptr())));
    auto* type = reinterpret_cast<PyTypeObject*>(type_object.ptr());
    if (!plain_lookup(type)) return nullptr;
    PyObject** slot = pycompat::instance_dict_slot(store.ptr());
    py::object instance_dict = py::reinterpret_borrow<py::object>(slot ? *slot : nullptr);
    for (RefMethod method : methods) {
        auto i = static_cast<size_t>(method);
        if (pycompat::type_lookup(type, g_own.names[i]) != g_own.functions[i]) return nullptr;
        if (instance_dict) {
            // The methods are plain functions of the class, so an instance entry would win.
            if (PyDict_GetItemWithError(instance_dict.ptr(), g_own.names[i])) return nullptr;
            if (PyErr_Occurred()) throw py::error_already_set();
        }
    }
    return &store.cast<const BlobVault&>();
}

bool same_ref(py::handle a, py::handle b) {
    if (a.is(b)) return true;
    if (!PyUnicode_CheckExact(a.ptr()) || !PyUnicode_CheckExact(b.ptr())) return false;
    return PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
}

}  // namespace tollmark::blobvault
