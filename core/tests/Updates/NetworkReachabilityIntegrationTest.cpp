#include <gtest/gtest.h>

#include <sched.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "ProcessTestSupport.h"
#include "Updates/NetworkReachability.h"

using namespace stagora;
using namespace std::chrono_literals;

// A thread that moves into a network namespace of its own has nothing but a loopback interface
// that is down: no route, so the monitor made there must report the network unreachable.
TEST(NetworkReachabilityIntegrationTest, ANamespaceWithoutRoutesIsUnreachable) {
    std::optional<bool> reachable;
    int unshareError = 0;
    std::thread isolated([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            unshareError = errno;
            return;
        }
        NetworkReachability reachability;
        stagora::testing::eventually([&] { return !reachability.isReachable(); }, 10s);
        reachable = reachability.isReachable();
    });
    isolated.join();
    if (unshareError != 0) GTEST_SKIP() << "no network namespace allowed here (errno " << unshareError << ")";
    ASSERT_TRUE(reachable.has_value());
    EXPECT_FALSE(*reachable);
}
