// The procedure every record call follows. Most records are placed without the lock (lockfree_reservation.h);
// the rest take the buffer lock, write only while active, reserve the room, fill it, count the record and
// publish it. Each call only works out its fixed length and field-area size and fills its parts, so no record
// path of its own can drift from the rules. A call that finds the lock held queues its record for the holder,
// which writes it through the same procedure (write_record): with place_without_lock, the only places where a
// record's bytes are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/locks.h"
#include "core/lockfree_reservation.h"
#include "core/reservation.h"

namespace xdiag {

// Everything the lock holder needs to write a waiting thread's record, kept in that thread's slot of the lock. A
// short record is filled by the waiting thread into the request itself, so the holder copies a few bytes it
// fetches together with the request; a longer one is filled by the holder through the fill, which, with what it
// refers to, lives on the waiting thread's stack until the holder has served the request.
struct RecordRequest {
    static constexpr uint32_t kStagedBytes = 160;

    const xdiag_trace_channel* channel;
    uint16_t type;
    uint16_t fixedLength;
    uint16_t fieldSize;
    uint16_t stagedSize; // bytes of the fixed part with its zero fill and the field list in `staged`; 0: none
    uint32_t thread;
    union {
        alignas(8) uint8_t staged[kStagedBytes];
        struct {
            void (*fill)(void* context, uint8_t* fixed, uint8_t* fields) noexcept;
            void* context;
        } call;
    };
};
static_assert(sizeof(RecordRequest) <= xhost::kSlotPayload, "a request fits its slot");

// Writes a queued request's record; the serve function of every record request.
void serve_record(xhost::CombiningSlot* slot) noexcept;

// The caller holds the buffer lock (or there is none yet). Writes one record and the time-sync record in front of
// it, if one is due, so that a reader of buffer memory finds either all of it or the zero word where it begins:
// the reservation stores the zero word behind the record first and everything but the first header word; the fill
// follows, and the first header word is stored last.
template <typename Fill>
inline void write_record(const xdiag_trace_channel* channel, uint32_t type, uint32_t fixedLength, uint32_t fieldSize,
                         uint32_t thread, Fill& fill) noexcept
{
    xdiag_trace_system& system = trace_system();
    // A record that found its part full moves the writers on without stopping them, and goes on with them.
    if (load_relaxed(open_part.open) != 0 && !reservation_detail::excluded(thread, type) &&
        make_room_beside_writers(reservation_detail::room_needed(fixedLength, fieldSize)) &&
        place_without_lock(channel, type, fixedLength, fieldSize, thread, fill)) {
        return;
    }
    shut_for_record();
    if (system.active == 0) {
        return;
    }
    const RecordRoom room = reserve(channel, type, fixedLength, fieldSize, thread);
    if (room.fixed == nullptr) {
        return;
    }
    fill(room.fixed, room.fields);
    ++system.recordCount;
    publish(room);
}

// fill(uint8_t* fixed, uint8_t* fields) writes exactly fixedLength bytes at fixed and fieldSize bytes at fields.
// A record without a channel, of the time-sync type, or whose fixed part or field list cannot be described by the
// header, is refused before anything else. A call that interrupted a buffer-lock section of its own thread (a signal
// handler's) is dropped and counted: waiting would wait for itself, and writing would tear the interrupted record.
template <typename Fill>
inline void emit_record(const xdiag_trace_channel* channel, uint32_t type, uint32_t fixedLength, uint32_t fieldSize,
                        Fill&& fill) noexcept
{
    // The time-sync type is the reservation's own: readers take any record of that type for a time-sync record.
    if (channel == nullptr || type == XDIAG_RECORD_TIMESYNC || fixedLength > XDIAG_MAX_FIXED_LENGTH ||
        fieldSize > 0xffffu) {
        return;
    }
    const uint32_t thread = xhost::current_thread_id();
    const BufferSection section;
    if (__builtin_expect(section.nested(), 0)) {
        count_nested_drop();
        return;
    }
    if (!buffer_lock_exists()) {
        write_record(channel, type, fixedLength, fieldSize, thread, fill);
        return;
    }
    if (__builtin_expect(place_without_lock(channel, type, fixedLength, fieldSize, thread, fill), 1)) {
        return;
    }
    if (__builtin_expect(!xhost::combining_try_take(&buffer_lock), 0)) {
        xhost::CombiningSlot* slot = xhost_combining_slot(&buffer_lock);
        if (slot == nullptr) {
            if (xhost_combining_hold(&buffer_lock) < 0) {
                return;
            }
        } else {
            RecordRequest* request = new (slot->payload) RecordRequest;
            slot->serve = serve_record;
            request->channel = channel;
            request->type = uint16_t(type);
            request->fixedLength = uint16_t(fixedLength);
            request->fieldSize = uint16_t(fieldSize);
            request->thread = thread;
            const uint32_t paddedLength = (fixedLength + 3u) & ~3u;
            const uint32_t staged = paddedLength + fieldSize;
            request->stagedSize = uint16_t(staged <= RecordRequest::kStagedBytes ? staged : 0);
            if (request->stagedSize != 0) {
                reservation_detail::store32(request->staged + (fixedLength & ~3u), 0);
                fill(request->staged, request->staged + paddedLength);
            } else {
                using FillType = typename std::remove_reference<Fill>::type;
                request->call.fill = [](void* context, uint8_t* fixed, uint8_t* fields) noexcept {
                    (*static_cast<FillType*>(context))(fixed, fields);
                };
                request->call.context = const_cast<void*>(static_cast<const void*>(&fill));
            }
            (void)xhost_combining_submit(&buffer_lock, slot);
            return;
        }
    }
    write_record(channel, type, fixedLength, fieldSize, thread, fill);
    open_after_record();
    xhost::combining_release(&buffer_lock);
}

// Copies `size` bytes; short copies, the common case of names and short texts, are done inline with two
// overlapping fixed-size moves that stay within [0, size) instead of a call into the C library.
inline void copy_bytes(uint8_t* to, const void* from, uint32_t size) noexcept
{
    const auto* source = static_cast<const uint8_t*>(from);
    if (size >= 16 && size <= 32) {
        std::memcpy(to, source, 16);
        std::memcpy(to + size - 16, source + size - 16, 16);
    } else if (size >= 8 && size < 16) {
        std::memcpy(to, source, 8);
        std::memcpy(to + size - 8, source + size - 8, 8);
    } else if (size >= 4 && size < 8) {
        std::memcpy(to, source, 4);
        std::memcpy(to + size - 4, source + size - 4, 4);
    } else if (size != 0) {
        // Null sources come with size 0, and memcpy must not be handed one even then.
        std::memcpy(to, source, size);
    }
}

// Length of a text with its NUL, capped at `limit` (then the text is cut and carries no NUL); 0 for null.
inline uint32_t capped_text_length(const char* text, uint32_t limit) noexcept
{
    if (text == nullptr) {
        return 0;
    }
    // memchr stops at the first match, so it never reads past the NUL, and it scans a word or a vector at a time.
    const void* nul = std::memchr(text, '\0', limit);
    return nul != nullptr ? uint32_t(static_cast<const char*>(nul) - text) + 1 : limit;
}

} // namespace xdiag
