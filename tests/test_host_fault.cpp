// Fault injection: each service fails after its skip count for its count, with the injected status, and clear
// disarms everything.
#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "xstd.h"
#include "xsys.h"

namespace {

// Arms a named service with a skip count, a failure count and a status, then checks the status of
// the calls that follow. A table pairs each service name with a small function that calls it once,
// and the parameterized tests run over that table with objects their fixture builds anew for each
// test. The remaining tests cover refused injections, the state left by a failed call, and
// counting across threads. An armed fault outlasts the call that armed it, so both fixtures clear
// in TearDown.
constexpr int32_t kInjected = static_cast<int32_t>(0x80ff0042);

class HostFault : public ::testing::Test {
protected:
    void TearDown() override { xsys_fault_clear(); }
};

// One call of each service, with valid arguments; the result is its status.
struct ServiceCall {
    // Doubles as the injection key and as the test's name suffix, so it has to be unique within
    // the table.
    const char* service;
    int32_t (*call)();
};

// The service functions take no arguments and find their objects here. HostFaultService builds
// them before each test; calling those functions outside that fixture would use objects that are
// not set up.
xsys_mutex g_mutex;
xstd_vector8 g_vector;
xstd_stream* g_memory;
xstd_stream* g_reader;

int32_t call_memory_alloc()
{
    void* block = nullptr;
    const int32_t status = xsys_memory_alloc_internal(32, &block);
    xsys_memory_free_internal(&block);
    return status;
}
int32_t call_mutex_construct()
{
    xsys_mutex mutex;
    const int32_t status = xsys_mutex_construct(&mutex, 0, 0);
    // A mutex whose construction was made to fail is not destructed.
    if (status >= 0)
        xsys_mutex_destruct(&mutex);
    return status;
}
int32_t call_mutex_wait()
{
    const int32_t status = xsys_mutex_wait(&g_mutex, nullptr);
    // Only a wait that succeeded is undone; otherwise the unlock would release a level that was
    // never taken.
    if (status >= 0)
        xsys_mutex_unlock(&g_mutex);
    return status;
}
int32_t call_timer_init()
{
    xsys_timer timer{};
    return xsys_timer_init(&timer, 0);
}
int32_t call_timer_getTicks()
{
    // The timer is filled in by hand instead of through xsys_timer_init, so a fault armed for
    // timer_init cannot disturb this call.
    xsys_timer timer{1000000000u, 1};
    uint64_t rate = 0;
    return xsys_timer_getTimerTicksPerSecond(&timer, &rate);
}
int32_t call_vector()
{
    const uint8_t byte = 7;
    return xstd_vector8_pushBack(&g_vector, &byte);
}
int32_t call_stream_write() { return xstd_bufferedStream_writeAll(g_memory, 3, "abc"); }
int32_t call_stream_flush() { return xstd_bufferedStream_flush(g_memory); }
int32_t call_stream_read()
{
    char line[80];
    int32_t count = 79;
    return xstd_iostream_readBuffer(g_reader, line, &count);
}
int32_t call_bufferedStream_new()
{
    xstd_stream* reader = nullptr;
    const int32_t status = xstd_bufferedStream_new(&reader, g_memory, 80, 0);
    xstd_stream_close(reader);
    return status;
}
int32_t call_bufferedStream_setWindow() { return xstd_bufferedStream_setWindow(g_reader, 0, -1, 1); }
int32_t call_printfAHooks_init()
{
    xsys_printfAHooks hooks;
    return xsys_printfAHooks_init(&hooks);
}
int32_t call_printfASetHooks()
{
    const xsys_printfAHooks hooks{};
    return xsys_printfASetHooks(&hooks);
}

// Serves both as the parameter list and as the set of bystanders in OtherServicesAreNotHit, so a
// new entry is covered by each parameterized test.
const ServiceCall kServices[] = {
    {"memory_alloc", call_memory_alloc},
    {"mutex_construct", call_mutex_construct},
    {"mutex_wait", call_mutex_wait},
    {"timer_init", call_timer_init},
    {"timer_getTicks", call_timer_getTicks},
    {"vector", call_vector},
    {"stream_write", call_stream_write},
    {"stream_flush", call_stream_flush},
    {"stream_read", call_stream_read},
    {"bufferedStream_new", call_bufferedStream_new},
    {"bufferedStream_setWindow", call_bufferedStream_setWindow},
    {"printfAHooks_init", call_printfAHooks_init},
    {"printfASetHooks", call_printfASetHooks},
};

class HostFaultService : public ::testing::TestWithParam<ServiceCall> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(xsys_mutex_construct(&g_mutex, 0, 0), 0);
        ASSERT_EQ(xstd_vector8_constructEmpty(&g_vector), 0);
        // The memory stream comes before the reader built on it, and TearDown closes them in the
        // reverse order.
        ASSERT_EQ(xstd_memoryStream_newFromBytes(&g_memory, "a\nb\nc\nd\ne\n", 10), 0);
        ASSERT_EQ(xstd_bufferedStream_new(&g_reader, g_memory, 80, 0), 0);
    }
    void TearDown() override
    {
        // Comes first because OtherServicesAreNotHit ends with its fault still armed, and the
        // cleanup should not run under it.
        xsys_fault_clear();
        xstd_stream_close(g_reader);
        xstd_stream_close(g_memory);
        xstd_vector8_destruct(&g_vector);
        xsys_mutex_destruct(&g_mutex);
    }
};

