// BlobVault: construction, folder layout and object files.
#include "blob_vault.h"
#include "names.h"
#include "records.h"
#include "store_files.h"
#include "zstream.h"

#include "common/args.h"
#include "common/files.h"
#include "common/hashing.h"
#include "common/hostmods.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/nogil.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace tollmark::blobvault {

namespace {

// Uses stat, which follows symbolic links, so a link to a folder counts as a folder; any stat
// failure gives false.
bool is_dir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes `data` to `file` through a renamed temporary, creating the parent folder first.
// Returns 0, or an errno value with `failed` set to the path it concerns. Needs no GIL.
int write_through_temp(const std::string& file, std::string_view data, std::string& failed) {
    std::string parent = dirname(file);
    int err = make_dirs(parent);
    if (err) {
        failed = parent;
        return err;
    }
    // Set before the folder check and the write, so every error from here on names the file rather
    // than its parent.
    failed = file;
    if (is_dir(file)) return EISDIR;  // as opening a folder for writing fails
    return atomic_write_file(file, data);
}

// Raises the host's zlib.error for bytes that are not one whole zlib stream: the host's own
// decompressor names the fault exactly.
[[noreturn]] void raise_zlib_error(const std::string& raw) {
    py::module_ zlib = host_module("zlib");
    // Expected to raise the host's own zlib.error, with its exact message, out of this call.
    zlib.attr("decompress")(py::bytes(raw));
    // Reached only if the host's decompressor accepts the bytes; a generic zlib.error is raised so
    // the function still never returns.
    PyErr_SetString(zlib.attr("error").ptr(), "Error -3 while decompressing data");
    throw py::error_already_set();
}

}  // namespace

BlobVault::BlobVault(py::handle root) {
    std::string given = fs_path(arg_str(root, "root_path"));
    try {
        // The root is made absolute and normalised once, so every later containment check compares
        // against the same fixed prefix.
        root_ = normpath(absolute_path(given));
    } catch (const std::system_error& e) {
        // A failure in making the path absolute surfaces as the host's OSError carrying the same
        // errno.
        errno = e.code().value();
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    objects_ = path_join(root_, "objects");
    refs_ = path_join(root_, "refs");
    heads_ = path_join(refs_, "heads");
    tags_ = path_join(refs_, "tags");
    agents_ = path_join(refs_, "agents");
    // Decoded text copies of each folder path, exposed alongside the native byte paths.
    root_path = fs_decode(root_);
    objects_path = fs_decode(objects_);
    refs_path = fs_decode(refs_);
    heads_path = fs_decode(heads_);
    tags_path = fs_decode(tags_);
    agents_path = fs_decode(agents_);
    ensure_dirs();
}

void BlobVault::ensure_dirs() const {
    for (const std::string* dir : {&objects_, &heads_, &tags_, &agents_}) {
        if (int err = make_dirs(*dir)) raise_os_error(err, *dir);
    }
    std::string head = path_join(root_, "HEAD");
    // An existing HEAD is never rewritten; a new store starts on the symbolic ref refs/heads/main.
    if (!path_exists(head)) atomic_write(head, "ref: refs/heads/main\n");
}

std::string BlobVault::object_file(py::handle sha, std::string* joined_out) const {
    std::string first, rest;
    // The id's first two characters name the sub-folder and the rest the file name, so "ab12cd"
    // becomes objects/ab/12cd; an id of one character gives an empty rest.
    if (PyUnicode_IS_ASCII(sha.ptr())) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(sha.ptr(), &n);
        std::string_view v(s, static_cast<size_t>(n));
        first = std::string(v.substr(0, 2));
        rest = std::string(v.size() > 2 ? v.substr(2) : std::string_view());
    } else {
        // Non-ASCII ids are split by code points before encoding, so a multi-byte character is
        // never cut in two.
        Py_ssize_t n = PyUnicode_GET_LENGTH(sha.ptr());
        py::object a = py::reinterpret_steal<py::object>(PyUnicode_Substring(sha.ptr(), 0, 2));
        // The end is at least 2, so an id shorter than two characters yields an empty substring
        // instead of an error.
        py::object b = py::reinterpret_steal<py::object>(PyUnicode_Substring(sha.ptr(), 2, n > 2 ? n : 2));
        if (!a || !b) throw py::error_already_set();
        first = fs_encode(a);
        rest = fs_encode(b);
    }
    std::string joined = path_join(path_join(objects_, first), rest);
    // Rejects ids whose parts, once joined, lead outside the objects folder, before any file is
    // touched.
    if (!lexically_within(objects_, joined)) {
        PyErr_Format(PyExc_ValueError, "Object id %R leads outside the objects folder", sha.ptr());
        throw py::error_already_set();
    }
    // The caller gets the unnormalised path, kept even when it contains a NUL.
    if (joined_out) *joined_out = joined;
    // An empty result marks an id with a NUL: object_exists then answers false, write_object
    // raises ValueError and read_object returns None.
    if (joined.find('\0') != std::string::npos) return std::string();
    return normpath(joined);
}

