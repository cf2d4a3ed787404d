/* xdiag.h - the diagnostics trace library: channels, binary trace records in a four-part rotating buffer, task
 * names, a JSON self-description and TRC1 log files.
 *
 * Usable from C (C99 or later) and C++. Every exported name begins with xdiag_ or __xdiag_. Nothing happens at load
 * time: the library opens no file, starts no thread and prints nothing; all work happens inside these calls, on the
 * calling thread.
 *
 * Conventions used throughout:
 *  - Status: operations return int32_t; negative is failure, zero or positive is success. Test only the sign. A
 *    negative status of a host service (xsys.h, xstd.h) is handed on unchanged; the library's own are XDIAG_E_*.
 *  - Record calls (xdiag_trace<Kind>) return nothing: a record that cannot be placed is dropped, and
 *    __xdiag_trace_system.recordCount counts only records written. They do not test the channel's switch word
 *    (xdiag_traceVPrintf_impl and xdiag_tracePrintf excepted): test it first with xdiag_traceIsOn.
 *  - Counts that describe an array are passed by address: capacity on entry, entries filled on return.
 *  - Locks: the buffer lock (drain, lifecycle, log calls through the drain) exists from xdiag_trace_ready to
 *    shutdown; the configuration lock (channels, tasks, host identity, signals, subsystems, the cached document)
 *    exists while the library is initialised; the log-part lock (log calls, xdiag_trace_init) exists with the
 *    buffer lock. Log-part lock before buffer lock before configuration lock, never the other way round.
 *  - Record calls take no lock and never wait for one another: one compare-and-swap reserves a record's room, time
 *    and sequence number, and a record that finds its part full moves the writers on itself. They wait only for a
 *    lifecycle call under way (init, shutdown, openRecorder), and in a recorder file they are placed one at a
 *    time. The rules, and when the fields of __xdiag_trace_system that follow the buffer are exact
 *    (recordCount, lastTimeHigh, writeIndex, readIndex, the cursors: after every drain, log and lifecycle call
 *    made while no record call runs, and after the records of a thread recording alone from its third record in
 *    a row on, or from its first after about a millisecond without one; while several threads record they may
 *    trail), are in docs/concurrency.md.
 *  - A record call made at any point of a thread's exit (from a thread_local or a thread-specific key's
 *    destructor, after the library's own) is placed whole like any other: the record path keeps no per-thread
 *    state beyond initial-exec thread-local words (a copy of the reservation word, two bits about the thread's
 *    last record, the number of its commit slot), and gives nothing back when the thread ends.
 *  - Texts are 8-bit, zero-terminated. Stored texts are cut at fixed widths, never refused (signals excepted).
 */
#ifndef XDIAG_H
#define XDIAG_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "xstd.h"
#include "xsys.h"

/* ---- Version ------------------------------------------------------------------------------------------------- *
 * Within one major version the exported names, the layout of every struct below, the record formats and the TRC1
 * log format only grow compatibly; a change that breaks any of them raises the major version (and the soname). */
#define XDIAG_VERSION_MAJOR 1
#define XDIAG_VERSION_MINOR 0
#define XDIAG_VERSION_PATCH 0
#define XDIAG_VERSION_NUMBER (XDIAG_VERSION_MAJOR * 10000 + XDIAG_VERSION_MINOR * 100 + XDIAG_VERSION_PATCH)

#if defined(_WIN32)
#  if defined(XDIAG_BUILD)
#    define XDIAG_API __declspec(dllexport)
#  else
#    define XDIAG_API __declspec(dllimport)
#  endif
#else
#  define XDIAG_API __attribute__((visibility("default")))
#endif

#if defined(__GNUC__) || defined(__clang__)
#  define XDIAG_PRINTF_LIKE(format_index, first_argument) __attribute__((format(printf, format_index, first_argument)))
#else
#  define XDIAG_PRINTF_LIKE(format_index, first_argument)
#endif

/* No exception crosses the interface: C++ callers see every function as noexcept. */
#if defined(__cplusplus)
#  define XDIAG_NOEXCEPT noexcept
#else
#  define XDIAG_NOEXCEPT
#endif

#if defined(__cplusplus)
#  define XDIAG_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#  define XDIAG_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes -------------------------------------------------------------------------------------------- */
#define XDIAG_OK                  ((int32_t)0)
#define XDIAG_E_NOT_INITIALIZED   ((int32_t)0x80000000) /* library not initialised, or subsystem table full */
#define XDIAG_E_SIGNALS_TOO_LONG  ((int32_t)0x80000002) /* signals text of 256 characters or more */

/* ---- Record format ------------------------------------------------------------------------------------------- *
 * A buffer part is a sequence of records on 4-byte boundaries, little-endian:
 *   word 0  type << 16 | XDIAG_FIELD_FLAG when a field list follows | size (fixed length + 12, 15 bits)
 *   word 1  lower 32 bits of the counter       word 2  thread id       word 3  channel id
 *   fixed part (size - 12 bytes), zero fill to 4, then the field list when flagged.
 * A field is a word (type << 16 | length), the data, zero fill to 4; the list ends with XDIAG_FIELD_TERMINATOR.
 * A time-sync record (16 bytes: 0x00a0000c, lower, upper counter half, sequence number of the next record)
 * precedes every record whose upper counter half differs from the previous one, and opens every part. */
#define XDIAG_RECORD_HEADER_SIZE   16u
#define XDIAG_FIELD_FLAG           0x8000u
#define XDIAG_RECORD_SIZE_MASK     0x7fffu
#define XDIAG_MAX_FIXED_LENGTH     32755u  /* largest fixed part: its size word stays below 0x8000 */
#define XDIAG_MAX_TEXT_LENGTH      32752u  /* message texts, text values, network data bytes */
#define XDIAG_MAX_NAME_LENGTH      255u    /* names in records (operation names, variable names) */
#define XDIAG_TIMESYNC_WORD        0x00a0000cu

#define XDIAG_RECORD_TIMESYNC      0xa0u /* written by the library before records, see above */
/* The time of day, written by the library behind the time-sync record that opens every part, and behind any other
 * when the real-time clock was set: 32 in the header's size, channel id 0, a fixed part of the full 64-bit counter
 * reading (the time-sync record's time), the real-time clock then, signed 64-bit nanoseconds since 1970-01-01 UTC,
 * and the 32-bit id of the writing process. Readers take a record of this type for an anchor only there. */
#define XDIAG_RECORD_TIME_ANCHOR   0xa1u
#define XDIAG_RECORD_DEFERRED      0xa3u /* a message whose text the reader formats (xdiag.hpp) */
#define XDIAG_RECORD_EXEMPT        0xa4u /* placed even when an excluded thread emits it */
#define XDIAG_RECORD_SPAN_OPEN     0xa5u /* a named span begins on the emitting thread */
#define XDIAG_RECORD_SPAN_CLOSE    0xa6u /* and ends */
#define XDIAG_RECORD_OPERATION     0xacu
#define XDIAG_RECORD_MESSAGE       0xb0u
#define XDIAG_RECORD_VARIABLE      0xb3u
#define XDIAG_RECORD_IPDATA_FLAGGED 0xb8u /* network data, caller's flag non-zero */
#define XDIAG_RECORD_IPDATA        0xb9u  /* network data, caller's flag zero */
#define XDIAG_RECORD_TIMELINE      0xbbu

/* A name given after the log's header: word 0 the kind, word 1 the thread or channel id, then the name with its
 * NUL (task names up to 31 characters, channel names cut at XDIAG_MAX_NAME_LENGTH). Channel id 0 in the header;
 * written whatever the channel switches, and by excluded threads too. */
