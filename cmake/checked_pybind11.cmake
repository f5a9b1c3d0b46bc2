# pybind11's headers with five failures checked, in the build folder; every module of ours
# compiles against this copy (tollmark_common puts it first on the include path).
#
# pybind11 leaves five failures of the host's unchecked or misread, so a failed allocation there ends
# the process or reaches the caller as something other than MemoryError:
#   - instance making (detail/class.h, make_new_instance) uses what the type's tp_alloc answers; it
#     is reached both from a class's constructor and from every C++ value handed to Python as a
#     bound class's instance, so no guard of ours can stand in front of all of it. The copy raises
#     the host's error there (error_already_set), which the caller's frame turns into MemoryError.
#   - the call dispatcher's keyword look-up (pybind11.h, keyword_index) interns each parameter's
#     name. The copy compares the names by their text when that interning fails, which needs no
#     allocation and gives the same answer.
#   - a call of a Python object with keyword arguments (cast.h, unpacking_collector) makes the
#     tuple of the keywords' names; when that fails it made the call anyway, with every value as a
#     positional argument and the MemoryError still set. The copy raises the host's error there.
#   - a set's add (pytypes.h, set::add) answers false and leaves the host's error set when the add
#     fails; the copy raises it (the answer is true whenever it returns).
#   - up to 3.11 an error raised with its value not yet made (PyErr_Format) is made when pybind11
#     fetches it; when that needs memory it cannot get, the host puts MemoryError in its place, and
#     pybind11 answered RuntimeError "MISMATCH of original and normalized active exception types".
#     The copy keeps the MemoryError.
# The copy is made when the build is configured, from the pybind11 that find_package found; a spot
# that is not found exactly once (another pybind11 release) stops the configuration.

set(_pybind11_source "${pybind11_INCLUDE_DIR}/pybind11")
set(TOLLMARK_PYBIND11_INCLUDE "${CMAKE_BINARY_DIR}/checked_pybind11/include")
# The headers with no spot are copied as they are (file(COPY) keeps their times, so a new
# configuration recompiles nothing); the four with spots are written when their text changes.
file(COPY "${_pybind11_source}" DESTINATION "${TOLLMARK_PYBIND11_INCLUDE}"
     PATTERN "class.h" EXCLUDE PATTERN "pybind11.h" EXCLUDE PATTERN "cast.h" EXCLUDE
     PATTERN "pytypes.h" EXCLUDE)

# In the text held by `var`, the one occurrence of `old` (from header `file`) replaced by `new`.
function(_tollmark_spot var file old new)
  string(FIND "${${var}}" "${old}" first)
  string(FIND "${${var}}" "${old}" final REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL final)
    message(FATAL_ERROR "pybind11 ${pybind11_VERSION}: the unchecked allocation in ${file} is not where "
                        "this build expects it (cmake/checked_pybind11.cmake is written for pybind11 3.1.0)")
  endif()
  string(REPLACE "${old}" "${new}" text "${${var}}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# The copy of header `file` with its one spot checked: `old` replaced by `new`; written only when
# its text changes.
function(_tollmark_check_spots file old new)
  file(READ "${_pybind11_source}/${file}" text)
  _tollmark_spot(text "${file}" "${old}" "${new}")
  _tollmark_write("${file}" "${text}")
endfunction()

# Writes `text` as the copy of header `file`, only when it differs from what is there.
function(_tollmark_write file text)
  set(path "${TOLLMARK_PYBIND11_INCLUDE}/pybind11/${file}")
  if(EXISTS "${path}")
    file(READ "${path}" before)
    if(before STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()

_tollmark_check_spots(detail/class.h
"    PyObject *self = type->tp_alloc(type, 0);
    auto *inst = reinterpret_cast<instance *>(self);"
"    PyObject *self = type->tp_alloc(type, 0);
    if (!self) {
        throw error_already_set();
    }
    auto *inst = reinterpret_cast<instance *>(self);")

_tollmark_check_spots(pybind11.h
"        auto s = reinterpret_steal<pybind11::str>(PyUnicode_InternFromString(needle));
"
"        auto s = reinterpret_steal<pybind11::str>(PyUnicode_InternFromString(needle));
        if (!s) {
            PyErr_Clear();
            for (ssize_t i = 0; i < n; ++i) {
                if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(haystack, i), needle) == 0) {
                    return i;
                }
            }
            return -1;
        }
")

_tollmark_check_spots(cast.h
"            m_names = reinterpret_steal<tuple>(PyList_AsTuple(names_list.ptr()));
"
"            m_names = reinterpret_steal<tuple>(PyList_AsTuple(names_list.ptr()));
            if (!m_names) {
                throw error_already_set();
            }
")

file(READ "${_pybind11_source}/pytypes.h" _pytypes)
_tollmark_spot(_pytypes pytypes.h
"        return PySet_Add(m_ptr, detail::object_or_cast(std::forward<T>(val)).ptr()) == 0;
"
"        if (PySet_Add(m_ptr, detail::object_or_cast(std::forward<T>(val)).ptr()) != 0) {
            throw error_already_set();
        }
        return true;
")
_tollmark_spot(_pytypes pytypes.h
"        if (exc_type_name_norm != m_lazy_error_string) {
"
"        if (exc_type_name_norm != m_lazy_error_string
            && PyErr_GivenExceptionMatches(m_type.ptr(), PyExc_MemoryError)) {
            m_lazy_error_string = exc_type_name_norm;
        } else if (exc_type_name_norm != m_lazy_error_string) {
")
_tollmark_write(pytypes.h "${_pytypes}")
