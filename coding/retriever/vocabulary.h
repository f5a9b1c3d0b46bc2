// The retriever's fixed word tables: stop words, broad-request words, the concept and synonym
// maps that widen query keywords one level, and the source-file extensions that mark a file name
// inside a query. Built once as the host's own set and dict objects.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::seek {
namespace py = pybind11;

py::set make_stop_words();
py::set make_broad_signals();
py::dict make_concept_map();
py::dict make_synonym_map();
// The extensions (leading dot included) by which a query token names a file.
const py::set& file_extensions();
// The chunk types a query can mention ("class", "functions", ...).
const py::set& type_query_words();

}  // namespace tollmark::seek