#define XDIAG_RECORD_NAME          0xa2u
#define XDIAG_NAME_TASK_SET        1u
#define XDIAG_NAME_TASK_CLEARED    2u /* no name follows but the NUL */
#define XDIAG_NAME_CHANNEL         3u

#define XDIAG_FIELD_TEXT           0x61u /* text; its length counts the NUL when the text carries one */
/* Typed values: the arguments of deferred messages, and the values of variables from xdiag.hpp. */
#define XDIAG_FIELD_SIGNED         0x01u /* two's complement integer of 1, 2, 4 or 8 bytes */
#define XDIAG_FIELD_UNSIGNED       0x02u /* unsigned integer of 1, 2, 4 or 8 bytes */
#define XDIAG_FIELD_FLOAT          0x03u /* IEEE 754 binary32 (4 bytes) or binary64 (8 bytes) */
#define XDIAG_FIELD_BOOL           0x04u /* one byte, 0 or 1 */
#define XDIAG_FIELD_CHAR           0x05u /* one 8-bit character */
#define XDIAG_FIELD_POINTER        0x06u /* an address of 4 or 8 bytes */
#define XDIAG_FIELD_ID             0x08u /* one 32-bit value */
#define XDIAG_FIELD_PAIR           0x51u /* two 32-bit values */
#define XDIAG_FIELD_END            0xf0u
#define XDIAG_FIELD_TERMINATOR     0x00f00000u

/* ---- Capacities ---------------------------------------------------------------------------------------------- */
#define XDIAG_MAX_CHANNELS         400
#define XDIAG_BUILTIN_CHANNEL_COUNT 101
#define XDIAG_MAX_TASKS            100
#define XDIAG_MAX_SUBSYSTEMS       3
#define XDIAG_BUFFER_PARTS         4
#define XDIAG_MIN_BUFFER_SIZE      1024u
#define XDIAG_TASK_NAME_SIZE       32
#define XDIAG_HOST_TEXT_SIZE       64
#define XDIAG_SIGNALS_SIZE         256
#define XDIAG_TIMELINE_MAX_CAPACITY 4088

/* ---- System-information block and TRC1 log format ------------------------------------------------------------ *
 * Block: tag word, length L (JSON text + 1), the JSON text, NUL, zero fill to a multiple of 4.
 * Log: "TRC1", thirteen header words (the sixth, at offset 24, is the scrambler seed), then from offset 56 the
 * block and the drained parts, scrambled byte by byte: key = (state >> SHIFT) & 0xff; out = in ^ key;
 * state = state * MULTIPLIER + ADDEND (mod 2^32). */
#define XDIAG_SYSINFO_TAG          0x2000007eu
#define XDIAG_LOG_MAGIC            "TRC1"
#define XDIAG_LOG_HEADER_WORDS     13
#define XDIAG_LOG_SEED_OFFSET      24
#define XDIAG_LOG_DATA_OFFSET      56
#define XDIAG_LOG_SCRAMBLE_MULTIPLIER 1664525u
#define XDIAG_LOG_SCRAMBLE_ADDEND  1013904223u
#define XDIAG_LOG_SCRAMBLE_SHIFT   24

/* ---- Recorder file format (docs/recorder-format.md) ---------------------------------------------------------- *
 * A header page of little-endian words, the four parts at XDIAG_RECORDER_PARTS_OFFSET, then the document slots:
 *   0 magic "XRC1"   4 version   8 header size   12 part count (4)   16 u64 parts offset   24 u64 part area size
 *   32 u64 part size (0: no buffer built yet)   40 document slot in use (0 none, 1, 2)
 *   48 slot 1: u64 offset, u64 size of its system-information block   64 slot 2: the same.
 *   80 four u64, one a part: sequence number << 32 | the end of the latest record placed in the part.
 * Parts hold records as the buffer does. A record still being written begins with XDIAG_RECORDER_PENDING or-ed
 * with its whole length in 4-byte words (a time-sync record in front of it included). */
#define XDIAG_RECORDER_MAGIC       "XRC1"
#define XDIAG_RECORDER_VERSION     2u
#define XDIAG_RECORDER_HEADER_SIZE 4096u
#define XDIAG_RECORDER_PARTS_OFFSET 4096u
#define XDIAG_RECORDER_AREA_OFFSET 24
#define XDIAG_RECORDER_PART_SIZE_OFFSET 32
#define XDIAG_RECORDER_SLOT_IN_USE_OFFSET 40
#define XDIAG_RECORDER_SLOTS_OFFSET 48
#define XDIAG_RECORDER_SLOT_SIZE   16
#define XDIAG_RECORDER_ENDS_OFFSET 80
#define XDIAG_RECORDER_PENDING     0x00a08000u

/* ---- Types --------------------------------------------------------------------------------------------------- */

/* A channel: a named, separately switchable class of diagnostics. Owned by whoever defines it; a registered
 * descriptor and its texts must stay at their address while the library is in use. */
#define XDIAG_CHANNEL_ON_MARKED ((int32_t)0x80000001) /* on, written to init files with the letter S */
typedef struct xdiag_trace_channel {
    int32_t enabled;          /* library-written (switching), client-read without a lock: 0 off, else on */
    int32_t id;               /* library-written at registration: position in the registry, 1-based */
    uint8_t level;            /* owner-written; reported only */
    uint8_t visibility;       /* owner-written; reported only */
    uint8_t defaultOn;        /* owner-written; never read by the library */
    const char* name;         /* owner-written: segments joined by '/', the first names the group */
    const char* description;  /* owner-written: one line for people */
} xdiag_trace_channel;

/* The caller's description of one payload field; read only during the call. */
typedef struct xdiag_trace_field {
    uint16_t length;          /* data bytes */
    uint16_t type;            /* field type; upper half of the field word */
    const void* data;         /* not read when length is 0 */
} xdiag_trace_field;

/* One task-name slot. */
typedef struct xdiag_trace_task {
    uint32_t threadId;        /* 0: empty slot */
    char name[XDIAG_TASK_NAME_SIZE]; /* zero-terminated; byte 31 always 0 */
} xdiag_trace_task;

/* One subsystem slot; the texts are library-owned copies. */
typedef struct xdiag_trace_subsystem {
    char* name;
    char* path;
    int32_t sync;
} xdiag_trace_subsystem;

/* One part of the record buffer: begin <= cursor <= end; empty when cursor equals begin. */
typedef struct xdiag_trace_buffer {
    uint8_t* begin;
    uint8_t* cursor;
    uint8_t* end;
} xdiag_trace_buffer;

typedef struct xdiag_trace_timelineSample {
    uint32_t time;            /* lower 32 bits of the sample's counter value */
    int32_t value;
} xdiag_trace_timelineSample;

/* A caller-owned block in which timeline samples accumulate. The caller sets `capacity` (1 to 4088) and provides
 * that many slots behind the block. The bytes from `sequence` to the last sample held are the fixed part of the
 * timeline record. One thread at a time may use a block. C++ has no flexible array member; GCC and Clang accept
 * C's, so C and C++ callers share one layout, and the warning it draws under -pedantic is silenced here only. */
