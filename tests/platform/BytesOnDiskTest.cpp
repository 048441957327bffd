/*
 * Builds a small model folder with one plain file, one file in a hidden folder and two symbolic
 * links, then checks that bytesOnDisk totals the two real files and skips whatever the links lead
 * to.
 */
#include "platform/FreeSpace.h"
#include "tests/support/TestFiles.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm;

namespace {

constexpr std::int64_t MiB = std::int64_t(1) << 20;

// What a model's folder takes is what `du` counts: hidden files (the kept copies of the weights)
// included, a linked file outside never.
TEST(BytesOnDisk, CountsHiddenFilesAndNeverFollowsALink)
{
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const QString folder = temporary.filePath(QStringLiteral("org/model"));
    test::writeFile(folder + QStringLiteral("/unet/weights.safetensors"), QByteArray(MiB, 'u'));
    test::writeFile(folder + QStringLiteral("/.prepared/weights"), QByteArray(3 * MiB, 'w'));
    const QString outside = temporary.filePath(QStringLiteral("outside.bin"));
    test::writeFile(outside, QByteArray(8 * MiB, 'o'));
    ASSERT_TRUE(QFile::link(outside, folder + QStringLiteral("/linked.bin")));
    // This link points at an ancestor of the folder, so a walk that followed it would come round
    // to itself again.
    ASSERT_TRUE(QFile::link(temporary.path(), folder + QStringLiteral("/loop")));

    const std::int64_t bytes = bytesOnDisk(folder);
    // The real files hold 1 + 3 = 4 MiB; following linked.bin would add 8 MiB and break the upper
    // bound.
    EXPECT_GE(bytes, 4 * MiB);
    EXPECT_LT(bytes, 5 * MiB) << "the linked file and the linked folder are not counted";
    EXPECT_EQ(bytesOnDisk(temporary.filePath(QStringLiteral("absent"))), 0);
    EXPECT_EQ(bytesOnDisk(folder + QStringLiteral("/loop")), 0) << "a link to a folder is not the folder";
}

} // namespace
