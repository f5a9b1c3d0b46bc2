// How the modules that only read an agent's file contexts (the retriever, the facade's analyses)
// get them from the coding context store.
//
// With this package's own store (its exact class, its _load_agent_data neither replaced on the
// class nor set on the object) the store's parse cache is read through _shared_agent_data: the
// same checks, side effects and errors as _load_agent_data, without parsing the file again. The
// answer is the store's own list and is only read. Any other store is asked through
// _load_agent_data(agent_id, "file_contexts"), as its callers expect.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark {
namespace py = pybind11;

// Remembers the store class and its own _load_agent_data (at module load; each module that reads
// keeps its own).
void remember_store_class(py::handle cls);
// On entry `shared` tells whether the caller may take the store's shared list (it then changes
// nothing in it and hands none of its lists or dicts on); on return, whether it got it.
py::object read_file_contexts(py::handle store, py::handle agent_id, bool& shared);
// `answer`, built while reading the list read_file_contexts gave, as it may be handed on: when that
// list was the store's own (`shared`), an owned copy, which holds none of its lists or dicts.
py::dict hand_on(py::dict answer, bool shared);

}  // namespace tollmark
