// BlobVault: HEAD, named refs (branches, tags, agent heads) and their listing.
#include "blob_vault.h"
#include "names.h"
#include "store_files.h"

#include "common/args.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/nogil.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tollmark::blobvault {

namespace {

// What the host's text-mode read gives: universal newlines ("\r\n" and "\r" become "\n"), strict
// UTF-8, then str.strip().
py::str ref_text(const std::string& raw) {
    std::string text;
    text.reserve(raw.size());
    // "a\r\nb\rc" becomes "a\nb\nc": a "\r\n" pair yields one newline. Because both characters are
    // ASCII, converting bytes before decoding matches the host's order.
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r') {
            text += '\n';
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else {
            text += raw[i];
        }
    }
    return py::str(decode_utf8_strict(text).attr("strip")());
}

std::string utf8_strict(py::handle text) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);  // UnicodeEncodeError for lone surrogates
    if (!s) throw py::error_already_set();
    return std::string(s, static_cast<size_t>(n));
}

// The label appears only in error messages; any namespace other than heads or tags is called an
// agent id.
const char* namespace_label(const char* ns) {
    if (std::strcmp(ns, BlobVault::kHeads) == 0) return "branch name";
    if (std::strcmp(ns, BlobVault::kTags) == 0) return "tag name";
    return "agent id";
}

}  // namespace

std::string BlobVault::ref_file(py::handle ref_path) const {
    std::string rel = fs_path(ref_path);  // ValueError("embedded null byte") for a NUL
    // The path is taken relative to the root, so HEAD or a nested ref path are both accepted.
    std::string joined = path_join(root_, rel);
    // For example "refs/heads/../../../x" is rejected here before any file is read or written.
    if (!lexically_within(root_, joined)) {
        PyErr_Format(PyExc_ValueError, "Ref path %R leads outside the store root", ref_path.ptr());
        throw py::error_already_set();
    }
    return normpath(joined);
}

std::string BlobVault::named_file(const char* ns, py::handle name) const {
    if (!ref_name_is_valid(fs_encode(name))) {
        PyErr_Format(PyExc_ValueError, "Invalid %s: %R", namespace_label(ns), name.ptr());
        throw py::error_already_set();
    }
    // The namespace text is prepended directly, so it carries its own trailing separator;
    // list_named drops that last character.
    return ref_file(py::str(ns) + py::reinterpret_borrow<py::str>(name));
}

py::object BlobVault::read_ref_file(const std::string& file) const {
    std::string raw;
    // An absent ref file reads as None.
    if (!read_stored_file_if_present(file, raw)) return py::none();
    return ref_text(raw);
}

void BlobVault::write_ref_file(const std::string& file, py::handle sha) const {
    // The id is encoded first, so a lone surrogate fails before any folder is created.
    std::string data = utf8_strict(sha);
    std::string parent = dirname(file);
    if (int err = make_dirs(parent)) raise_os_error(err, parent);
    struct stat st;
    // Mirrors the failure of opening a folder for writing, with errno EISDIR and the path.
    if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) raise_os_error(EISDIR, file);
    // Any file name in a ref folder is a ref someone may write, so the write's temporary is made
    // at the root, which no listing reads.
    atomic_write(file, data, root_);
}

py::object BlobVault::resolve_ref(py::handle ref_path) const {
    return read_ref_file(ref_file(arg_str(ref_path, "ref_path")));
}

void BlobVault::update_ref(py::handle ref_path, py::handle sha) const {
    std::string file = ref_file(arg_str(ref_path, "ref_path"));
    write_ref_file(file, arg_str(sha, "sha"));
}

py::object BlobVault::get_head() const {
    py::str text = ref_text(read_regular_file(path_join(root_, "HEAD")));
    // A prefix match (direction -1). "ref: refs/heads/main" resolves the file refs/heads/main,
    // giving None if that branch is not written yet; any other content is returned as a detached
    // id.
    if (PyUnicode_Tailmatch(text.ptr(), py::str("ref: ").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1) {
        py::object target = py::reinterpret_steal<py::object>(
            PyUnicode_Substring(text.ptr(), 5, PyUnicode_GET_LENGTH(text.ptr())));
        if (!target) throw py::error_already_set();
        return read_ref_file(ref_file(target));
    }
    return text;
}

void BlobVault::set_head(py::handle ref_or_sha, py::handle symbolic) const {
    std::string value = utf8_strict(arg_str(ref_or_sha, "ref_or_sha"));
    // Truthiness is judged by the host, so any object is accepted as the flag.
    std::string content = truthy(symbolic) ? "ref: " + value + "\n" : value + "\n";
    atomic_write(path_join(root_, "HEAD"), content);
}

py::object BlobVault::get_named(const char* ns, py::handle name, const char* what) const {
    return read_ref_file(named_file(ns, arg_str(name, what)));
}

void BlobVault::set_named(const char* ns, py::handle name, py::handle sha, const char* what) const {
    // Both arguments are type-checked before the name is validated.
    py::str n = arg_str(name, what);
    py::str id = arg_str(sha, "sha");
    write_ref_file(named_file(ns, n), id);
}

void BlobVault::list_folder(const std::string& folder, const std::string& prefix, py::dict& out) const {
    std::vector<std::pair<std::string, bool>> entries;  // name, is a real sub-folder
    int err = 0;
    {
        // The folder is read without the GIL; the GIL must not be held while blocking on the file
        // system.
        NoGil nogil;
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) {
            err = errno;
        } else {
            // Reset before each readdir so a null return can be told apart: end of folder leaves
            // errno at zero, an error sets it.
            errno = 0;
            while (struct dirent* e = ::readdir(dir)) {
                std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                struct stat st;
                // lstat does not follow links, so a link to a folder is read as a ref file rather
                // than descended into.
                bool sub = ::lstat((folder + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
                entries.emplace_back(std::move(n), sub);
                errno = 0;
            }
            if (errno) err = errno;
            ::closedir(dir);
        }
    }
    // Any error is raised only once the GIL is held again.
    if (err) raise_os_error(err, folder);
    for (const auto& [name, sub] : entries) {
        std::string path = folder + "/" + name;
        if (sub) {
            // Nested folders extend the prefix, so refs/heads/feature/x appears under the key
            // "feature/x".
            list_folder(path, prefix + name + "/", out);
            continue;
        }
        py::object value = read_ref_file(path);
        // Empty refs, and files gone since the listing, are left out; key order follows readdir,
        // not sorted order.
        if (!value.is_none() && PyUnicode_GET_LENGTH(value.ptr()) > 0) out[fs_decode(prefix + name)] = value;
    }
}

py::dict BlobVault::list_named(const char* ns) const {
    py::dict out;
    std::string folder = path_join(root_, std::string_view(ns, std::strlen(ns) - 1));
    // A missing namespace folder gives an empty dict rather than an error.
    if (!path_exists(folder)) return out;
    list_folder(folder, "", out);
    return out;
}

}  // namespace tollmark::blobvault
