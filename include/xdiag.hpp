// xdiag.hpp - the C++ interface of the trace library, over the C interface of xdiag.h, which stays as it is.
//
// C++17 or later, with GCC or Clang; nothing beyond xdiag.h and the standard library. What it adds:
//  - XDIAG_MESSAGE(channel, "frame {} took {:.1f} ms", id, ms): a message with a {fmt}-style format string that
//    is checked against its arguments when the program is compiled, recorded as its call site and its arguments
//    in binary (a deferred message record, type 0xa3), and formatted by the reader (xdiag-dump), not by the
//    program. While the channel is off it costs one load and one branch, and the arguments are not evaluated.
//  - XDIAG_SPAN(channel, "acquire") and xdiag::Span: a span that opens where it stands and closes at the end of
//    the scope, also when an exception leaves it; readers show spans by their names.
//  - xdiag::variable(channel, "exposure", value): a variable record of an integer, floating or text value.
//  - xdiag::set_thread_name("camera"): the calling thread's task name.
//  - xdiag::Channel: a channel declared in C++, which registers itself on its first use.
// Everything here is noexcept, allocates nothing and, like the C interface, does nothing at load time.
//
// Format strings. Replacement fields are "{}" or "{N}" (not both in one string), each with an optional ":spec",
// spec = [[fill]align][sign][#][0][width][.precision][type], as {fmt} and std::format read them; "{{" and "}}"
// stand for braces. A string does not compile when it has more or fewer fields than arguments (with "{N}": an
// argument no field uses), or when a spec does not suit its argument:
//   integers    type b B c d o x X; sign (signed types only), #, 0; no precision
//   floating    type a A e E f F g G; sign, #, 0, precision
//   bool        type s, or b B d o x X with # and 0
//   char        type c, or b B d o x X with # and 0
//   text        type s; precision (the first characters)
//   pointer     type p
// Widths and precisions are literal numbers up to 9999. Dynamic widths ("{:{}}"), named fields, locale ('L') and
// the debug type '?' are refused. Arguments: integers of any width, bool, char, float, double (long double is
// recorded as double), enums (as their underlying integer), object and function pointers, nullptr, and texts
// (const char*, char arrays, std::string, std::string_view), each text stored up to its first 1024 bytes (a null
// const char* as an empty text). Up to 64 arguments.
//
// The record of a message (type 0xa3) holds its format and call site (file name and line; of a call that spans
// several lines GCC gives the first, Clang another) in its fixed part and one typed field per argument
// (docs/trc1-format.md), so each record reads alone: from a log whose earlier parts were lost, and from a
// recorder file after a crash.
#ifndef XDIAG_HPP
#define XDIAG_HPP

#if __cplusplus < 201703L
#  error "xdiag.hpp needs C++17 or later; xdiag.h serves older standards"
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "xdiag.h"

