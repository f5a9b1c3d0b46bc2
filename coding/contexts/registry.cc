#include "coding/contexts/registry.h"

#include "coding/contexts/persist.h"
#include "common/records.h"
#include "common/args.h"

namespace tollmark::ctx {

void cache_chunk(py::handle self, py::handle chunk_data) {
    py::dict chunk = arg_dict(chunk_data, "chunk_data");
    py::object hash_id = rec_get(chunk, TM_KEY("hash_id"), py::none());
    if (!truthy(hash_id)) return;
    py::dict entry;
    for (auto item : chunk) {
        if (equal(item.first, TM_KEY("vector"))) continue;
        entry[item.first] = item.second;
    }
    StoreLock hold(self);
    py::object registry = load_chunks(self);
    if (contains(registry, hash_id)) return;
    rec_set(registry, hash_id.ptr(), entry);
    save_chunks(self, registry);
}

py::object get_cached_chunk(py::handle self, py::handle hash_id) {
    arg_str(hash_id, "hash_id");
    py::object registry = load_chunks(self);
    py::object entry = rec_get(registry, hash_id.ptr(), py::none());
    expect_dict(entry);
    return entry;
}

}  // namespace tollmark::ctx
