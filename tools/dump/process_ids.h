// The process ids the exports give the processes of the logs they show. Viewers key processes by id, and a trace
// of ours may be shown beside a system trace of the same machine, so a log's process gets the id it really had.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "log_model.h"

namespace xdiag_dump {

class ProcessIds {
public:
    // Ids no system hands out (its largest is below 2^22): processes that cannot have their own get this plus
    // their number among the logs read as one, so the same logs always give the same ids.
    static constexpr uint32_t kOwnIds = 0x40000000;

    // The id of the log's process (its placement's), chosen when first asked for: the id its anchors carry,
    // unless it is 1, which is init's in a system trace, or another process here has it already (two hosts' ids
    // may meet); else one of kOwnIds.
    uint32_t of(const xdiag_reader::Log& log);

private:
    std::map<uint32_t, uint32_t> ids_; // by the log's placement.process
    std::set<uint32_t> taken_;
};

} // namespace xdiag_dump
