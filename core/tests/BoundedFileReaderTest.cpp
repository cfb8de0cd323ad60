#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include "Platform/BoundedFileReader.h"
#include "Platform/FileDescriptor.h"
#include "SecureFiles/SecureLocalFileReader.h"
#include "TestFolder.h"

using namespace stagora;
namespace fs = std::filesystem;

namespace {

// What a read may keep for a four-byte file: far below any of the limits used here.
constexpr std::size_t smallBuffer = 4096;

}  // namespace

// The buffer follows the file, never the limit: a tiny file read under a limit far
// beyond the machine's memory is read, and what is kept is tiny.
TEST(BoundedFileReaderTest, AHugeLimitAllocatesForTheFileNotForTheLimit) {
    TestFolder folder;
    fs::permissions(folder.path(), fs::perms(0700));
    const fs::path file = folder / "heartbeat";
    TestFolder::write(file, "beat", 0600);

    BoundedFileReader::Rules rules;
    rules.minimumBytes = 1;
    for (std::int64_t limit : {std::int64_t{64} << 20, std::numeric_limits<std::int64_t>::max() / 2,
                               std::numeric_limits<std::int64_t>::max()}) {
        rules.maximumBytes = limit;
        BoundedFileReader::Result result;
        ASSERT_NO_THROW(result = BoundedFileReader::read(file, rules)) << limit;
        ASSERT_TRUE(result) << limit;
        EXPECT_EQ(result.bytes, "beat") << limit;
        EXPECT_LT(result.bytes.capacity(), smallBuffer) << limit;

        std::optional<SecureLocalFileSnapshot> snapshot;
        ASSERT_NO_THROW(snapshot = SecureLocalFileReader::read(file, limit, 0600)) << limit;
        ASSERT_TRUE(snapshot) << limit;
        EXPECT_EQ(snapshot->data, "beat") << limit;
    }

    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::string out;
    ASSERT_EQ(BoundedFileReader::readAtMost(fd.get(), std::numeric_limits<std::size_t>::max() / 2, out), 0);
    EXPECT_EQ(out, "beat");
    EXPECT_LT(out.capacity(), smallBuffer);
}

// Descriptors whose size says nothing about their content (a pipe, a /proc file that
// reports 0 bytes) are read in growing steps, still bounded by the limit.
TEST(BoundedFileReaderTest, DescriptorsWithoutAKnownSizeAreReadWholeUpToTheLimit) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string sent(10000, 'p');
    ASSERT_EQ(::write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    ::close(fds[1]);
    auto piped = BoundedFileReader::readUpTo(fds[0], std::numeric_limits<std::size_t>::max() / 2);
    ::close(fds[0]);
    ASSERT_TRUE(piped);
    EXPECT_EQ(*piped, sent);

    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    ::close(fds[1]);
    std::string out;
    ASSERT_EQ(BoundedFileReader::readAtMost(fds[0], 5000, out), 0);
    ::close(fds[0]);
    EXPECT_EQ(out.size(), 5001u) << "one byte past the limit tells that the source is longer";

    // /proc/self/status is well over a kilobyte while its size reads 0.
    FileDescriptor status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(status);
    auto text = BoundedFileReader::readUpTo(status.get(), 1 << 20);
    ASSERT_TRUE(text);
    EXPECT_GT(text->size(), 1024u);
    EXPECT_NE(text->find("\nPid:"), std::string::npos);
    EXPECT_NE(text->find("\nVmRSS:"), std::string::npos);
}
