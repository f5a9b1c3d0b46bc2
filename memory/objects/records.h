// The memory objects: blobs, tree entries, trees and commits, their dictionary forms and their
// object ids.
//
// Records are plain mutable values whose fields hold whatever Python objects they were given (no
// kind checks); they take part in the host's cyclic garbage collector, so a record reached from
// its own fields is freed. An object's id is the lower-case hex SHA-256 of its canonical text:
// the host's json.dumps(to_dict(), sort_keys=True), which is pure ASCII. Ids are never cached:
// they follow the current field values. Everything here holds the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tollmark::blobvault {
namespace py = pybind11;

struct MemoryBlob {
    py::object content, memory_type, importance, tags, keywords, persons, metadata, created_at;
};

struct TreeEntry {
    py::object mode, sha, path, name;
};

struct CognitiveTree {
    py::object entries;
};

struct MemoryCommit {
    py::object tree_sha, message, author, agent_id, parents, timestamp, stats;
};

// The three "type" texts, which are also the values of ObjectType.
inline constexpr const char* kBlobType = "blob";
inline constexpr const char* kTreeType = "tree";
inline constexpr const char* kCommitType = "commit";

// Dictionary forms: new dicts, keys in the documented order, field values inserted unconverted.
// A tree's entries are turned into dicts through TreeEntry's form, or an entry's own to_dict().
py::dict to_dict(const MemoryBlob& b);
py::dict to_dict(const TreeEntry& e);
py::dict to_dict(const CognitiveTree& t);
py::dict to_dict(const MemoryCommit& c);

// Canonical text of a dictionary form. Raises the host's TypeError/ValueError for values with no
// JSON form.
std::string canonical_text(py::handle dict_form);

// Canonical text of each object kind (trees take a direct route for plain entries).
std::string canonical_text_of(const MemoryBlob& b);
std::string canonical_text_of(const CognitiveTree& t);
std::string canonical_text_of(const MemoryCommit& c);

// Canonical text of any record: the four kinds above directly, anything else through its
// to_dict(). Returns false (and leaves `out` alone) for an object that is none of our kinds.
bool record_canonical_text(py::handle record, std::string& out);

// Factories from stored dictionaries. `data` must be an exact dict (else TypeError naming
// "data"); a missing required key raises KeyError naming it; unknown keys are ignored.
py::object blob_from_dict(py::handle data);
py::object tree_from_dict(py::handle data);
py::object commit_from_dict(py::handle data);

// A TreeEntry built from a mapping with exactly the keys mode, sha, path and name (anything the
// host's dict() accepts); another shape raises TypeError, as keyword construction would.
py::object tree_entry_from_mapping(py::handle element);

// The enumeration ObjectType, made through the host's enum module as a str-valued Enum.
py::object make_object_type(const py::module_& m);

}  // namespace tollmark::blobvault
