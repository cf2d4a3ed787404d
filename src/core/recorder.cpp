// The flight recorder file: header page, the four parts, then two slots for the system-information block. A new
// document goes into the slot not in use and only then is the slot word switched, so a process that dies while it
// writes leaves the previous document readable. Slots that grow too small move behind the old ones.
#include "core/recorder.h"

#include <cstring>

#include "xdiag.h"
#include "core/lifecycle.h"
#include "core/locks.h"
#include "host/mapped_file.h"

namespace xdiag {

namespace {

struct Recorder {
    xsys_mappedFile file{nullptr, 0, -1};
    uint64_t area = 0;         // bytes of the part area
    uint64_t slotBase = 0;     // file offset of the first document slot
    uint64_t slotCapacity = 0; // bytes of each slot; 0 until the first document
    uint32_t slotInUse = 0;    // 1 or 2 once a document is in the file
};

Recorder g_recorder;
// The part area's bounds for recorder_holds, which runs without a lock.
uint8_t* g_areaBegin = nullptr;
uint8_t* g_areaEnd = nullptr;

void publish_area(const Recorder& recorder) noexcept
{
    uint8_t* begin = recorder.file.base != nullptr ? recorder.file.base + XDIAG_RECORDER_PARTS_OFFSET : nullptr;
    store_relaxed(g_areaBegin, begin);
    store_relaxed(g_areaEnd, begin != nullptr ? begin + recorder.area : nullptr);
}

constexpr uint64_t kPage = 4096;

uint64_t round_to_page(uint64_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

uint8_t* header() noexcept { return g_recorder.file.base; }
uint8_t* parts_of(const Recorder& recorder) noexcept { return recorder.file.base + XDIAG_RECORDER_PARTS_OFFSET; }

void put32(size_t offset, uint32_t value) noexcept
{
    __atomic_store_n(reinterpret_cast<uint32_t*>(header() + offset), value, __ATOMIC_RELAXED);
}

void put64(size_t offset, uint64_t value) noexcept
{
    __atomic_store_n(reinterpret_cast<uint64_t*>(header() + offset), value, __ATOMIC_RELAXED);
}

void zero_word(uint8_t* at) noexcept { __atomic_store_n(reinterpret_cast<uint32_t*>(at), 0u, __ATOMIC_RELAXED); }

void write_header(uint64_t area) noexcept
{
    std::memcpy(header(), XDIAG_RECORDER_MAGIC, 4);
    put32(4, XDIAG_RECORDER_VERSION);
    put32(8, XDIAG_RECORDER_HEADER_SIZE);
    put32(12, XDIAG_BUFFER_PARTS);
    put64(16, XDIAG_RECORDER_PARTS_OFFSET);
    put64(XDIAG_RECORDER_AREA_OFFSET, area);
    put64(XDIAG_RECORDER_PART_SIZE_OFFSET, 0);
    put32(XDIAG_RECORDER_SLOT_IN_USE_OFFSET, 0);
    for (int32_t i = 0; i < XDIAG_BUFFER_PARTS; ++i) {
        put64(XDIAG_RECORDER_ENDS_OFFSET + 8 * i, 0);
    }
}

// Creates the file for `size` bytes of parts, halving while the host lacks the space and the half is still 1024
// or more.
int32_t create_file(const char* path, uint64_t& size, xsys_mappedFile& file) noexcept
{
    for (;;) {
        const int32_t status = xsys_mappedFile_create(&file, path, XDIAG_RECORDER_PARTS_OFFSET + size);
        if (status >= 0 || status != XSYS_E_NOMEMORY || size / 2 < XDIAG_MIN_BUFFER_SIZE) {
            return status;
        }
        size /= 2;
    }
}

bool inside(const Recorder& recorder, const uint8_t* at) noexcept
{
    const uint8_t* begin = parts_of(recorder);
    return recorder.file.base != nullptr && at >= begin && at < begin + recorder.area;
}

} // namespace

bool recorder_open() noexcept { return g_recorder.file.base != nullptr; }

uint64_t* recorder_ends() noexcept
{
    return recorder_open() ? reinterpret_cast<uint64_t*>(header() + XDIAG_RECORDER_ENDS_OFFSET) : nullptr;
}

namespace {

// The recorder lock keeps the other threads away from the reserved ends, so the swap only has to stand against a
// signal handler's record on this thread, which cannot split one instruction: it needs no lock prefix, which would
// make it a third locked instruction beside the lock's and the reservation's. The thread sanitizer cannot see that
// order, so its builds lock.
bool replace_end(uint64_t* end, uint64_t& expected, uint64_t wanted) noexcept
{
#ifdef XDIAG_THREAD_SANITIZER
    return __atomic_compare_exchange_n(end, &expected, wanted, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
#else
    bool replaced;
    __asm__ __volatile__("cmpxchgq %3, %1" : "=@ccz"(replaced), "+m"(*end), "+a"(expected) : "r"(wanted) : "memory");
    return replaced;
#endif
}

} // namespace

void mark_recorder_room(uint64_t* end, uint8_t* first, bool sync, uint32_t sequence, uint64_t offset,
                        uint32_t total) noexcept
{
    // The caller stored the room's pending word already: until then the room holds whatever an earlier lap left.
    if (sync) {
        // The time-sync record is published before the record behind it, which stays pending until it is whole.
        __atomic_store_n(reinterpret_cast<uint32_t*>(first + XDIAG_RECORD_HEADER_SIZE),
                         XDIAG_RECORDER_PENDING | ((total - XDIAG_RECORD_HEADER_SIZE) / 4), __ATOMIC_RELAXED);
    }
    const uint64_t mine = uint64_t(sequence) << 32 | (offset + total);
    uint64_t shown = __atomic_load_n(end, __ATOMIC_RELAXED);
    // Keeps I9: a later record (a higher number) is never replaced by an earlier one's end.
    while (shown == 0 || int32_t(sequence - uint32_t(shown >> 32)) > 0) {
        if (replace_end(end, shown, mine)) {
            break;
        }
    }
    // The record's plain stores that follow stay behind these in the program's order.
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

bool recorder_holds(const uint8_t* part) noexcept
{
    return part != nullptr && part >= load_relaxed(g_areaBegin) && part < load_relaxed(g_areaEnd);
}

bool recorder_owns(const void* memory) noexcept
{
    return recorder_open() && memory == parts_of(g_recorder);
}

uint8_t* recorder_memory(uint64_t& size) noexcept
{
    const uint64_t area = g_recorder.area;
    while (size > area && size / 2 >= XDIAG_MIN_BUFFER_SIZE) {
        size /= 2;
    }
    if (size > area) {
        size = area;
    }
    return parts_of(g_recorder);
}

void recorder_before_build(uint8_t* base, uint64_t partSize) noexcept
{
    if (!recorder_owns(base)) {
        return;
    }
    for (const xdiag_trace_buffer& part : trace_system().buffers) {
        if (inside(g_recorder, part.begin)) {
            zero_word(part.begin);
        }
    }
    for (int32_t i = 0; i < XDIAG_BUFFER_PARTS; ++i) {
        zero_word(base + i * partSize);
        put64(XDIAG_RECORDER_ENDS_OFFSET + 8 * i, 0);
    }
    __atomic_thread_fence(__ATOMIC_RELEASE);
    put64(XDIAG_RECORDER_PART_SIZE_OFFSET, partSize);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

void recorder_close() noexcept
{
    if (!recorder_open()) {
        return;
    }
    ConfigGuard guard;
    (void)xsys_mappedFile_close(&g_recorder.file);
    g_recorder = Recorder{};
    publish_area(g_recorder);
}

bool recorder_keep_private_in_child() noexcept
{
    return !recorder_open() || xhost_mappedFile_keepPrivate(&g_recorder.file) >= 0;
}

int32_t recorder_store_document(const uint8_t* block, size_t size) noexcept
{
    if (!recorder_open() || block == nullptr) {
        return 0;
    }
    Recorder& recorder = g_recorder;
    if (size > recorder.slotCapacity) {
        recorder.slotBase += 2 * recorder.slotCapacity;
        recorder.slotCapacity = round_to_page(2 * uint64_t(size));
    }
    const uint32_t next = recorder.slotInUse == 1 ? 2 : 1;
    const uint64_t offset = recorder.slotBase + (next - 1) * recorder.slotCapacity;
    const int32_t status = xsys_mappedFile_write(&recorder.file, offset, block, size);
    if (status < 0) {
        return status;
    }
    const size_t slot = XDIAG_RECORDER_SLOTS_OFFSET + (next - 1) * XDIAG_RECORDER_SLOT_SIZE;
    put64(slot, offset);
    put64(slot + 8, size);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    put32(XDIAG_RECORDER_SLOT_IN_USE_OFFSET, next);
    recorder.slotInUse = next;
    return status;
}

} // namespace xdiag

extern "C" {

int32_t xdiag_trace_openRecorder(const char* path, uint32_t size) noexcept
{
    using namespace xdiag;
    // The file is created under the lock: it may be the one the buffer lives in now, and no record may meet it
    // while it is emptied. A log writer holding a part of the old buffer finishes its write first.
    RebuildGuard lock;
    if (lock.failed()) {
        return lock.status();
    }
    uint64_t total = size < XDIAG_MIN_BUFFER_SIZE ? XDIAG_MIN_BUFFER_SIZE : size;
    Recorder incoming;
    int32_t status = create_file(path, total, incoming.file);
    if (status < 0) {
        return status;
    }
    incoming.area = total;
    incoming.slotBase = round_to_page(XDIAG_RECORDER_PARTS_OFFSET + total);
    Recorder outgoing;
    {
        ConfigGuard guard;
        outgoing = g_recorder;
        g_recorder = incoming;
        publish_area(g_recorder);
        write_header(total);
    }
    status = initialise(total, parts_of(incoming));
    xdiag_trace_system& system = trace_system();
    const bool built = system.writeBuffer != nullptr && inside(incoming, system.writeBuffer->begin);
    if (status < 0) {
        // A failed first initialisation keeps no buffer here, so that no mapping outlives the call.
        if (built) {
            set_active(0);
            close_word();
            drop_buffer();
        }
        ConfigGuard guard;
        g_recorder = built ? Recorder{} : outgoing;
        publish_area(g_recorder);
        (void)xsys_mappedFile_close(&incoming.file);
        if (built) {
            (void)xsys_mappedFile_close(&outgoing.file);
        }
        return status;
    }
    ConfigGuard guard;
    (void)xsys_mappedFile_close(&outgoing.file);
    if (system.systemInfoValid != 0) {
        (void)recorder_store_document(system.systemInfoData, size_t(system.systemInfoSize));
    }
    return status;
}

} // extern "C"