#if defined(__cplusplus) && defined(__GNUC__)
#  pragma GCC diagnostic push
#  pragma GCC diagnostic ignored "-Wpedantic"
#  if defined(__clang__)
#    pragma clang diagnostic ignored "-Wc99-extensions"
#  endif
#endif
typedef struct xdiag_trace_timeline {
    int32_t started;          /* library-written: 1 after start */
    uint16_t capacity;        /* caller-written */
    uint16_t count;           /* library-written: samples held */
    uint32_t sequence;        /* library-written: batch number */
    int32_t reserved;         /* caller's; travels in every record */
    char name[32];            /* library-written by start: at most 31 characters and a NUL */
    uint64_t startTime;       /* library-written: counter value of the current batch */
    xdiag_trace_timelineSample samples[];
} xdiag_trace_timeline;
#if defined(__cplusplus) && defined(__GNUC__)
#  pragma GCC diagnostic pop
#endif

/* The trace-system record: all of the library's state, exported as __xdiag_trace_system. Fields are
 * library-owned unless marked client-written. Client-written words are read by the library without a lock: write
 * them with a relaxed atomic store (for example xdiag_trace_excludeThreads below). */
typedef struct xdiag_trace_system {
    int32_t enableAllChannels;           /* client-written: registration switches every channel on */
    int32_t channelCount;
    xdiag_trace_channel* channels[XDIAG_MAX_CHANNELS];
    int32_t taskCount;                   /* high-water mark of used task slots */
    xdiag_trace_task tasks[XDIAG_MAX_TASKS];
    uint32_t excludedThread1;            /* client-written: records from this thread are refused */
    uint32_t excludedThread2;            /* client-written: a second such thread */
    int32_t traceExcludedThreads;        /* client-written: non-zero lets the excluded threads record */
    void* bufferMemory;                  /* block allocated by xdiag_trace_init; null for caller memory */
    xdiag_trace_buffer* writeBuffer;     /* part being written */
    int32_t writeIndex;
    int32_t readIndex;                   /* part handed out last, -1 for none */
    xdiag_trace_buffer buffers[XDIAG_BUFFER_PARTS];
    uint32_t recordCount;                /* sequence number of the next record */
    int32_t lastTimeHigh;                /* upper counter half of the last time-sync record, -1 forces one */
    int32_t initialized;
    int32_t active;                      /* record calls write only while non-zero */
    uint64_t bufferSize;                 /* bytes in each of the four parts */
    uintptr_t stackRangeBegin;           /* stored only */
    uintptr_t stackRangeEnd;             /* stored only */
    uint32_t stackRangeLimit;            /* stored only */
    uint32_t stackRangeCount;            /* stored only */
    xstd_vector8 systemInfo;             /* holds the cached system-information block */
    xsys_mutex configLock;
    uint64_t bufferCount;                /* 4 after every buffer build */
    int32_t ready;
    int32_t systemInfoValid;
    uint64_t systemInfoSize;
    uint8_t* systemInfoData;
    char hostName[XDIAG_HOST_TEXT_SIZE];
    char hostVersion[XDIAG_HOST_TEXT_SIZE];
    char signals[XDIAG_SIGNALS_SIZE];
    int32_t subsystemCount;
    xdiag_trace_subsystem subsystems[XDIAG_MAX_SUBSYSTEMS];
} xdiag_trace_system;

XDIAG_STATIC_ASSERT(sizeof(xdiag_trace_field) == 4 + sizeof(void*) + (sizeof(void*) == 8 ? 4 : 0),
                    "xdiag_trace_field layout");
XDIAG_STATIC_ASSERT(offsetof(xdiag_trace_channel, level) == 8 && offsetof(xdiag_trace_channel, defaultOn) == 10,
                    "xdiag_trace_channel layout");
XDIAG_STATIC_ASSERT(sizeof(xdiag_trace_task) == 36, "xdiag_trace_task layout");
XDIAG_STATIC_ASSERT(sizeof(xdiag_trace_timelineSample) == 8, "xdiag_trace_timelineSample layout");
XDIAG_STATIC_ASSERT(offsetof(xdiag_trace_timeline, sequence) == 8 && offsetof(xdiag_trace_timeline, name) == 16 &&
                        offsetof(xdiag_trace_timeline, startTime) == 48 &&
                        offsetof(xdiag_trace_timeline, samples) == 56,
                    "xdiag_trace_timeline layout: the record's fixed part runs from sequence on without gaps");
XDIAG_STATIC_ASSERT(sizeof(xdiag_trace_buffer) == 3 * sizeof(void*), "xdiag_trace_buffer layout");

/* ---- Exported data ------------------------------------------------------------------------------------------- */
XDIAG_API extern xdiag_trace_system __xdiag_trace_system;
XDIAG_API extern int32_t xdiag_trace_unitTestServerStarted; /* client-written; reported as "testServerActive" */
XDIAG_API extern uint16_t xdiag_trace_unittestServerPort;   /* client-written; reported as "testServerPort" */
XDIAG_API extern uint16_t xdiag_trace_udpPort;              /* client-written; reported as "udpPort" */

/* ---- Built-in channels --------------------------------------------------------------------------------------- *
 * X(object suffix, name, level, visibility, initial enabled, description), in the order of the built-in table:
 * row n receives id n at the first initialisation. The object is xdiag_tr<suffix>. */
