// Lexical path rules of the host's POSIX path module, on UTF-8 (surrogate-pass) text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tollmark {

std::string normpath(std::string_view p);                  // posixpath.normpath
std::string basename(std::string_view p);                  // posixpath.basename
std::string dirname(std::string_view p);                   // posixpath.dirname
std::pair<std::string, std::string> splitext(std::string_view p);  // posixpath.splitext
std::string path_join(std::string_view a, std::string_view b);     // posixpath.join(a, b)
// pathlib.Path(p) rendered as text: "." dropped, slashes collapsed, "//" kept at the start.
std::string pure_path(std::string_view p);
// str(pathlib.Path(p).absolute()): joins the working folder; keeps "..". Throws on getcwd failure.
std::string absolute_path(std::string_view p);

}  // namespace tollmark
