/*
 * Checks how free space is found for a folder that may not exist yet: the path is climbed to an
 * existing ancestor, and that ancestor's volume is measured. The tests use real temporary folders
 * and the real disk.
 */
#include "diffusion/FreeSpace.h"

#include <QDir>
#include <QFile>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm;

TEST(FreeSpace, NearestExistingFolderClimbsToWhatExists)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("Documents/huggingface")));
    QFile file(root.filePath(QStringLiteral("plain-file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    // Links in the temporary path are resolved first, so the text comparisons hold whether or not
    // the climb resolves them.
    const QString base = QDir(root.path()).canonicalPath();
    EXPECT_EQ(nearestExistingFolder(base + QStringLiteral("/Documents/huggingface")),
              base + QStringLiteral("/Documents/huggingface"));
    EXPECT_EQ(nearestExistingFolder(base + QStringLiteral("/Documents/huggingface/models/owner/name")),
              base + QStringLiteral("/Documents/huggingface"));
    // A plain file exists but is no folder, so the climb must go past it.
    EXPECT_EQ(nearestExistingFolder(base + QStringLiteral("/plain-file/below")), base);
    EXPECT_EQ(nearestExistingFolder(QStringLiteral("/")), QStringLiteral("/"));
    EXPECT_EQ(nearestExistingFolder(QString()), QString());
}

TEST(FreeSpace, VolumeOfAFolderNotYetCreatedIsItsAncestorsVolume)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const auto available =
        VolumeFreeSpaceProvider().availableBytes(root.filePath(QStringLiteral("not/yet/made")));
    ASSERT_TRUE(available.hasValue());
    // A successful query can still carry no figure, so both layers are checked before the value is
    // read.
    ASSERT_TRUE(available.value().has_value());
    const qint64 direct = QStorageInfo(root.path()).bytesAvailable();
    // Other processes write meanwhile; the figures must still be of the same volume.
    EXPECT_NEAR(double(*available.value()), double(direct), 64.0 * 1024 * 1024);
    EXPECT_FALSE(QDir(root.filePath(QStringLiteral("not"))).exists()) << "measuring creates nothing";
}

TEST(FreeSpace, UnreadableVolumeIsAnErrorNamingTheFolder)
{
    // An empty path has no ancestor to climb to. The sentence is checked on an error built by
    // hand, with a readable folder name.
    const auto available = VolumeFreeSpaceProvider().availableBytes(QString());
    ASSERT_FALSE(available.hasValue());
    EXPECT_EQ(FreeSpaceError{QStringLiteral("/media/models")}.message(),
              QStringLiteral("The free space on the disk that holds /media/models could not be read."));
}