#define XDIAG_BUILTIN_CHANNELS(X) \
    X(AcqCycle, "acq/cycle", 3, 0, 0, "Image acquisition cycle") \
    X(AcqCycleDetails, "acq/cycleDetails", 4, 2, 0, "Image acquisition, internal details") \
    X(AcqCollection, "acq/collection", 3, 0, 0, "Acquisition collection cycle") \
    X(AcqTrigger, "acq/trigger", 3, 0, 0, "Image acquisition triggering") \
    X(AcqDriver, "acq/driver", 4, 2, 0, "Image acquisition driver") \
    X(AcqTriggerDetails, "acq/triggerDetails", 4, 2, 0, "Image acquisition triggering, internal details") \
    X(AcqTriggerRemote, "acq/triggerRemote", 3, 0, 0, "Image acquisition triggering via a network or other remote source") \
    X(AcqFocus, "acq/focus", 3, 0, 0, "Focus-related operations") \
    X(AcqThrottle, "acq/throttle", 3, 2, 0, "Acquisition throttling-related operations") \
    X(AcqImages, "acq/images", 3, 2, 0, "Acquisition image management") \
    X(AcqRequestHandler, "acq/requestHandler", 4, 2, 0, "Acquisition Request Handler on Object Model") \
    X(CommZelNamerSystem, "comm/zelnamer/system", 4, 2, 0, "ZelNamer system functions") \
    X(CommZelNamerSocket, "comm/zelnamer/socket", 4, 2, 0, "ZelNamer socket functions") \
    X(CommZelNamerSocketData, "comm/zelnamer/socketData", 4, 2, 0, "ZelNamer socket data") \
    X(CommZelNamerDevice, "comm/zelnamer/device", 4, 2, 0, "ZelNamer device functions") \
    X(CommZelNamerDetails, "comm/zelnamer/details", 4, 2, 0, "ZelNamer internal details") \
    X(CommZelNamerMessages, "comm/zelnamer/messages", 4, 2, 0, "ZelNamer diagnostic messages") \
    X(CommEIPSystem, "comm/eip/system", 3, 1, 0, "EIP system functions") \
    X(CommEIPSystemDetails, "comm/eip/systemDetails", 4, 2, 0, "EIP system functions, internal details") \
    X(CommEIPUpdate, "comm/eip/update", 4, 2, 0, "EIP periodic updates, very verbose") \
    X(CommDiscreteIOGeneral, "comm/discreteIO/general", 3, 0, 0, "General inputs and outputs") \
    X(CommDiscreteIOHighSpeed, "comm/discreteIO/highSpeed", 3, 0, 0, "High-speed inputs and outputs") \
    X(CommDiscreteIORemote, "comm/discreteIO/remote", 3, 0, 0, "Remote inputs and outputs") \
    X(CommEthernetInterface, "comm/ethernet/interface", 4, 1, 0, "Ethernet interface operations") \
    X(CommEthernetSendPacket, "comm/ethernet/sendPacket", 4, 2, 0, "Low-level Ethernet packets sent") \
    X(CommEthernetSendPacketDetails, "comm/ethernet/sendPacketDetails", 4, 2, 0, "Low-level Ethernet packets sent, very verbose details") \
    X(CommEthernetReceivePacket, "comm/ethernet/receivePacket", 4, 2, 0, "Low-level Ethernet packets sent") \
    X(CommEthernetReceivePacketDetails, "comm/ethernet/receivePacketDetails", 4, 2, 0, "Low-level Ethernet packets sent, very verbose details") \
    X(CommEthernetSocket, "comm/ethernet/socket", 4, 2, 0, "Ethernet socket communication") \
    X(CommEthernetSocketDetails, "comm/ethernet/socketDetails", 4, 2, 0, "Ethernet socket communication, verbose details") \
    X(CommEthernetSocketLifetime, "comm/ethernet/socketLifetime", 4, 2, 0, "Ethernet socket communication, socket lifetime") \
    X(CommHttpServer, "comm/http/server", 3, 2, 0, "HTTP server communication") \
    X(CommHttpHandleRequest, "comm/http/handleRequest", 3, 2, 0, "HTTP request handling") \
    X(CommHttpServerDetails, "comm/http/serverDetails", 4, 2, 0, "HTTP server communication, internal details") \
    X(CommHttpClient, "comm/http/client", 3, 2, 0, "HTTP client communication") \
    X(CommHttpClientDetails, "comm/http/clientDetails", 4, 2, 0, "HTTP client communication, internal details") \
    X(CommHttpInternal, "comm/http/internal", 4, 2, 0, "HTTP server or client communication, internal details") \
    X(CommTcpTransport, "comm/http/tcp", 4, 2, 0, "HTTP server or client communication, TCP-level operations") \
    X(CommWebSocketConnection, "comm/websocket/connection", 4, 2, 0, "WebSocket communication, connection and disconnection") \
    X(CommWebSocketMessages, "comm/websocket/messages", 4, 2, 0, "WebSocket communication, messages") \
    X(CommWebSocketInternal, "comm/websocket/internal", 4, 2, 0, "WebSocket communication, internal details") \
    X(CommZelSocketMakeRequest, "comm/zelsocket/makeRequest", 3, 2, 0, "Making outgoing ZelSocket requests") \
    X(CommZelSocketHandleRequest, "comm/zelsocket/handleRequest", 3, 2, 0, "Handling incoming ZelSocket requests") \
    X(CommSerial, "comm/serial", 3, 0, 0, "Serial Communications") \
    X(GuiAction, "gui/action", 3, 1, 0, "User interface actions initiated by a user") \
    X(GuiUpdate, "gui/update", 4, 1, 0, "User interface updates") \
    X(GuiUpdateDetails, "gui/updateDetails", 4, 2, 0, "User interface updates, internal details") \
    X(GuiConnection, "gui/connection", 3, 2, 0, "User interface connections") \
    X(GuiConnectionCount, "gui/connectionCount", 3, 2, 0, "Count of user interface connections") \
    X(GuiConnectionDetails, "gui/connectionDetails", 4, 2, 0, "User interface connections, internal details") \
    X(GuiConnectionLifetime, "gui/connectionLifetime", 3, 2, 0, "Lifetime management of user interface connections") \
    X(GuiConnectionPeriodic, "gui/connectionPeriodic", 4, 2, 0, "Periodic messages such as keep-alive packets or other internal periodic actions for user interface connections") \
    X(JobArchive, "job/archive", 3, 1, 0, "Job archival operations") \
    X(JobArchiveDetails, "job/archiveDetails", 4, 2, 0, "Job archival operations, internal details") \
    X(JobCycle, "job/cycle", 3, 0, 0, "Main inspection, reading or processing cycle of the system") \
    X(JobCycleDetails, "job/cycleDetails", 3, 2, 0, "Main inspection, reading or processing cycle, internal details") \
    X(JobResults, "job/results", 3, 2, 0, "Results of the main processing cycle") \
    X(MemoryHeap, "memory/heap", 4, 2, 0, "Main heap") \
    X(MemoryHeapDetails, "memory/heapDetails", 4, 2, 0, "Heap operations, internal details") \
    X(MemoryImage, "memory/image", 3, 2, 0, "Image memory management") \
    X(ObjectLifetime, "object/lifetime", 4, 2, 0, "Object lifetime") \
    X(ObjectWeakRef, "object/weakRef", 4, 2, 0, "Object weak references") \
    X(IdCounter, "object/idCounter", 4, 2, 0, "Object id's") \
    X(OsFile, "os/file", 3, 1, 0, "File system operations") \
    X(OsTaskLifetime, "os/taskLifetime", 3, 2, 0, "Task creation and deletion") \
    X(OsTaskSwitch, "os/taskSwitch", 4, 2, 0, "Task switches") \
    X(OsTaskSleep, "os/taskSleep", 4, 2, 0, "Task sleep operations") \
    X(OsTaskSync, "os/taskSync", 4, 2, 0, "Task synchronization operations") \
    X(OsTaskPriority, "os/taskPriority", 4, 2, 0, "Task priority changes") \
    X(OsTimeout, "os/timeout", 4, 2, 0, "Timeouts") \
    X(OsTimeoutDetails, "os/timeoutDetails", 4, 2, 0, "Timeouts, internal details") \
    X(OsInterrupt, "os/interrupt", 4, 2, 0, "Interrupts") \
    X(OsInit, "os/init", 4, 2, 0, "System initialization") \
    X(OsCritical, "os/critical", 1, 0, XDIAG_CHANNEL_ON_MARKED, "Critical failure") \
    X(OsConsole, "os/console", 3, 1, 1, "Console message output") \
    X(OsMessage, "os/message", 4, 2, 0, "General message output") \
    X(ScriptModule, "script/module", 3, 2, 0, "Script module operations") \
    X(ScriptModuleDetails, "script/moduleDetails", 4, 2, 0, "Script module operations, internal details") \
    X(ScriptRuntime, "script/runtime", 3, 2, 0, "Script runtime operations") \
    X(ScriptExecution, "script/execution", 3, 2, 0, "Script execution") \
    X(ScriptMember, "script/member", 4, 2, 0, "Script object member functions") \
    X(ScriptMemberDetails, "script/memberDetails", 4, 2, 0, "Script object member functions, internal details") \
    X(ScriptExceptions, "script/exceptions", 3, 2, 1, "Script exceptions") \
    X(ScriptConsole, "script/console", 3, 2, 1, "Script console output") \
    X(ScriptInternal, "script/internal", 4, 2, 0, "Internal script execution details.") \
    X(ScriptOpCodes, "script/opCodes", 4, 2, 0, "Script op codes execution, VERY verbose.") \
    X(ScriptLineNumbers, "script/lineNumbers", 4, 2, 0, "Script line numbers.") \
    X(ScriptMemory, "script/memory", 3, 2, 0, "Script memory allocation and garbage collection.") \
    X(ScriptStack, "script/stack", 3, 2, 0, "Script stack operations") \
    X(ScriptStackMax, "script/stackMax", 3, 2, 0, "Script stack maximum (bytes used)") \
    X(ScriptStackDetails, "script/stackDetails", 4, 2, 0, "Script stack operations, internal details") \
    X(ScriptChunkBytes, "script/chunkBytes", 3, 2, 0, "Script memory chunk bytes in use") \
    X(ScriptMemoryDetails, "script/memoryDetails", 4, 2, 0, "Script memory allocation and garbage collection, internal details.") \
    X(ScriptMarshal, "script/marshal", 4, 2, 0, "Script marshaling") \
    X(ScriptMarshalDetails, "script/marshalDetails", 4, 2, 0, "Script marshaling, internal details") \
    X(ScriptTool, "script/tool", 4, 2, 0, "Script tools") \
    X(ScriptToolDetails, "script/toolDetails", 4, 2, 0, "Script tools, internal details") \
    X(TestRun, "test/run", 3, 2, 1, "Test execution") \
    X(TestOutput, "test/output", 4, 2, 1, "Test output") \
    X(TestDetails, "test/details", 4, 2, 1, "Test infrastructure details") \
    X(TestTiming, "test/timing", 4, 2, 1, "Instrument the execution time of test code")

