// Network-data records (type 0xb8 or 0xb9): the full length, at most 32752 captured bytes as one field (as text
// with a NUL added for type 0x61), and a pair field holding the two values second first.
#include <cstring>

#include "xdiag.h"
#include "core/record_call.h"
#include "records/field_list.h"

extern "C" {

void xdiag_traceIpData(const xdiag_trace_channel* channel, uint32_t first, uint32_t second, int32_t flag,
                       uint16_t dataType, uint64_t totalLength, uint64_t capturedLength, const void* data) noexcept
{
    using namespace xdiag;
    uint64_t stored = totalLength < capturedLength ? totalLength : capturedLength;
    if (stored > XDIAG_MAX_TEXT_LENGTH) {
        stored = XDIAG_MAX_TEXT_LENGTH;
    }
    const uint32_t copied = uint32_t(stored);
    const uint32_t dataLength = dataType == XDIAG_FIELD_TEXT ? copied + 1 : copied;
    const uint32_t total = totalLength < 0xffffffffu ? uint32_t(totalLength) : 0xffffffffu;
    const uint32_t pair[2] = {second, first};
    FieldListSize listSize;
    listSize.add(dataLength, dataType);
    listSize.add(sizeof pair);
    const uint32_t type = flag != 0 ? XDIAG_RECORD_IPDATA_FLAGGED : XDIAG_RECORD_IPDATA;
    emit_record(channel, type, sizeof total, listSize.bytes(), [&](uint8_t* fixed, uint8_t* list) {
        std::memcpy(fixed, &total, sizeof total);
        FieldWriter writer(list);
        writer.add(dataType, dataLength, data, copied);
        writer.add(XDIAG_FIELD_PAIR, sizeof pair, pair);
        writer.end();
    });
}

} // extern "C"
