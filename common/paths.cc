/*
 * Reproduces the host's POSIX path rules on plain text. normpath, pure_path and absolute_path
 * split a path into a root and its components and join them back, while basename, dirname and
 * splitext look only at the last slash or dot. Only absolute_path reads anything from the system:
 * the working folder.
 */
#include "paths.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tollmark {

std::string normpath(std::string_view path) {
    if (path.empty()) return ".";
    int initial = 0;
    if (path[0] == '/') {
        initial = 1;
        // Exactly two leading slashes stay a root of their own, as POSIX leaves their meaning to
        // the system; one, three or more give "/". For example, "//a" gives initial 2 and "///a"
        // gives 1.
        if (path.size() >= 2 && path[1] == '/' && (path.size() < 3 || path[2] != '/')) initial = 2;
    }
    std::vector<std::string_view> comps;
    size_t i = 0;
    // The `<=` takes the component after the last slash, or the whole path when there is none; i
    // then passes the end.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view c = path.substr(i, j - i);
        i = j + 1;
        if (c.empty() || c == ".") continue;
        // A ".." is kept when nothing can cancel it: in a relative path with nothing before it, or
        // after a kept "..". Under a root it is dropped, so "/../a" gives "/a". In "a/../../b", a
        // is pushed, the first ".." pops it, the second is pushed, and the result is "../b".
        if (c != ".." || (!initial && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
            comps.push_back(c);
        } else if (!comps.empty()) {
            comps.pop_back();
        }
    }
    std::string out(static_cast<size_t>(initial), '/');
    for (size_t k = 0; k < comps.size(); ++k) {
        if (k) out += '/';
        out += comps[k];
    }
    // An empty result, such as from "a/..", becomes ".".
    return out.empty() ? "." : out;
}

std::string basename(std::string_view p) {
    auto i = p.rfind('/');
    return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string dirname(std::string_view p) {
    auto i = p.rfind('/');
    std::string head(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
    // Trailing slashes are stripped only when the head holds more than slashes, so "/a" keeps "/"
    // as its root while "a/b/" gives "a/b".
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
        while (!head.empty() && head.back() == '/') head.pop_back();
    }
    return head;
}

std::pair<std::string, std::string> splitext(std::string_view p) {
    auto sep = p.rfind('/');
    auto dot = p.rfind('.');
    long sep_i = sep == std::string_view::npos ? -1 : static_cast<long>(sep);
    // A dot starts an extension only in the last component and only if something other than dots
    // comes before it there. So ".bashrc" and "..x" have none, while "a.tar.gz" splits into
    // "a.tar" and ".gz".
    if (dot != std::string_view::npos && static_cast<long>(dot) > sep_i) {
        for (size_t k = static_cast<size_t>(sep_i + 1); k < dot; ++k) {
            if (p[k] != '.') return {std::string(p.substr(0, dot)), std::string(p.substr(dot))};
        }
    }
    return {std::string(p), std::string()};
}

std::string path_join(std::string_view a, std::string_view b) {
    // An absolute b replaces a entirely, as posixpath.join does.
    if (!b.empty() && b[0] == '/') return std::string(b);
    std::string out(a);
    if (out.empty() || out.back() == '/') out += b;
    else { out += '/'; out += b; }
    return out;
}

namespace {
void split_pure(std::string_view p, std::string& root, std::vector<std::string_view>& parts) {
    root.clear();
    if (!p.empty() && p[0] == '/') {
        // This uses the same root rule as normpath, but here ".." is kept as a component. Parts
        // are appended, so callers pass an empty vector.
        root = (p.size() >= 2 && p[1] == '/' && (p.size() < 3 || p[2] != '/')) ? "//" : "/";
    }
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view c = p.substr(i, j - i);
        i = j + 1;
        if (!c.empty() && c != ".") parts.push_back(c);
    }
}
std::string render(const std::string& root, const std::vector<std::string_view>& parts) {
    std::string out = root;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}
}  // namespace

std::string pure_path(std::string_view p) {
    std::string root;
    std::vector<std::string_view> parts;
    split_pure(p, root, parts);
    return render(root, parts);
}

std::string absolute_path(std::string_view p) {
    std::string root;
    std::vector<std::string_view> parts;
    split_pure(p, root, parts);
    // A rooted path is rendered as pure_path would render it, without calling getcwd.
    if (!root.empty()) return render(root, parts);
    std::vector<char> buf(4096);
    // ERANGE means the buffer was too small, so it doubles from 4096 until the folder fits; any
    // other errno is thrown as std::system_error.
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) throw std::system_error(errno, std::generic_category(), "getcwd");
        buf.resize(buf.size() * 2);
    }
    std::string cwd(buf.data());
    if (parts.empty()) return cwd;
    std::string out = cwd;
    for (auto c : parts) {
        // When the working folder is "/", it already ends in a slash, so "a" gives "/a" rather
        // than "//a".
        if (out.back() != '/') out += '/';
        out += c;
    }
    return out;
}

}  // namespace tollmark