#define XDIAG_DECLARE_BUILTIN_(suffix, name, level, visibility, enabled, description) \
    XDIAG_API extern xdiag_trace_channel xdiag_tr##suffix;
XDIAG_BUILTIN_CHANNELS(XDIAG_DECLARE_BUILTIN_)
#undef XDIAG_DECLARE_BUILTIN_

/* ---- Inline helpers for emitting code (no library call) ------------------------------------------------------ */

/* Non-zero when the channel is switched on: one relaxed load and no call. Test it before every record call. */
static inline int xdiag_traceIsOn(const xdiag_trace_channel* channel)
{
#if defined(__GNUC__) || defined(__clang__)
    return __atomic_load_n(&channel->enabled, __ATOMIC_RELAXED) != 0;
#else
    return channel->enabled != 0;
#endif
}

/* Sets the two excluded threads (0 excludes nothing) with the relaxed stores the library's lock-free reads
 * expect. Records those threads emit are refused unless their type is XDIAG_RECORD_EXEMPT. */
static inline void xdiag_trace_excludeThreads(uint32_t first, uint32_t second)
{
#if defined(__GNUC__) || defined(__clang__)
    __atomic_store_n(&__xdiag_trace_system.excludedThread1, first, __ATOMIC_RELAXED);
    __atomic_store_n(&__xdiag_trace_system.excludedThread2, second, __ATOMIC_RELAXED);
#else
    __xdiag_trace_system.excludedThread1 = first;
    __xdiag_trace_system.excludedThread2 = second;
#endif
}

/* ==== Lifecycle and clock ====================================================================================== */

/* The library's version, XDIAG_VERSION_NUMBER of the build. No lock. */
XDIAG_API int32_t xdiag_trace_getVersion(void) XDIAG_NOEXCEPT;

/* Constructs the buffer lock (once) and, the first time, the system-information vector; builds the first
 * system-information block when the library is already initialised (that first build calibrates the clock for
 * about a second). May come before or after the first xdiag_trace_init. Takes the buffer lock, then the
 * configuration lock. Returns the first failed host status, else the last host status. */
XDIAG_API int32_t xdiag_trace_ready(void) XDIAG_NOEXCEPT;

/* Allocates (memory null) or adopts (memory of `size` bytes, 4-byte aligned, valid until the next buffer build or
 * shutdown) the record buffer and carves it into four equal parts; sizes below 1024 become 1024 and then ignore
 * memory. A refused allocation is retried with half the size down to 1024. A repeated call without memory whose
 * size lies within 1024 bytes of the current total changes nothing; any other repeated call rebuilds the buffer
 * and loses undrained records. The first call (and the first after a shutdown) registers the 101 built-in channels
 * with ids 1 to 101 and constructs the configuration lock. Takes the log-part lock and then the buffer lock when
 * they exist: a call on another thread while a log call writes a part it drained waits until that write has
 * returned, so the rebuild never frees or clears a part under the log writer. A rebuild closes the buffer to
 * record calls and waits until the records already reserved are whole. Every page of an allocated buffer is made
 * present before the call returns, so that no record call takes a page fault: the call costs about what the
 * system takes to fault in `size` bytes, except for a rebuild into a size the previous allocated block holds, which
 * reuses that block and clears only what records had written. */
XDIAG_API int32_t xdiag_trace_init(uint64_t size, void* memory) XDIAG_NOEXCEPT;

/* Stops recording, frees the allocated buffer, destroys both locks and the cached document, after the records
 * already reserved are whole. The registry, the task table, host identity, signals and recordCount stay. No other call may overlap it. Always 0. */
XDIAG_API int32_t xdiag_trace_shutdown(void) XDIAG_NOEXCEPT;

/* Stores the stack range for clients; limit is kept when above 9999, count when outside 1..64. No lock. 0. */
XDIAG_API int32_t xdiag_trace_setStackRange(uintptr_t begin, uintptr_t end, uint32_t limit, uint32_t count) XDIAG_NOEXCEPT;

/* The 64-bit tick counter that timestamps every record. No lock. */
XDIAG_API void xdiag_trace_getTime64(uint64_t* time) XDIAG_NOEXCEPT;

/* Counter ticks per second. The first call in the process measures it over one second at raised priority;
 * later calls return at once. */
XDIAG_API void xdiag_trace_getTicksPerSecond(uint64_t* rate) XDIAG_NOEXCEPT;

/* The operating system's id of the calling thread, as record headers carry it. No lock, no system call after
 * the thread's first. */
XDIAG_API uint32_t xdiag_trace_getCurrentThreadId(void) XDIAG_NOEXCEPT;

/* A scheduler hook's entry point for task switches. It does nothing and returns at once; the arguments are not
 * read. */
XDIAG_API void xdiag_traceTaskSwitch(const void* previousTask, const void* nextTask) XDIAG_NOEXCEPT;

/* ==== Record buffer ============================================================================================ */

/* Hands out the oldest filled part: *data its first byte, *size its byte count; the part counts as empty from
 * now on, and its bytes stay untouched until the next call of this function (or a buffer rebuild or shutdown).
 * *size 0 and *data null when nothing is filled. XDIAG_E_NOT_INITIALIZED (outputs 0 and null, no lock) before
 * the first initialisation. Takes the buffer lock; never waits for a record call. Hands out only a part whose
 * records are all whole: when the oldest part still has a record being written (its thread may be off its CPU),
 * *size comes back 0 and a later call hands the part out. Drain by calling until *size comes back 0; such a loop
 * ends, since it hands out only parts holding records placed before its first call (a thread's loop starts with
 * its first call after one of its calls returned 0; each thread that drains has a loop of its own). */
XDIAG_API int32_t xdiag_trace_getBuffer(uint32_t* size, uint8_t** data) XDIAG_NOEXCEPT;

/* The whole buffer's size, four parts, into *total (0 before the first initialisation). No lock. Always 0. */
XDIAG_API int32_t xdiag_trace_getBufferSize(uint64_t* total) XDIAG_NOEXCEPT;