namespace xdiag {

// ---- Channels ----------------------------------------------------------------------------------------------- //

// A channel declared in C++, for example at namespace scope:
//     inline xdiag::Channel acquire{"camera/acquire", "Frame acquisition"};
// Its constructor is constexpr, so the object is initialised at compile time and nothing runs at load time. The
// first use after xdiag_trace_init (on(), or a message, span or variable on it) registers it with the registry;
// before that it is off and uses do nothing. A channel registers once per process: after xdiag_trace_shutdown and
// a new xdiag_trace_init, which rebuild the registry, it is not registered again. The object must not be const
// and must stay where it is while the library is in use, as every registered descriptor must.
class Channel {
public:
    constexpr Channel(const char* name, const char* description, uint8_t level = 3, uint8_t visibility = 2,
                      bool defaultOn = false) noexcept
        : descriptor_{kUnregistered, 0, level, visibility, uint8_t(defaultOn ? 1 : 0), name, description}
    {
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // True while the channel is on; registers it on its first call after initialisation (taking the configuration
    // lock then), from any thread. Off costs one load and one branch, as xdiag_traceIsOn does; the load acquires,
    // which costs nothing more on x86, so that a thread that finds the channel on also finds the id that its
    // registration gave it.
    bool on() noexcept
    {
        const int32_t enabled = __atomic_load_n(&descriptor_.enabled, __ATOMIC_ACQUIRE);
        if (enabled == 0) {
            return false;
        }
        return enabled != kUnregistered || register_now();
    }

    // The descriptor for the calls of xdiag.h; registers the channel first, as on() does.
    xdiag_trace_channel* descriptor() noexcept
    {
        (void)on();
        return &descriptor_;
    }

private:
    // The switch word until registration: non-zero, so that the off test sends the first use to register_now. No
    // switching call stores it, since only registered channels are switched.
    static constexpr int32_t kUnregistered = 0x5844'4751;

    __attribute__((noinline, cold)) bool register_now() noexcept
    {
        // Registration before the first initialisation would be lost with the registry that initialisation builds.
        if (__atomic_load_n(&__xdiag_trace_system.initialized, __ATOMIC_ACQUIRE) == 0) {
            return false;
        }
        int32_t expected = 0;
        if (__atomic_compare_exchange_n(&claimed_, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            xdiag_trace_channel* const descriptors[1] = {&descriptor_};
            (void)xdiag_trace_registerChannels(1, descriptors);
            // The default switch goes in only after the id, and only where registration left the word as it was
            // (a registry that switches every channel on has stored its own).
            int32_t unregistered = kUnregistered;
            (void)__atomic_compare_exchange_n(&descriptor_.enabled, &unregistered,
                                              int32_t(descriptor_.defaultOn != 0 ? 1 : 0), false, __ATOMIC_RELEASE,
                                              __ATOMIC_RELAXED);
        }
        // A thread that lost the claim sees the word still unregistered until the winner has stored it: off.
        const int32_t enabled = __atomic_load_n(&descriptor_.enabled, __ATOMIC_ACQUIRE);
        return enabled != 0 && enabled != kUnregistered;
    }

    xdiag_trace_channel descriptor_;
    int32_t claimed_ = 0;
};

namespace detail {

// The descriptor when the channel is on, else null: the one test in front of every record of this header.
inline const xdiag_trace_channel* if_on(const xdiag_trace_channel& channel) noexcept
{
    return xdiag_traceIsOn(&channel) ? &channel : nullptr;
}
// Not null, as for xdiag_traceIsOn.
inline const xdiag_trace_channel* if_on(const xdiag_trace_channel* channel) noexcept
{
    return xdiag_traceIsOn(channel) ? channel : nullptr;
}
inline const xdiag_trace_channel* if_on(Channel& channel) noexcept
{
    return channel.on() ? channel.descriptor() : nullptr;
}

// ---- Argument kinds ------------------------------------------------------------------------------------------ //

enum class Arg : unsigned char { Signed, Unsigned, Float, Bool, Char, Pointer, Text, Unsupported };

template <typename T, typename = void>
struct ArgKind {
    static constexpr Arg value = Arg::Unsupported;
};
template <typename T>
struct ArgKind<T, std::enable_if_t<std::is_integral<T>::value>> {
    static constexpr Arg value = std::is_same<T, bool>::value   ? Arg::Bool
                                 : std::is_same<T, char>::value ? Arg::Char
                                 : (std::is_same<T, wchar_t>::value || std::is_same<T, char16_t>::value ||
                                    std::is_same<T, char32_t>::value)
                                     ? Arg::Unsupported
                                 : std::is_signed<T>::value ? Arg::Signed
                                                            : Arg::Unsigned;
};
template <typename T>
struct ArgKind<T, std::enable_if_t<std::is_enum<T>::value>> : ArgKind<std::underlying_type_t<T>> {
};
template <typename T>
struct ArgKind<T, std::enable_if_t<std::is_floating_point<T>::value>> {
    static constexpr Arg value = Arg::Float;
};
template <typename T>
struct ArgKind<T, std::enable_if_t<std::is_pointer<T>::value>> {
    static constexpr Arg value =
        std::is_same<std::remove_cv_t<std::remove_pointer_t<T>>, char>::value ? Arg::Text : Arg::Pointer;
};
template <>
struct ArgKind<std::nullptr_t> {
    static constexpr Arg value = Arg::Pointer;
};
template <>
struct ArgKind<std::string> {
    static constexpr Arg value = Arg::Text;
};
template <>
struct ArgKind<std::string_view> {
    static constexpr Arg value = Arg::Text;
};

template <typename T>
constexpr Arg kind_of = ArgKind<std::remove_cv_t<std::decay_t<T>>>::value;

// ---- Format check -------------------------------------------------------------------------------------------- //
// Constexpr, so the header checks a literal format at compile time and the reader checks a recorded one with the
// same rules before it formats it.

enum class FormatError : unsigned char {
    None,
    Syntax,           // an unmatched brace or a spec that does not parse
    TooFewArguments,  // a field without an argument
    TooManyArguments, // an argument that no field uses
    MixedIndexing,    // "{}" and "{N}" in one string
    Unsupported,      // dynamic width or precision, a named field, 'L', '?'
    SpecNotForType,   // a spec the argument's kind cannot take
    TooWide,          // a width or precision above kMaxWidth
};

constexpr uint32_t kMaxWidth = 9999;
constexpr size_t kMaxArguments = 64;

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_align(char c) noexcept { return c == '<' || c == '>' || c == '^'; }
constexpr bool is_one_of(char c, const char* set) noexcept
{
    for (; *set != '\0'; ++set) {
        if (*set == c) {
            return true;
        }
    }
    return false;
}

struct Spec {
    bool sign = false;
    bool alternate = false;
    bool zero = false;
    bool precision = false;
    char type = '\0';
};

// Whether a parsed spec suits an argument of `kind`.
constexpr bool spec_fits(const Spec& spec, Arg kind) noexcept
{
    const bool plain = !spec.sign && !spec.alternate && !spec.zero && !spec.precision;
    const bool integerType = spec.type == '\0' || is_one_of(spec.type, "bBdoxX");
    switch (kind) {
    case Arg::Signed:
    case Arg::Unsigned:
        if (spec.type == 'c') {
            return plain;
        }
        return integerType && !spec.precision && !(spec.sign && kind == Arg::Unsigned);
    case Arg::Float:
        return spec.type == '\0' || is_one_of(spec.type, "aAeEfFgG");
    case Arg::Bool:
        return (spec.type == '\0' || spec.type == 's') ? plain
                                                       : integerType && !spec.sign && !spec.precision;
    case Arg::Char:
        return (spec.type == '\0' || spec.type == 'c') ? plain
                                                       : integerType && !spec.sign && !spec.precision;
    case Arg::Text:
        return (spec.type == '\0' || spec.type == 's') && !spec.sign && !spec.alternate && !spec.zero;
    case Arg::Pointer:
        return (spec.type == '\0' || spec.type == 'p') && plain;
    case Arg::Unsupported:
        break;
    }
    return false;
}

// Reads a number of up to kMaxWidth at `at`; false when it is larger.
constexpr bool read_number(const char* text, size_t size, size_t& at, uint32_t& value) noexcept
{
    value = 0;
    while (at < size && is_digit(text[at])) {
        value = value * 10 + uint32_t(text[at] - '0');
        if (value > kMaxWidth) {
            return false;
        }
        ++at;
    }
    return true;
}

// Parses a replacement field's options behind ':' (fill, alignment, width, precision, type) up to and including
// its '}'.
constexpr FormatError parse_spec(const char* text, size_t size, size_t& at, Spec& spec) noexcept
{
    if (at + 1 < size && is_align(text[at + 1]) && text[at] != '{' && text[at] != '}') {
        at += 2;
    } else if (at < size && is_align(text[at])) {
        ++at;
    }
    if (at < size && is_one_of(text[at], "+- ")) {
        spec.sign = true;
        ++at;
    }
    if (at < size && text[at] == '#') {
        spec.alternate = true;
        ++at;
    }
    if (at < size && text[at] == '0') {
        spec.zero = true;
        ++at;
    }
    uint32_t number = 0;
    if (!read_number(text, size, at, number)) {
        return FormatError::TooWide;
    }
    if (at < size && text[at] == '.') {
        ++at;
        if (at < size && text[at] == '{') {
            return FormatError::Unsupported;
        }
        if (at >= size || !is_digit(text[at])) {
            return FormatError::Syntax;
        }
        spec.precision = true;
        if (!read_number(text, size, at, number)) {
            return FormatError::TooWide;
        }
    }
    if (at < size && (text[at] == '{' || text[at] == 'L' || text[at] == '?')) {
        return FormatError::Unsupported;
    }
    if (at < size && text[at] != '}') {
        spec.type = text[at++];
    }
    if (at >= size || text[at] != '}') {
        return FormatError::Syntax;
    }
    ++at;
    return FormatError::None;
}

// Checks `size` bytes of a format against `count` argument kinds.
constexpr FormatError check_format(const char* text, size_t size, const Arg* kinds, size_t count) noexcept
{
    if (count > kMaxArguments) {
        return FormatError::TooManyArguments;
    }
    uint64_t used = 0;
    size_t next = 0;
    bool automatic = false;
    bool manual = false;
    size_t at = 0;
    while (at < size) {
        const char c = text[at++];
        if (c == '}') {
            if (at < size && text[at] == '}') {
                ++at;
                continue;
            }
            return FormatError::Syntax;
        }
        if (c != '{') {
            continue;
        }
        if (at < size && text[at] == '{') {
            ++at;
            continue;
        }
        size_t index = 0;
        if (at < size && is_digit(text[at])) {
            uint32_t number = 0;
            if (!read_number(text, size, at, number)) {
                return FormatError::TooFewArguments;
            }
            index = number;
            manual = true;
        } else if (at < size && (text[at] == ':' || text[at] == '}')) {
            index = next++;
            automatic = true;
        } else {
            return at < size ? FormatError::Unsupported : FormatError::Syntax;
        }
        if (automatic && manual) {
            return FormatError::MixedIndexing;
        }
        if (index >= count) {
            return FormatError::TooFewArguments;
        }
        used |= uint64_t(1) << index;
        Spec spec;
        if (at < size && text[at] == ':') {
            ++at;
            const FormatError error = parse_spec(text, size, at, spec);
            if (error != FormatError::None) {
                return error;
            }
        } else if (at < size && text[at] == '}') {
            ++at;
        } else {
            return FormatError::Syntax;
        }
        if (kinds[index] == Arg::Unsupported || !spec_fits(spec, kinds[index])) {
            return FormatError::SpecNotForType;
        }
    }
    const uint64_t all = count == 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1;
    return used == all ? FormatError::None : FormatError::TooManyArguments;
}

constexpr size_t text_length(const char* text) noexcept
{
    size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

template <typename Site, typename... Args>
struct CheckedFormat {
    static constexpr std::array<Arg, sizeof...(Args)> kinds{{kind_of<Args>...}};
    static constexpr FormatError error =
        check_format(Site::format(), text_length(Site::format()), kinds.data(), sizeof...(Args));
};

// ---- The call site: "format\0file:line\0", built at compile time ---------------------------------------------- //

constexpr const char* base_name(const char* path) noexcept
{
    const char* name = path;
    for (const char* at = path; *at != '\0'; ++at) {
        if (*at == '/' || *at == '\\') {
            name = at + 1;
        }
    }
    return name;
}

constexpr size_t decimal_digits(uint32_t value) noexcept
{
    size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

template <typename Site>
struct SiteText {
    static constexpr size_t formatLength = text_length(Site::format());
    static constexpr size_t fileLength = text_length(base_name(Site::file()));
    static constexpr size_t lineDigits = decimal_digits(Site::line());
    static constexpr size_t size = formatLength + 1 + fileLength + 1 + lineDigits + 1;

    static constexpr std::array<char, size> build() noexcept
    {
        std::array<char, size> text{};
        size_t at = 0;
        for (size_t i = 0; i < formatLength; ++i) {
            text[at++] = Site::format()[i];
        }
        text[at++] = '\0';
        const char* file = base_name(Site::file());
        for (size_t i = 0; i < fileLength; ++i) {
            text[at++] = file[i];
        }
        text[at++] = ':';
        uint32_t line = Site::line();
        for (size_t i = lineDigits; i > 0; --i) {
            text[at + i - 1] = char('0' + line % 10);
            line /= 10;
        }
        return text;
    }
    static constexpr std::array<char, size> text = build();
};

// ---- Packing the arguments into a field list on the stack ------------------------------------------------------ //

constexpr uint32_t kMaxTextArgument = 1024;

constexpr uint32_t padded(uint32_t length) noexcept { return (length + 3u) & ~3u; }

template <typename T>
constexpr uint32_t value_size() noexcept
{
    using Value = std::remove_cv_t<std::decay_t<T>>;
    return kind_of<T> == Arg::Text ? kMaxTextArgument
           : kind_of<T> == Arg::Pointer ? uint32_t(sizeof(void*))
           : kind_of<T> == Arg::Float ? (sizeof(Value) == 4 ? 4u : 8u)
                                      : uint32_t(sizeof(Value));
}

// The most a list of these arguments takes, with the terminator.
template <typename... Args>
constexpr uint32_t list_capacity() noexcept
{
    uint32_t size = 4;
    for (const uint32_t length : {0u, value_size<Args>()...}) {
        size += length == 0 ? 0 : 4 + padded(length);
    }
    return size;
}

inline uint8_t* put_word(uint8_t* at, uint32_t word) noexcept
{
    std::memcpy(at, &word, 4);
    return at + 4;
}

template <typename Value>
inline uint8_t* put_value(uint8_t* at, uint32_t type, const Value& value) noexcept
{
    constexpr uint32_t length = sizeof(Value);
    unsigned char cell[padded(length)] = {};
    std::memcpy(cell, &value, length);
    at = put_word(at, type << 16 | length);
    std::memcpy(at, cell, padded(length));
    return at + padded(length);
}

inline uint8_t* put_text(uint8_t* at, const char* text, size_t length) noexcept
{
    const uint32_t stored = length < kMaxTextArgument ? uint32_t(length) : kMaxTextArgument;
    at = put_word(at, XDIAG_FIELD_TEXT << 16 | stored);
    if (stored != 0) {
        std::memset(at + (stored & ~3u), 0, 4);
        std::memcpy(at, text, stored);
    }
    return at + padded(stored);
}

inline size_t bounded_length(const char* text, size_t bound) noexcept
{
    if (text == nullptr) {
        return 0;
    }
    const void* nul = std::memchr(text, '\0', bound);
    return nul != nullptr ? size_t(static_cast<const char*>(nul) - text) : bound;
}

template <size_t N>
inline uint8_t* put(uint8_t* at, const char (&text)[N]) noexcept
{
    return put_text(at, text, bounded_length(text, N < kMaxTextArgument ? N : kMaxTextArgument));
}
template <size_t N>
inline uint8_t* put(uint8_t* at, char (&text)[N]) noexcept
{
    return put_text(at, text, bounded_length(text, N < kMaxTextArgument ? N : kMaxTextArgument));
}
inline uint8_t* put(uint8_t* at, const std::string& text) noexcept { return put_text(at, text.data(), text.size()); }
inline uint8_t* put(uint8_t* at, std::string_view text) noexcept { return put_text(at, text.data(), text.size()); }

template <typename T>
inline uint8_t* put(uint8_t* at, const T& value) noexcept
{
    constexpr Arg kind = kind_of<T>;
    if constexpr (kind == Arg::Text) {
        return put_text(at, value, bounded_length(value, kMaxTextArgument));
    } else if constexpr (kind == Arg::Pointer) {
        return put_value(at, XDIAG_FIELD_POINTER, reinterpret_cast<uintptr_t>(value));
    } else if constexpr (kind == Arg::Float) {
        if constexpr (sizeof(T) == 4) {
            return put_value(at, XDIAG_FIELD_FLOAT, value);
        } else {
            return put_value(at, XDIAG_FIELD_FLOAT, double(value));
        }
    } else if constexpr (std::is_enum<T>::value) {
        return put(at, static_cast<std::underlying_type_t<T>>(value));
    } else {
        constexpr uint32_t type = kind == Arg::Bool   ? XDIAG_FIELD_BOOL
                                  : kind == Arg::Char ? XDIAG_FIELD_CHAR
                                  : kind == Arg::Signed ? XDIAG_FIELD_SIGNED
                                                        : XDIAG_FIELD_UNSIGNED;
        return put_value(at, type, value);
    }
}
inline uint8_t* put(uint8_t* at, std::nullptr_t) noexcept { return put_value(at, XDIAG_FIELD_POINTER, uintptr_t(0)); }

template <typename Site, size_t N, typename... Args>
inline void deferred(const xdiag_trace_channel* channel, const char (&)[N], const Args&... args) noexcept
{
    using Check = CheckedFormat<Site, Args...>;
    static_assert(((kind_of<Args> != Arg::Unsupported) && ...), "XDIAG_MESSAGE: an argument of a type that cannot be recorded");
    static_assert(Check::error != FormatError::Syntax, "XDIAG_MESSAGE: the format string does not parse (an unmatched brace or a malformed spec)");
    static_assert(Check::error != FormatError::TooFewArguments, "XDIAG_MESSAGE: the format string has more replacement fields than arguments");
    static_assert(Check::error != FormatError::TooManyArguments, "XDIAG_MESSAGE: an argument that no replacement field uses");
    static_assert(Check::error != FormatError::MixedIndexing, "XDIAG_MESSAGE: the format string mixes {} and {N}");
    static_assert(Check::error != FormatError::Unsupported, "XDIAG_MESSAGE: dynamic widths, named fields, 'L' and '?' are not supported");
    static_assert(Check::error != FormatError::SpecNotForType, "XDIAG_MESSAGE: a format spec that its argument's type cannot take");
    static_assert(Check::error != FormatError::TooWide, "XDIAG_MESSAGE: a width or precision above 9999");
    constexpr uint32_t capacity = list_capacity<Args...>();
    static_assert(capacity <= 0xffffu, "XDIAG_MESSAGE: too many text arguments for one record");
    static_assert(SiteText<Site>::size <= XDIAG_MAX_FIXED_LENGTH, "XDIAG_MESSAGE: the format string is too long");
    alignas(8) uint8_t list[capacity];
    uint8_t* at = list;
    ((at = put(at, args)), ...);
    at = put_word(at, XDIAG_FIELD_TERMINATOR);
    xdiag_traceDeferred(channel, SiteText<Site>::text.data(), uint16_t(SiteText<Site>::size), list,
                        uint16_t(at - list));
}

} // namespace detail

#define XDIAG_FIRST_(first, ...) first
#define XDIAG_CONCAT2_(a, b) a##b
#define XDIAG_CONCAT_(a, b) XDIAG_CONCAT2_(a, b)

// ---- Messages ----------------------------------------------------------------------------------------------- //

// XDIAG_MESSAGE(channel, format, arguments...): records a deferred message when the channel is on. channel is an
// xdiag::Channel, an xdiag_trace_channel (a built-in such as xdiag_trAcqCycle) or a pointer to one (not null, as
// xdiag_traceIsOn takes it); format is a
// string literal checked against the arguments as described above. The arguments are evaluated only while the
// channel is on. Any thread may call; the record call is the library's (xdiag_traceDeferred).
#define XDIAG_MESSAGE(channel, ...)                                                                                  \
    do {                                                                                                             \
        const xdiag_trace_channel* const xdiag_channel_ = ::xdiag::detail::if_on(channel);                          \
        if (xdiag_channel_ != nullptr) {                                                                             \
            struct xdiag_site_ {                                                                                     \
                static constexpr const char* format() { return XDIAG_FIRST_(__VA_ARGS__, 0); }                      \
                static constexpr const char* file() { return __FILE__; }                                             \
                static constexpr uint32_t line() { return __LINE__; }                                                \
            };                                                                                                       \
            ::xdiag::detail::deferred<xdiag_site_>(xdiag_channel_, __VA_ARGS__);                                     \
        }                                                                                                            \
    } while (0)

// ---- Spans -------------------------------------------------------------------------------------------------- //

// A span that opens when it is constructed (when its channel is on) and closes when it is destroyed, closed or
// moved from into another span that is then destroyed; the close is written even if the channel was switched off
// meanwhile, so opens and closes stay paired. `name` must outlive the span (a string literal does). The identity
// tells apart spans of one name that are open at once on one thread: a span opened again under the same name and
// identity ends the earlier one for the reader, unclosed. Open and close it on the same thread.
class Span {
public:
    // A span that is not open, to move one into later.
    Span() noexcept : channel_(nullptr), name_(nullptr), identity_(0) {}
    template <typename ChannelRef>
    Span(ChannelRef&& channel, const char* name, uint64_t identity = 0) noexcept
        : channel_(detail::if_on(channel)), name_(name), identity_(identity)
    {
        if (channel_ != nullptr) {
            xdiag_traceSpanOpen(channel_, name_, identity_);
        }
    }
    Span(Span&& other) noexcept
        : channel_(std::exchange(other.channel_, nullptr)), name_(other.name_), identity_(other.identity_)
    {
    }
    Span& operator=(Span&& other) noexcept
    {
        if (this != &other) {
            close();
            channel_ = std::exchange(other.channel_, nullptr);
            name_ = other.name_;
            identity_ = other.identity_;
        }
        return *this;
    }
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
    ~Span() { close(); }

    // Writes the close now; later calls and the destructor do nothing.
    void close() noexcept
    {
        if (channel_ != nullptr) {
            xdiag_traceSpanClose(channel_, name_, identity_);
            channel_ = nullptr;
        }
    }
    // Whether the open was written and the close is still to come.
    bool open() const noexcept { return channel_ != nullptr; }

private:
    const xdiag_trace_channel* channel_;
    const char* name_;
    uint64_t identity_;
};

// A span over the rest of the enclosing scope.
#define XDIAG_SPAN(channel, name) const ::xdiag::Span XDIAG_CONCAT_(xdiag_span_, __LINE__)((channel), (name))

// ---- Variables and thread names ------------------------------------------------------------------------------ //

// A variable record (type 0xb3) of `name` and `value` when the channel is on: integers, bool, char, enums, float
// and double as the typed fields of deferred messages (XDIAG_FIELD_SIGNED ... XDIAG_FIELD_FLOAT), texts as a
// text field (0x61) with its NUL, cut at 32752 bytes as xdiag_traceVariableString8 cuts it (a null const char*:
// an empty field). A std::string_view of 256 bytes or more, and a char array without NUL, are stored as their
// bytes without NUL.
template <typename ChannelRef, typename T>
inline void variable(ChannelRef&& channel, const char* name, const T& value) noexcept
{
    const xdiag_trace_channel* const on = detail::if_on(channel);
    if (on == nullptr) {
        return;
    }
    constexpr detail::Arg kind = detail::kind_of<T>;
    static_assert(kind != detail::Arg::Unsupported && kind != detail::Arg::Pointer,
                  "xdiag::variable takes integers, bool, char, enums, floating point and texts");
    if constexpr (kind == detail::Arg::Text) {
        if constexpr (std::is_array<T>::value) {
            const size_t length = detail::bounded_length(value, sizeof(T));
            if (length < sizeof(T)) {
                xdiag_traceVariableString8(on, name, value);
            } else {
                xdiag_traceVariable(on, name, XDIAG_FIELD_TEXT, uint32_t(length), value);
            }
        } else if constexpr (std::is_pointer<T>::value) {
            xdiag_traceVariableString8(on, name, value);
        } else if constexpr (std::is_same<T, std::string>::value) {
            xdiag_traceVariableString8(on, name, value.c_str());
        } else {
            // A view has no NUL of its own: a short one is given one, a long one is stored as its bytes.
            char copy[256];
            if (value.size() < sizeof copy) {
                std::memcpy(copy, value.data(), value.size());
                copy[value.size()] = '\0';
                xdiag_traceVariableString8(on, name, copy);
            } else {
                const size_t length = value.size() < XDIAG_MAX_TEXT_LENGTH ? value.size() : XDIAG_MAX_TEXT_LENGTH;
                xdiag_traceVariable(on, name, XDIAG_FIELD_TEXT, uint32_t(length), value.data());
            }
        }
    } else {
        alignas(8) uint8_t field[16];
        detail::put(field, value);
        uint32_t word = 0;
        std::memcpy(&word, field, 4);
        xdiag_traceVariable(on, name, uint16_t(word >> 16), word & 0xffffu, field + 4);
    }
}

// Names the calling thread in the task table (cut at 31 characters); the status of xdiag_traceSetTaskName.
inline int32_t set_thread_name(const char* name) noexcept { return xdiag_traceSetTaskName(0, name); }

} // namespace xdiag

#endif // XDIAG_HPP
