/*
 * Finds which content-keyed chunk vectors have become orphaned and asks the facade's vault to
 * delete only those. keys_not_in_use builds the set of keys still used by the agent's contexts,
 * then filters the candidate list against that set.
 */
#include "coding/facade/vectorkeep.h"

#include "coding/facade/sourcefiles.h"
#include "common/records.h"

namespace tollmark::facade {

py::list keys_not_in_use(py::handle keys, py::handle contexts, Py_ssize_t skip) {
    py::set in_use;
    Py_ssize_t pos = 0;
    for_each_item(contexts, [&](py::handle context) {
        // Every context advances pos, so skip = -1 never matches and every context counts.
        if (pos++ == skip) return;
        for_each_item(rec_get(context, TM_KEY("chunks"), py::list()), [&](py::handle chunk) {
            py::object key = vector_key(chunk);
            if (!key.is_none()) set_add(in_use, key);
        });
    });
    py::list out;
    for_each_item(keys, [&](py::handle key) {
        if (!in_use.contains(key)) out.append(key);
    });
    return out;
}

void delete_unused_vectors(py::handle self, py::handle agent_id, py::handle keys, py::handle contexts,
                           Py_ssize_t skip) {
    py::list unused = keys_not_in_use(keys, contexts, skip);
    // Nothing left to delete means no vault call at all.
    if (unused.empty()) return;
    self.attr("embedvault").attr("delete_vectors")(agent_id, unused);
}

}  // namespace tollmark::facade