/* Signal handlers. A handler may call the record calls (all but xdiag_tracePrintf and xdiag_traceVPrintf_impl,
 * which format with the C library), the inline channel tests, xdiag_trace_getTime64,
 * xdiag_trace_getCurrentThreadId and xdiag_trace_getNestedDropCount, and the host's xsys_mutex_wait and
 * xsys_mutex_unlock in pairs. A handler's record is placed like any other, also when it interrupts a record call
 * of its own thread (each reserves its own room); a drain or lifecycle call made by a handler that interrupted
 * such a call on its own thread fails instead of waiting for itself. No other call of this library may be made
 * from a handler. */

/* Fork. From xdiag_trace_ready on, the library holds its locks across fork(), so the child of a process whose
 * other threads record or write a log finds every lock free and may go on recording; its records carry its own
 * thread id. The child's buffer starts empty (records of the parent's other threads that were under way would
 * never be whole there) and its numbering goes on. A recorder file stays the parent's: the child records into a
 * copy of its own, which no recovery of the file shows (where the copy cannot be mapped, the child records
 * nothing). A fork made by a signal handler that interrupted a buffer-lock call leaves that lock to the child as
 * it was. */

/* Records dropped so far, since the library was loaded: records that found their part full while every part they
 * could move to still had a record of an earlier lap being written (a thread preempted across a whole lap), a
 * signal handler's records that met the lifecycle call (init, shutdown, openRecorder) its thread was interrupted
 * in, and records whose wait for the recorder file's lock failed. Such a record takes no sequence number. A record
 * call that meets a lifecycle call of another thread waits for it and is then placed. No lock. */
XDIAG_API void xdiag_trace_getNestedDropCount(uint64_t* count) XDIAG_NOEXCEPT;

/* A record of a caller-chosen type whose fixed part is the text with its NUL (null: nothing), cut to 32752 bytes
 * (then without NUL). Type 0xb0 makes a plain message record. Type 0xa0 belongs to the time-sync record: such a
 * record is dropped. No lock (in a recorder file, the recorder's). */
XDIAG_API void xdiag_traceRecordWithText(const xdiag_trace_channel* channel, uint16_t type, const char* text) XDIAG_NOEXCEPT;

/* As xdiag_traceRecordWithText, with `length` data bytes before the text (null data: that many zero bytes). When
 * data and text together exceed 32755 bytes the text is cut first, then the data, so the record always fits its
 * size word. */
XDIAG_API void xdiag_traceRecordDataWithText(const xdiag_trace_channel* channel, uint16_t type, const void* data,
                                             uint16_t length, const char* text) XDIAG_NOEXCEPT;

/* ==== Channels ================================================================================================= *
 * All take the configuration lock while the library is initialised and return the status of that wait (0 without
 * a lock); a negative status means nothing was done. Names and ids that match nothing, and a full registry, are
 * not failures. The protected built-in "os/critical" (xdiag_trOsCritical, by address) is never switched. Null
 * arrays, patterns, names and out-arguments are accepted and change nothing; a null name never matches. */

/* Appends the descriptors (null entries skipped, no id used) and gives each its position as id; stops at 400.
 * Marks the cached document stale, also when nothing was registered. */
XDIAG_API int32_t xdiag_trace_registerChannels(int32_t count, xdiag_trace_channel* const* descriptors) XDIAG_NOEXCEPT;
/* Stores `value` in the switch word of the channel with each id. */
XDIAG_API int32_t xdiag_trace_enableChannels(int32_t count, const int32_t* ids, int32_t value) XDIAG_NOEXCEPT;
/* `pattern` is an exact name (first match only) or a prefix followed by '*' (every channel with that prefix;
 * what follows the '*' is ignored). */
XDIAG_API int32_t xdiag_trace_enableChannelsByName(const char* pattern, int32_t value) XDIAG_NOEXCEPT;
/* The channel with that id, or null (also when the wait fails). */
XDIAG_API int32_t xdiag_trace_getChannelById(int32_t id, xdiag_trace_channel** result) XDIAG_NOEXCEPT;
/* The first channel whose name equals `name` exactly ('*' is not special), or null. */
XDIAG_API int32_t xdiag_trace_getChannelByName(const char* name, xdiag_trace_channel** result) XDIAG_NOEXCEPT;
/* With a null array: *count becomes the number registered. Otherwise copies the first min(*count, registered)
 * descriptor addresses in registration order and sets *count to that number (a negative capacity counts as 0).
 * *count is left as it was when the wait fails. */
XDIAG_API int32_t xdiag_trace_getChannels(int32_t* count, xdiag_trace_channel** descriptors) XDIAG_NOEXCEPT;

/* ==== Trace init file ========================================================================================== *
 * '#' lines: "#B n" buffer size in KiB (1..131072, others ignored; xdiag_trace_init with n * 1024),
 * "#D/#E/#S name-or-prefix*" switch off / on / on marked, "#M text" a message record on "os/message", written
 * whether or not that channel is on. One blank (space) after the letter is skipped; the command letter is case-
 * sensitive. Lines end at LF, and at their first CR; they are at most 79 characters, and the rest of a longer line
 * is discarded, never read as a line of its own. Other lines are comments. Lines take effect in order, so channel
 * lines before the first initialisation (or its size line) reach nothing. A run of size lines with only ignored
 * lines between them costs at most two buffer builds and ends as the whole run would: the final size, on a fresh
 * buffer as soon as any line of the run asked for another size. It takes effect when the next D, E, S or M line
 * or the end of the input is read (from a pipe, that may be later than the line itself). */

/* Applies the lines of `input` in order. Negative when the stream services fail to set up, position or read;
 * the outcome of single lines is not reported. */
XDIAG_API int32_t xdiag_trace_processTraceInitFile(xstd_stream* input) XDIAG_NOEXCEPT;
/* Writes "#B <KiB>" (the total size rounded up) and an E or S line (S: switch word negative) per switched-on
 * channel in registration order, CR LF ended. The size line states the true size even above 128 MiB, which a size
 * line cannot ask for: such a size does not round-trip, and reading the file back keeps the buffer as it is. A
 * channel whose name is longer than 74 characters, or null, is left out, since its line would not read back whole.
 * Takes the configuration lock only to copy the channel list. Neither flushes nor closes `output`. 0, or the first negative status of a write or of the lock wait (the file
 * then holds only the size line). */
XDIAG_API int32_t xdiag_trace_saveTraceInitFile(xstd_stream* output) XDIAG_NOEXCEPT;

/* ==== Records ================================================================================================== *
 * Every record call takes no lock (docs/concurrency.md), writes only while the library is active, and drops a record that does
 * not fit an empty part, whose field list would reach 65536 bytes, that has no channel (null), whose caller-chosen
 * record type is the time-sync type 0xa0, or that has a field of the terminator's type 0xf0 (a caller's field,
 * variable value or network data): readers would take either for framing. Texts are measured with their NUL and
 * cut at 32752 bytes (names: 255), without NUL when cut. Field or value data that is
 * null while its length is not 0 is recorded as that many zero bytes. Texts and lengths are measured before the
 * lock is taken: they must stay unchanged until the call returns. Any thread may call. */

/* A message record (type 0xb0): the text, then one field per descriptor and the terminator. count <= 0 or fields
 * null: no descriptors (the list is the terminator alone). */
XDIAG_API void xdiag_traceMessageArgs(const xdiag_trace_channel* channel, const char* text, int32_t count,
                                      const xdiag_trace_field* fields) XDIAG_NOEXCEPT;
/* When the channel is on: formats into 256 bytes of the call's own (cut at 255 characters) and records a plain
 * message; an output the C library cannot format gives an empty message. Formats nothing when the channel is off
 * or format is null. Formats before it places the record, so also while the library is inactive. */