TEST_P(HostFaultService, FailsAfterSkipForCountWithTheInjectedStatus)
{
    const ServiceCall& service = GetParam();
    // Skip 2, count 2: calls one and two succeed, three and four return the injected status, and
    // five succeeds again.
    ASSERT_EQ(xsys_fault_inject(service.service, 2, 2, kInjected), 0);
    EXPECT_GE(service.call(), 0);
    EXPECT_GE(service.call(), 0);
    EXPECT_EQ(service.call(), kInjected);
    EXPECT_EQ(service.call(), kInjected);
    EXPECT_GE(service.call(), 0) << "the count is used up";
}

TEST_P(HostFaultService, ClearDisarms)
{
    const ServiceCall& service = GetParam();
    // After one failure 99 of the 100 are left, so the later success can only come from the clear.
    ASSERT_EQ(xsys_fault_inject(service.service, 0, 100, kInjected), 0);
    EXPECT_EQ(service.call(), kInjected);
    xsys_fault_clear();
    EXPECT_GE(service.call(), 0);
}

TEST_P(HostFaultService, OtherServicesAreNotHit)
{
    const ServiceCall& armed = GetParam();
    ASSERT_EQ(xsys_fault_inject(armed.service, 0, 100, kInjected), 0);
    // The names are compared as strings, and the armed service itself is left out.
    for (const ServiceCall& other : kServices)
        if (std::string(other.service) != armed.service) {
            EXPECT_GE(other.call(), 0) << other.service << " failed while " << armed.service << " was armed";
        }
}

// GoogleTest accepts only letters, digits and underscores in such names, which the service names
// satisfy.
INSTANTIATE_TEST_SUITE_P(AllServices, HostFaultService, ::testing::ValuesIn(kServices),
                         [](const ::testing::TestParamInfo<ServiceCall>& info) { return info.param.service; });

// Each refused call has one bad argument. "memory" shows that a prefix of a service name is not
// enough, and 0 and 5 that the status must be negative, as kInjected is.
TEST_F(HostFault, UnknownServiceAndNonNegativeStatusAreRefused)
{
    EXPECT_EQ(xsys_fault_inject("no_such_service", 0, 1, kInjected), XSYS_E_INVALID);
    EXPECT_EQ(xsys_fault_inject("memory", 0, 1, kInjected), XSYS_E_INVALID);
    EXPECT_EQ(xsys_fault_inject(nullptr, 0, 1, kInjected), XSYS_E_INVALID);
    EXPECT_EQ(xsys_fault_inject("memory_alloc", 0, 1, 0), XSYS_E_INVALID);
    EXPECT_EQ(xsys_fault_inject("memory_alloc", 0, 1, 5), XSYS_E_INVALID);
    EXPECT_EQ(xsys_fault_inject("memory_alloc", -1, 1, kInjected), XSYS_E_INVALID);
    EXPECT_EQ(xsys_fault_inject("memory_alloc", 0, -1, kInjected), XSYS_E_INVALID);
    void* block = nullptr;
    EXPECT_EQ(xsys_memory_alloc_internal(8, &block), 0) << "a refused injection arms nothing";
    xsys_memory_free_internal(&block);
}

TEST_F(HostFault, InjectedFailureDoesNothing)
{
    ASSERT_EQ(xsys_fault_inject("memory_alloc", 0, 1, kInjected), 0);
    // Starts non-null, so the null found afterwards must have been written by the failing call.
    void* block = &block;
    EXPECT_EQ(xsys_memory_alloc_internal(8, &block), kInjected);
    EXPECT_EQ(block, nullptr);

    xstd_vector8 vector;
    ASSERT_EQ(xstd_vector8_constructEmpty(&vector), 0);
    const uint8_t bytes[] = {1, 2, 3};
    ASSERT_EQ(xstd_vector8_insert(&vector, nullptr, bytes, bytes + 3), 0);
    ASSERT_EQ(xsys_fault_inject("vector", 0, 1, kInjected), 0);
    // Clearing is hit by the same "vector" service as the pushBack in call_vector, and the three
    // bytes must survive.
    EXPECT_EQ(xstd_vector8_clear(&vector), kInjected);
    size_t size = 0;
    ASSERT_EQ(xstd_vector8_getSize(&vector, &size), 0);
    EXPECT_EQ(size, 3u);
    xstd_vector8_destruct(&vector);

    xstd_stream* memory = nullptr;
    ASSERT_EQ(xstd_memoryStream_new(&memory), 0);
    ASSERT_EQ(xsys_fault_inject("stream_write", 0, 1, kInjected), 0);
    EXPECT_EQ(xstd_bufferedStream_writeAll(memory, 3, "abc"), kInjected);
    const uint8_t* data = nullptr;
    ASSERT_EQ(xstd_memoryStream_getBytes(memory, &data, &size), 0);
    // size still held 3 from the vector check, so the 0 is the stream's own answer.
    EXPECT_EQ(size, 0u);
    xstd_stream_close(memory);
}

TEST_F(HostFault, CountsAreExactUnderConcurrentCalls)
{
    // Four threads make 400 calls, more than the 150 that skip and count use up together. However
    // the threads interleave, exactly 50 must fail; a counter update lost between threads would
    // change that number.
    ASSERT_EQ(xsys_fault_inject("memory_alloc", 100, 50, kInjected), 0);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                if (call_memory_alloc() == kInjected)
                    ++failures;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 50);
}

} // namespace
