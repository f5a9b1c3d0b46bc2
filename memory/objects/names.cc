/*
 * Pure lexical tests on byte paths: whether a normalised path stays inside a folder, and whether a
 * ref name ever climbs above its namespace folder.
 */
#include "names.h"

#include "common/paths.h"

namespace tollmark::blobvault {

bool lexically_within(std::string_view base, std::string_view path) {
    std::string norm = normpath(path);
    if (norm.size() < base.size() || norm.compare(0, base.size(), base) != 0) return false;
    if (norm.size() == base.size()) return true;
    // A bare prefix is not enough: base "/a/b" must reject "/a/bc", unless base already ends in
    // "/".
    return base.back() == '/' || norm[base.size()] == '/';
}

bool ref_name_is_valid(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return false;
    long depth = 0;
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string_view::npos) j = name.size();
        std::string_view part = name.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        depth += part == ".." ? -1 : 1;
        if (depth < 0) return false;
    }
    return true;
}

}  // namespace tollmark::blobvault
