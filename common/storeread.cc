/*
 * Chooses how a store's file contexts are read. remember_store_class keeps the store class and its
 * own _load_agent_data, and must run first; until it does, every store is read through
 * _load_agent_data. read_file_contexts uses _shared_agent_data only when both the caller and
 * is_own_store allow it, and hand_on copies an answer built from that shared list.
 */
#include "common/storeread.h"

#include "common/pycompat.h"
#include "common/records.h"
#include "common/treecopy.h"

namespace tollmark {

namespace {
PyObject* store_class = nullptr;
PyObject* own_loader = nullptr;  // the class's _load_agent_data as defined

// True only for the exact class whose _load_agent_data is still the remembered one, with no
// _load_agent_data in the instance dict and a _shared_agent_data on the class.
bool is_own_store(py::handle store) {
    if (!store_class || reinterpret_cast<PyObject*>(Py_TYPE(store.ptr())) != store_class) return false;
    PyObject* cls_dict = reinterpret_cast<PyTypeObject*>(store_class)->tp_dict;
    if (dict_item(cls_dict, "_load_agent_data") != own_loader) return false;
    PyObject** dictptr = pycompat::instance_dict_slot(store.ptr());
    if (dictptr && *dictptr && dict_item(*dictptr, "_load_agent_data")) return false;
    return dict_item(cls_dict, "_shared_agent_data") != nullptr;
}
}  // namespace

void remember_store_class(py::handle cls) {
    // Only the first call remembers; later classes are ignored.
    if (store_class) return;
    store_class = cls.ptr();
    Py_INCREF(store_class);
    own_loader = dict_item(reinterpret_cast<PyTypeObject*>(store_class)->tp_dict, "_load_agent_data");
    Py_XINCREF(own_loader);
}

py::object read_file_contexts(py::handle store, py::handle agent_id, bool& shared) {
    PyObject* kind = TM_KEY("file_contexts");
    // Narrows the caller's permission: it stays true only for this package's own store.
    shared = shared && is_own_store(store);
    const char* method = shared ? "_shared_agent_data" : "_load_agent_data";
    return steal(PyObject_CallMethod(store.ptr(), method, "OO", agent_id.ptr(), kind));
}

py::dict hand_on(py::dict answer, bool shared) {
    if (!shared) return answer;
    return py::reinterpret_steal<py::dict>(owned_copy(answer).release());
}

}  // namespace tollmark
