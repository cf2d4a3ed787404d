/*
 * Gives each placement process one lasting id: its real one when that is usable and free, else
 * kOwnIds + process + 1, counted up past ids already taken.
 */
#include "process_ids.h"

namespace xdiag_dump {

uint32_t ProcessIds::of(const xdiag_reader::Log& log)
{
    const uint32_t process = log.placement.process;
    const auto found = ids_.find(process);
    if (found != ids_.end()) {
        return found->second;
    }
    const std::optional<uint32_t> real = log.placement.processId ? log.placement.processId : log.processId;
    uint32_t id = real && *real > 1 && *real < kOwnIds && taken_.count(*real) == 0 ? *real : kOwnIds + process + 1;
    while (taken_.count(id) != 0) {
        ++id;
    }
    taken_.insert(id);
    ids_.emplace(process, id);
    return id;
}

} // namespace xdiag_dump