XDIAG_API void xdiag_traceVPrintf_impl(const xdiag_trace_channel* channel, const char* format, va_list arguments) XDIAG_NOEXCEPT;
/* printf-style form of xdiag_traceVPrintf_impl. */
XDIAG_API void xdiag_tracePrintf(const xdiag_trace_channel* channel, const char* format, ...) XDIAG_NOEXCEPT XDIAG_PRINTF_LIKE(2, 3);
/* Installs a hook in the runtime's formatted console output (xsys_printfA) so that every output also becomes a
 * message record on "os/message" while that channel is on. The hook stays installed. */
XDIAG_API int32_t xdiag_trace_printf_hook(void) XDIAG_NOEXCEPT;

/* Operation records (type 0xac): code, optional 8-byte object identity (null: none), then fields. */
XDIAG_API void xdiag_traceOperation(const xdiag_trace_channel* channel, uint32_t operation, const void* object,
                                    const xdiag_trace_field* first, const xdiag_trace_field* second) XDIAG_NOEXCEPT;
/* One id field (type 0x08). */
XDIAG_API void xdiag_traceOperationID(const xdiag_trace_channel* channel, uint32_t operation, const void* object,
                                      uint32_t id) XDIAG_NOEXCEPT;
/* One or two text fields (0x61); a null name gives an empty field; secondName null: one field. */
XDIAG_API void xdiag_traceOperationName(const xdiag_trace_channel* channel, uint32_t operation, const void* object,
                                        const char* name, const char* secondName) XDIAG_NOEXCEPT;

/* Variable record (type 0xb3): the name, then one field of `type` with `length` value bytes. */
XDIAG_API void xdiag_traceVariable(const xdiag_trace_channel* channel, const char* name, uint16_t type,
                                   uint32_t length, const void* data) XDIAG_NOEXCEPT;
/* Variable record with a text value (field type 0x61). */
XDIAG_API void xdiag_traceVariableString8(const xdiag_trace_channel* channel, const char* name, const char* value) XDIAG_NOEXCEPT;
/* Allocation record of the caller's type: word, then the lower halves of first, second, third, then the upper.
 * Type 0xa0 belongs to the time-sync record: such a record is dropped. */
XDIAG_API void xdiag_traceAllocateFree(const xdiag_trace_channel* channel, uint16_t type, uint32_t word,
                                       uint64_t first, uint64_t second, uint64_t third) XDIAG_NOEXCEPT;
/* Network-data record (0xb8 when flag is non-zero, else 0xb9): total length, up to 32752 captured bytes as a
 * field of dataType (0x61: as text with a NUL added), then a pair field (second, first). */
XDIAG_API void xdiag_traceIpData(const xdiag_trace_channel* channel, uint32_t first, uint32_t second, int32_t flag,
                                 uint16_t dataType, uint64_t totalLength, uint64_t capturedLength, const void* data) XDIAG_NOEXCEPT;

/* A deferred message record (type 0xa3), as xdiag.hpp's XDIAG_MESSAGE writes it; the reader formats it. The fixed
 * part is the siteLength bytes at `site`: the format text with its NUL, then the call site ("file:line") with its
 * NUL. The field list is the argumentsLength bytes at `arguments`, stored as they are: one typed field per
 * argument (XDIAG_FIELD_SIGNED ... XDIAG_FIELD_POINTER, or XDIAG_FIELD_TEXT holding the text's bytes without NUL)
 * and the terminator. A list that does not end with the terminator exactly at its end, whose fields overrun it or
 * whose fill behind a field's data is not zero drops the record, as does a null or empty site: readers frame the
 * stream by the list. */
XDIAG_API void xdiag_traceDeferred(const xdiag_trace_channel* channel, const void* site, uint16_t siteLength,
                                   const void* arguments, uint16_t argumentsLength) XDIAG_NOEXCEPT;

/* Span records: type 0xa5 opens, 0xa6 closes a span named `name` (cut at 255 bytes, null: empty) on the calling
 * thread; the fixed part is the 64-bit identity (little-endian), then the name with its NUL. A close ends the
 * newest open span of the same name and identity on the same thread; readers show spans by these names. */
XDIAG_API void xdiag_traceSpanOpen(const xdiag_trace_channel* channel, const char* name, uint64_t identity) XDIAG_NOEXCEPT;
XDIAG_API void xdiag_traceSpanClose(const xdiag_trace_channel* channel, const char* name, uint64_t identity) XDIAG_NOEXCEPT;

/* ==== Timelines ================================================================================================ *
 * A null block (or a null time for an event) makes a call do nothing. */

/* Prepares a block: startTime now, count and sequence 0, the name cut to 31 characters (null: empty). No lock. */
XDIAG_API void xdiag_traceTimelineStart(const xdiag_trace_channel* channel, xdiag_trace_timeline* timeline,
                                        const char* name) XDIAG_NOEXCEPT;
/* Adds a sample (*time: a counter value); first writes and closes the batch when the block is full or the sample
 * leaves the batch's 32-bit time window. No lock. A capacity of 0 holds nothing;
 * one above 4088 counts as 4088. */
XDIAG_API void xdiag_traceTimelineEvent(const xdiag_trace_channel* channel, xdiag_trace_timeline* timeline,
                                        int32_t value, const uint64_t* time) XDIAG_NOEXCEPT;
/* Writes the samples held as one timeline record (type 0xbb) and empties the block. */
XDIAG_API void xdiag_traceTimelineData(const xdiag_trace_channel* channel, xdiag_trace_timeline* timeline) XDIAG_NOEXCEPT;

/* ==== Task names =============================================================================================== */

/* Names a thread (0: the calling thread), cut to 31 characters (null: an empty name). A full table (100) changes
 * nothing. Takes the configuration lock; marks the cached document stale when a slot was found. */
XDIAG_API int32_t xdiag_traceSetTaskName(uint32_t thread, const char* name) XDIAG_NOEXCEPT;
/* Removes a thread's name (0: the calling thread). */
XDIAG_API int32_t xdiag_traceClearTaskName(uint32_t thread) XDIAG_NOEXCEPT;
/* The address of the name stored for `thread` (0 is not the calling thread here), or null. Takes no lock and
 * never blocks; the text is always zero-terminated within 32 bytes and changes when the slot does. Always 0. */
XDIAG_API int32_t xdiag_trace_getTaskNameById(uint32_t thread, const char** result) XDIAG_NOEXCEPT;
/* Lists named threads in slot order, at most *count (capacity) of them; tasks may be null to count only. Each
 * entry's name is copied up to its NUL. *count is left as it was when the wait fails. */
XDIAG_API int32_t xdiag_trace_getTasks(int32_t* count, xdiag_trace_task* tasks) XDIAG_NOEXCEPT;

/* ==== System information ======================================================================================= *
 * The document is one JSON object without whitespace: "$type", "hostName", "hostVersion", "signals" (when set),
 * "clockRate", "udpPort", "bufferSize", "testServerActive", "testServerPort", "tasks", "channelIDs", "taskIDs",
 * "subsystems" (when any). Every stored text is escaped as JSON requires, and bytes that are not valid UTF-8 are
 * written as \u00XX, so the document is always valid JSON. Writers append to a caller's vector and return the
 * first negative status of their steps, having written every step. */

/* Appends the formatted text, whole however long it is; stored texts passed through %s are not escaped. A null
 * format appends nothing and gives XSYS_E_INVALID. */
