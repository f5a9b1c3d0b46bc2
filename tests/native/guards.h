// The suite's checks around every test (tests/conftest.py), in the shared layer's test module.
#pragma once

#include <pybind11/pybind11.h>

void define_guards(pybind11::module_& m);