py::str BlobVault::object_path(py::handle sha) const {
    std::string joined;
    object_file(arg_str(sha, "sha"), &joined);
    return fs_decode(joined);
}

bool BlobVault::object_exists(py::handle sha) const {
    std::string file = object_file(arg_str(sha, "sha"));
    return !file.empty() && path_exists(file);
}

namespace {
void write_compressed(const std::string& file, const std::string& text) {
    std::string failed;
    int err;
    {
        NoGil nogil;
        // Compression and the write run without the GIL; both work on native strings only.
        std::string packed = zlib_compress(text);
        err = write_through_temp(file, packed, failed);
    }
    // The error is raised only after the GIL is held again.
    if (err) raise_os_error(err, failed);
}
}  // namespace

py::str BlobVault::write_object(py::handle obj_data, py::handle sha) const {
    py::dict data = arg_dict(obj_data, "obj_data");
    py::str id = arg_str(sha, "sha");
    // The id's containment check and the canonical text run before the NUL check, so their errors
    // take precedence.
    std::string file = object_file(id);
    std::string text = canonical_text(data);
    if (file.empty()) throw py::value_error("embedded null byte");
    // Writes unconditionally, replacing any existing object file.
    write_compressed(file, text);
    return id;
}

py::object BlobVault::read_object(py::handle sha) const {
    std::string file = object_file(arg_str(sha, "sha"));
    std::string raw;
    if (file.empty() || !read_stored_file_if_present(file, raw)) return py::none();
    std::string text;
    bool ok;
    {
        NoGil nogil;
        ok = zlib_decompress(raw, text);
    }
    if (!ok) raise_zlib_error(raw);
    // ASCII text is already valid UTF-8, so the strict decode runs only when a byte at or above
    // 0x80 appears.
    for (unsigned char c : text) {
        if (c >= 0x80) {
            decode_utf8_strict(text);  // raises UnicodeDecodeError for bytes that are not UTF-8
            break;
        }
    }
    py::object value = json_loads(text);
    // JSON null is returned as None; any other non-dict value raises.
    if (value.is_none() || PyDict_CheckExact(value.ptr())) return value;
    raise_expected("dict", value);
}

py::str BlobVault::store_record(py::handle record) const {
    std::string text;
    if (record_canonical_text(record, text)) {
        // The id is the SHA-256 of the canonical text, so equal content always maps to the same
        // file.
        std::string id = sha256_hex(text);
        py::str id_text(id);
        std::string file = object_file(id_text);
        // An existing file already holds this content, so it is not rewritten.
        if (!path_exists(file)) write_compressed(file, text);
        return id_text;
    }
    // Objects that are not exact record kinds supply their own sha and to_dict().
    py::str id = arg_str(record.attr("sha"), "sha");
    if (!object_exists(id)) write_object(record.attr("to_dict")(), id);
    return id;
}

py::object BlobVault::get_record(py::handle sha, const char* type, py::object (*from_dict)(py::handle)) const {
    py::object data = read_object(sha);
    // A missing object and an empty dict both read as absent.
    if (data.is_none() || PyDict_GET_SIZE(data.ptr()) == 0) return py::none();
    PyObject* stored = PyDict_GetItemWithError(data.ptr(), py::str("type").ptr());
    if (!stored) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    // Python equality is used, so a str subclass stored as type is compared through its own
    // __eq__; a negative result means that comparison raised.
    int same = PyObject_RichCompareBool(stored, py::str(type).ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    // A mismatched kind, such as a commit id asked for as a blob, yields None.
    return same ? from_dict(data) : py::none();
}

}  // namespace tollmark::blobvault
