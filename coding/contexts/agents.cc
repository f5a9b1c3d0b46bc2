#include "coding/contexts/agents.h"

#include <cerrno>
#include <dirent.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "coding/contexts/diskops.h"
#include "coding/contexts/persist.h"
#include "common/records.h"
#include "common/agentid.h"
#include "common/args.h"
#include "common/files.h"
#include "common/folderlock.h"
#include "common/hostmods.h"
#include "common/ids.h"
#include "common/paths.h"
#include "common/nogil.h"

namespace tollmark::ctx {

namespace {

struct Entry {
    std::string name;
    bool is_dir;  // following links; an entry that vanished or loops counts as no folder
};

// The entries of `dir` in the OS order (no "." or ".."). Returns 0 or an errno value.
int read_entries(const std::string& dir, std::vector<Entry>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return errno;
    std::vector<std::string> names;
    int err = folder_names(d, names);
    ::closedir(d);
    for (std::string& name : names) {
        struct stat st;
        bool is_dir = ::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        out.push_back({std::move(name), is_dir});
    }
    return err;
}

std::vector<Entry> entries_of(const std::string& dir) {
    std::vector<Entry> entries;
    int err;
    {
        NoGil nogil;
        err = read_entries(dir, entries);
    }
    if (err) raise_os_error(err, dir);
    return entries;
}

void rmtree(py::handle folder) {
    host_attr("shutil", "rmtree")(folder);
}

// Where a deletion moves an agent folder: <root>/.deleted-agent-<uuid4 text>, the uuid as
// uuid4_text writes it (lower-case hex, version 4, variant 8 to b).
constexpr std::string_view kMovedPrefix = ".deleted-agent-";

// The root of the moved copies: the folder that holds agents_path.
std::string moved_copies_root(py::handle self) {
    std::string root = dirname(member_path(self, "agents_path"));
    return root.empty() ? "." : root;
}

bool is_moved_copy_name(std::string_view name) {
    if (!name.starts_with(kMovedPrefix)) return false;
    std::string_view id = name.substr(kMovedPrefix.size());
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (i == 8 || i == 13 || i == 18 || i == 23 ? c != '-' : !hex) return false;
    }
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// Removes the moved copy named `own` (none when empty), then every other moved copy in `root`;
// plain C++. Returns 0, or the errno value of the entry of `own` that could not be removed (its
// path in `failed`). Another copy that cannot be removed stays, unreported; an unreadable root
// lists none.
int remove_moved_copies(const std::string& root, const std::string& own, std::string& failed) {
    int err = own.empty() ? 0 : remove_tree(root + "/" + own, failed);
    DIR* d = ::opendir(root.c_str());
    if (!d) return err;
    std::vector<std::string> names;
    int unread = folder_names(d, names);
    ::closedir(d);
    if (unread) return err;
    for (const std::string& name : names) {
        if (!is_moved_copy_name(name) || name == own) continue;
        std::string where;
        remove_tree(root + "/" + name, where);
    }
    return err;
}

// delete_agent_data up to the removal of the moved copy, whose name goes to `aside` (left empty
// when the folder was removed where it stood, or was not there).
bool delete_agent(py::handle self, py::handle agent_id, std::string& aside);

}  // namespace

void remove_moved_agent_copies(py::handle self, const std::string& own) {
    std::string root = moved_copies_root(self);
    std::string failed;
    int err;
    {
        NoGil nogil;
        err = remove_moved_copies(root, own, failed);
    }
    if (err) raise_os_error(err, failed);
}

py::list list_agents(py::handle self) {
    py::list names;
    std::string agents = member_path(self, "agents_path");
    if (!path_exists(agents)) return names;
    for (const Entry& e : entries_of(agents)) {
        if (!e.is_dir) continue;
        names.append(steal(PyUnicode_DecodeFSDefaultAndSize(e.name.data(), static_cast<Py_ssize_t>(e.name.size()))));
    }
    return names;
}

bool delete_agent_data(py::handle self, py::handle agent_id) {
    arg_str(agent_id, "agent_id");
    std::string aside;
    bool deleted = delete_agent(self, agent_id, aside);
    // The folder this call moved aside goes with any that a process ended before removing.
    remove_moved_agent_copies(self, aside);
    return deleted;
}

namespace {

bool delete_agent(py::handle self, py::handle agent_id, std::string& aside) {
    if (py::len(safe_agent_id(agent_id)) == 0) {
        std::string agents = member_path(self, "agents_path");
        if (!path_exists(agents)) return false;
        // That id's files sit in the agents folder itself: removed under its hold, as written.
        StoreLock store(self);
        FolderLock lock(agents);
        bool removed = false;
        for (const Entry& e : entries_of(agents)) {
            if (e.is_dir) continue;
            std::string path = agents + "/" + e.name;
            if (::unlink(path.c_str()) != 0) {
                if (errno == ENOENT) continue;
                raise_os_error(errno, path);
            }
            removed = true;
        }
        return removed;
    }
    py::object folder = get_agent_path(self, agent_id);
    std::string path = fs_path(folder);
    if (!path_exists(path)) return false;
    // The deletion waits for the writers inside the folder and keeps new ones out until the folder
    // has left its path in one rename; a writer that waited for it then works on a new folder. The
    // moved copy, which no writer enters any more, is removed after the hold. A link in the
    // folder's place, a file system without advisory locks, or a root on another file system than
    // the agents folder: removed where it stands, as before.
    {
        StoreLock store(self);
        FolderLock lock(path);
        if (lock.missing() && !path_exists(path)) return false;  // another deletion took it meanwhile
        struct stat st;
        bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        if (lock.held() && !link) {
            std::string name = std::string(kMovedPrefix) + uuid4_text();
            std::string target = moved_copies_root(self) + "/" + name;
            int err;
            {
                NoGil nogil;
                err = ::rename(path.c_str(), target.c_str()) == 0 ? 0 : errno;
            }
            if (err == ENOENT) return false;
            if (err == 0) aside = std::move(name);
        }
        if (aside.empty()) {
            rmtree(folder);
            return true;
        }
    }
    return true;  // the caller removes the moved copy
}

}  // namespace

}  // namespace tollmark::ctx