XDIAG_API int32_t xdiag_trace_writePrintf(xstd_vector8* vector, const char* format, ...) XDIAG_NOEXCEPT XDIAG_PRINTF_LIKE(2, 3);
/* "key": (when key is not null) and the channel's full object: id, level, visibility, description, enabled
 * (the whole switch word, signed). A null channel writes the value null. */
XDIAG_API int32_t xdiag_trace_writeChannel(xstd_vector8* vector, const char* key, const xdiag_trace_channel* channel) XDIAG_NOEXCEPT;
/* The channel map keyed by name cut at 127 characters with '/' made '_': ids, or full objects when `full`.
 * The registry is copied under the configuration lock and written after releasing it; when the wait fails the
 * map is written empty and the wait's status is the result. */
XDIAG_API int32_t xdiag_trace_writeChannels(xstd_vector8* vector, const char* key, int32_t full) XDIAG_NOEXCEPT;
/* The task array: id, name and, for live threads of this process, priority on the host's scale (xsys.h).
 * Copied under the configuration lock like the channel map. */
XDIAG_API int32_t xdiag_trace_writeTaskInfo(xstd_vector8* vector, const char* key) XDIAG_NOEXCEPT;
/* The whole document, written under the configuration lock so that all of it shows one state. The first
 * document of the process runs the one-second clock calibration. */
XDIAG_API int32_t xdiag_trace_writeTraceSystemInfo(xstd_vector8* vector) XDIAG_NOEXCEPT;

/* The cache below and the identity, signals and subsystem calls take the configuration lock while the library is
 * initialised and return that wait's status unless said otherwise. Host identity, signals, subsystems, channel
 * registration and task naming mark the cached block stale; switching channels does not. */

/* Builds the cached block now. XDIAG_E_NOT_INITIALIZED before initialisation; success without a block when not
 * ready. Takes the configuration lock. */
XDIAG_API int32_t xdiag_trace_saveSystemInfo(void) XDIAG_NOEXCEPT;
/* The cached block (rebuilt first when stale): *size bytes at *block, valid until the next build or shutdown.
 * Initialised but not ready: 0 and null. Before initialisation: XDIAG_E_NOT_INITIALIZED, outputs untouched. */
XDIAG_API int32_t xdiag_trace_getSystemInfo(int32_t* size, const uint8_t** block) XDIAG_NOEXCEPT;
/* Appends the document's JSON text to `vector`. */
XDIAG_API int32_t xdiag_trace_getSystemInfoJSON(xstd_vector8* vector) XDIAG_NOEXCEPT;
/* Writes the document's JSON text to `stream`; holds the configuration lock while it writes. */
XDIAG_API int32_t xdiag_trace_writeSystemInfoJSON(xstd_stream* stream) XDIAG_NOEXCEPT;
/* Sets host name and version (null: empty), each cut to 63 characters. */
XDIAG_API int32_t xdiag_trace_setHostName(const char* hostName, const char* hostVersion) XDIAG_NOEXCEPT;
/* Copies them into 64-byte areas (null: skipped), zero-filled. */
XDIAG_API int32_t xdiag_trace_getHostName(char* hostName, char* hostVersion) XDIAG_NOEXCEPT;
/* Sets the signals text (null or empty clears it); XDIAG_E_SIGNALS_TOO_LONG for 256 characters or more, which
 * also clears it. */
XDIAG_API int32_t xdiag_trace_setSignals(const char* signals) XDIAG_NOEXCEPT;
/* Appends a subsystem (library-owned copies of name and path; null counts as an empty text); sync non-zero is
 * shown as true. XDIAG_E_NOT_INITIALIZED when three are registered already, or the status of a refused
 * allocation; either way nothing is registered. Every buffer build of xdiag_trace_init empties the table. */
XDIAG_API int32_t xdiag_trace_registerSubsystem(const char* name, const char* path, int32_t sync) XDIAG_NOEXCEPT;

/* ==== Flight recorder ========================================================================================== *
 * The record buffer in a file mapped shared, so that the records survive the death of the process (a kill, a crash,
 * the out-of-memory killer) and xdiag-dump --recover shows them; not a power cut, which loses the pages not yet
 * written back. Records go into the file one at a time, under a mutex that only recorder mode takes, so that no
 * finished record can lie behind one being written (docs/recorder-format.md): they cost more than on the heap
 * (bench/results.md), and threads recording into the file at once wait for each other. */

/* Creates (or empties) the file at `path`, maps it shared and initialises the library with the mapping as its record
 * buffer, as xdiag_trace_init(size, memory) would: sizes below 1024 become 1024, and a size the host lacks the space
 * for (XSYS_E_NOMEMORY) is halved while the half is 1024 or more. The file holds a header with the part layout, the
 * four parts and the newest system-information document: every build of the cached document (xdiag_trace_ready, a
 * getter after a change, a log header, xdiag_trace_saveSystemInfo) writes it into the file, so names given after the
 * last build may be missing from a recovery; call xdiag_trace_saveSystemInfo after naming threads and registering
 * channels. Drain and save logs as before; a drained or saved part stays readable in the file until it is
 * overwritten. In recorder mode a rebuild without memory (xdiag_trace_init(size, NULL), a "#B" line) stays in the
 * file: a size its part area cannot hold is halved while the half is 1024 or more, else the whole area is used. A
 * rebuild onto caller memory, another xdiag_trace_openRecorder and xdiag_trace_shutdown unmap the file and leave it
 * with what it holds. Returns the status of the first failing step: the host's for the file and the mapping
 * (XSYS_E_INVALID for a null path), else xdiag_trace_init's; on failure nothing stays mapped, and a failed first
 * initialisation leaves no buffer. Takes the buffer lock, then the configuration lock. */
XDIAG_API int32_t xdiag_trace_openRecorder(const char* path, uint32_t size) XDIAG_NOEXCEPT;

/* ==== Log files ================================================================================================ *
 * TRC1 logs go to a caller's open stream; the library never opens or closes one. The log writer must be the only
 * drain client while it runs. Each part is drained, scrambled and written under the log-part lock, so a buffer
 * rebuild (xdiag_trace_init, also from an init file's size line) waits for it; a slow stream thus delays rebuilds,
 * never record calls. Each of these calls ends with xstd_bufferedStream_flush: when it succeeds, every byte it
 * wrote has been handed to the operating system; a failure to hand them over is its status. */

/* Writes "TRC1", the thirteen header words and the scrambled system-information block; *state becomes the
 * scrambler state after the block (a null state: the header is written with a state of its own). */
XDIAG_API int32_t xdiag_trace_writeLogHeader(xstd_stream* stream, uint32_t* state) XDIAG_NOEXCEPT;
/* A whole log: the header, then up to four drained parts, scrambled in place. */
XDIAG_API int32_t xdiag_trace_saveLog(xstd_stream* stream) XDIAG_NOEXCEPT;
/* Drains up to four parts, scrambles them with *state and appends them. A null stream or state is refused with
 * XSYS_E_INVALID before anything is drained, so no part is lost to it. */
XDIAG_API int32_t xdiag_trace_appendLog(xstd_stream* stream, uint32_t* state) XDIAG_NOEXCEPT;
/* Scrambles (or descrambles) `size` bytes from `input` into `output` (which may be `input`) with *state, which
 * moves on by one step per byte. The format's one scrambler, shared by writers and readers. Null pointers: nothing
 * happens. */
XDIAG_API void xdiag_trace_scramble(uint32_t* state, const uint8_t* input, uint8_t* output, size_t size) XDIAG_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* XDIAG_H */
