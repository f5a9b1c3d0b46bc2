// The classes an extension module defines itself, found the one way every import-time pass over
// them (text signatures, the class guard) needs.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace tollmark {
namespace py = pybind11;

// The items of a mapping (a module's or a class's __dict__) as a list of (key, value) pairs, a
// snapshot that the caller may change the mapping under.
py::list items_of(py::handle mapping);

// Calls `visit` once for each class in the dict of module `m` whose `__module__` is the module's
// name (classes it took from other modules are left out), and for each such class nested in one of
// those, a class before the classes nested in it, in the order of the dicts. A class's dict is read
// after its visit, so what the visit adds to it is seen. Raises what the host raises while it reads
// the dicts, and what `visit` raises.
void for_each_own_class(py::module_ m, const std::function<void(py::handle cls)>& visit);

}  // namespace tollmark
