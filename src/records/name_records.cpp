// Name records go on channel id 0, which no registered channel has, through a descriptor of the library's own that
// is never registered and always on: they are written whatever the caller's switches, whenever the library is
// active, and an excluded thread's are written too, as a name belongs to the log rather than to the thread.
#include "records/name_records.h"

#include "xdiag.h"
#include "core/record_call.h"

namespace xdiag {
namespace {

xdiag_trace_channel name_channel = {1, 0, 0, 0, 0, "xdiag/names", "names given after the log's header"};

} // namespace

void emit_name_record(uint32_t kind, uint32_t id, const char* name, uint32_t limit) noexcept
{
    // The NUL is always stored: a longer name is cut one byte short of the limit.
    uint32_t text = 0;
    if (name != nullptr) {
        const uint32_t length = capped_text_length(name, limit);
        text = name[length - 1] == '\0' ? length - 1 : limit - 1;
    }
    emit_record(&name_channel, XDIAG_RECORD_NAME, 8 + text + 1, 0, [&](uint8_t* fixed, uint8_t*) noexcept {
        reservation_detail::store32(fixed, kind);
        reservation_detail::store32(fixed + 4, id);
        copy_bytes(fixed + 8, name, text);
        fixed[8 + text] = 0;
    });
}

} // namespace xdiag
