// Name records. The name must end with its NUL inside the fixed part; a record on the library's channel 0 that
// breaks the layout is reported and changes no name, so a damaged record can never rename a thread with bytes of
// another record, and a caller's record of the type on its own channel is the caller's.
#include "late_names.h"

#include <cstring>

#include "xdiag.h"

namespace xdiag_reader {

namespace {

uint32_t wordAt(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::optional<LateName> nameLayout(const RecordFrame& frame, const uint8_t* fixed, size_t length)
{
    if (frame.type != XDIAG_RECORD_NAME || frame.flagged || frame.channel != 0 || length < 9) {
        return std::nullopt;
    }
    const void* nul = std::memchr(fixed + 8, 0, length - 8);
    if (nul == nullptr) {
        return std::nullopt;
    }
    LateName name;
    name.kind = wordAt(fixed);
    name.id = wordAt(fixed + 4);
    name.name.assign(reinterpret_cast<const char*>(fixed + 8), static_cast<const char*>(nul));
    const bool known = name.kind == XDIAG_NAME_TASK_SET || name.kind == XDIAG_NAME_CHANNEL ||
                       (name.kind == XDIAG_NAME_TASK_CLEARED && name.name.empty());
    return known ? std::optional<LateName>(name) : std::nullopt;
}

} // namespace

bool isLibraryName(const RecordView& view)
{
    return nameLayout(view, view.fixed, view.fixedLength).has_value();
}

std::optional<LateName> lateNameIn(const RecordFrame& frame, const uint8_t* fixed, size_t length)
{
    return frame.libraryRecord ? nameLayout(frame, fixed, length) : std::nullopt;
}

std::optional<std::string> noteLateName(const RecordView& view, Log& log)
{
    if (view.type != XDIAG_RECORD_NAME || view.channel != 0) {
        return std::nullopt;
    }
    const std::optional<LateName> name = lateNameIn(view, view.fixed, view.fixedLength);
    if (!name) {
        return "name record (type 0x00a2) of " + std::to_string(view.fixedLength) +
               " bytes does not hold a known kind, an id and a name with its NUL; it names nothing";
    }
    switch (name->kind) {
    case XDIAG_NAME_TASK_SET:
        log.info.taskNames[name->id] = name->name;
        log.lateThreadNames.push_back(name->name);
        break;
    case XDIAG_NAME_TASK_CLEARED:
        log.info.taskNames.erase(name->id);
        break;
    default:
        log.info.channelNames[name->id] = name->name;
        log.lateChannelNames.push_back(name->name);
        break;
    }
    ++log.namesChanged;
    return std::nullopt;
}

} // namespace xdiag_reader
