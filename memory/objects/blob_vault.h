// BlobVault: the memory objects and refs of one store root on disk.
//
// Layout under the root: objects/<first two id characters>/<rest of the id> (one zlib stream of
// the object's canonical text per file), HEAD, and ref files under refs/heads/, refs/tags/ and
// refs/agents/. A store holds only its paths: every call works on the disk, so stores on one root
// see each other's writes at once.
//
// Every file that a store reads or writes lies inside its root; a caller's object id, ref path,
// branch or tag name or agent id that would lead elsewhere raises ValueError before any file or
// folder is touched (names: see ref_name_is_valid). Every write (objects, refs, HEAD) goes through
// a temporary file renamed over the target, so a crash never leaves a torn file.
//
// Failures: OS errors raise the host's OSError subclass naming the path; a damaged object file
// raises zlib.error, UnicodeDecodeError or json.JSONDecodeError, and is left as it is. Only regular
// files are read: a FIFO, device or socket in place of HEAD, a ref or an object raises OSError
// (EINVAL) at once. A file that another store creates while it is being read reads as missing
// (None) or as its whole content, never as an error.
// Not thread-safe by itself: callers serialise calls (all methods hold the GIL except around file
// I/O and zlib work on plain buffers).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tollmark::blobvault {
namespace py = pybind11;

class BlobVault {
  public:
    // Makes `root_path` (text) absolute and lexically normalised, then creates objects/,
    // refs/heads/, refs/tags/, refs/agents/ and, when nothing named HEAD exists, a HEAD holding
    // "ref: refs/heads/main\n". Raises OSError when a folder or HEAD cannot be made.
    explicit BlobVault(py::handle root_path);

    // The six paths, as text (read-only fields of the Python object).
    py::str root_path, objects_path, refs_path, heads_path, tags_path, agents_path;

    void ensure_dirs() const;

    // --- objects ---
    // The object file's path: objects/ joined with sha[:2] and sha[2:]. ValueError when it leaves
    // the objects folder.
    py::str object_path(py::handle sha) const;
    // Writes the canonical text of `obj_data` (exact dict) under `sha`, replacing any file there.
    // A value with no JSON form raises before anything is created. Returns `sha`.
    py::str write_object(py::handle obj_data, py::handle sha) const;
    // The stored dict, None when nothing exists at the path (or the JSON text is null); TypeError
    // for another JSON value.
    py::object read_object(py::handle sha) const;
    bool object_exists(py::handle sha) const;
    // Stores a record under its id unless something already exists there; returns the id. Our
    // record kinds are written from one canonical text; any other object through its `sha` and
    // `to_dict()`.
    py::str store_record(py::handle record) const;
    // The record of that kind rebuilt from the stored dict, or None when there is no object, it is
    // empty or its "type" is another kind's.
    py::object get_record(py::handle sha, const char* type, py::object (*from_dict)(py::handle)) const;

    // --- refs ---
    py::object get_head() const;                              // None: symbolic HEAD names a missing ref
    void set_head(py::handle ref_or_sha, py::handle symbolic) const;
    py::object resolve_ref(py::handle ref_path) const;        // stripped text, or None when missing
    void update_ref(py::handle ref_path, py::handle sha) const;

    // Named refs. `ns` is one of the namespace prefixes below; `what` names the argument
    // ("name" or "agent_id").
    py::object get_named(const char* ns, py::handle name, const char* what) const;
    void set_named(const char* ns, py::handle name, py::handle sha, const char* what) const;
    // {name: id} of every ref file under the namespace, nested ones by their relative name
    // ("feature/x"), in the folder listing's order; empty values are left out. Writes in progress
    // never show: their temporaries are made at the root.
    py::dict list_named(const char* ns) const;

    static constexpr const char* kHeads = "refs/heads/";
    static constexpr const char* kTags = "refs/tags/";
    static constexpr const char* kAgents = "refs/agents/";

    // File-system form of refs_path: the folder whose advisory lock guards a read-then-move of
    // refs (own_refs.h).
    const std::string& refs_folder() const { return refs_; }

  private:
    // File-system (os.fsencode) forms of the paths.
    std::string root_, objects_, refs_, heads_, tags_, agents_;

    // Normalised path of the object file for `sha`, or "" when the id holds a NUL (no file can
    // have that name). ValueError when it leaves the objects folder.
    std::string object_file(py::handle sha, std::string* joined = nullptr) const;
    // Normalised path of the ref file for a ref path; ValueError when it leaves the root or holds
    // a NUL.
    std::string ref_file(py::handle ref_path) const;
    // The ref file of a name in a namespace; ValueError for a name that ref_name_is_valid refuses.
    std::string named_file(const char* ns, py::handle name) const;
    py::object read_ref_file(const std::string& file) const;
    void write_ref_file(const std::string& file, py::handle sha) const;
    void list_folder(const std::string& folder, const std::string& prefix, py::dict& out) const;
};

}  // namespace tollmark::blobvault
