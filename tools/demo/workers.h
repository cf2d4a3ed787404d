// The demo's worker threads: each plays one part of a vision runtime and emits the record kinds that part would.
#pragma once

#include <atomic>
#include <cstdint>

namespace demo {

// What every worker shares with the thread that runs the demo.
struct WorkerControl {
    std::atomic<bool> stop{false}; // set once to end every worker
    std::atomic<int> named{0};     // workers whose thread carries its task name
};

// Each names its thread, counts itself in `named`, then emits until `stop`; returns the cycles it ran.
uint64_t run_camera(WorkerControl& control) noexcept;
uint64_t run_inspection(WorkerControl& control) noexcept;
uint64_t run_network(WorkerControl& control) noexcept;

} // namespace demo
