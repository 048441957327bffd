#include "design/QtFileDialogs.h"

#include <gtest/gtest.h>

using namespace vm;

namespace {

TEST(QtFileDialogsTest, OffersOneFilterPerKindAndOneForAllOfThem)
{
    EXPECT_EQ(nameFilters({FileKind::png}), QStringList{"PNG image (*.png)"});
    EXPECT_EQ(
        nameFilters({FileKind::png, FileKind::jpeg, FileKind::heic, FileKind::webp}),
        (QStringList{"All supported files (*.png *.jpg *.jpeg *.heic *.heif *.webp)", "PNG image (*.png)",
                     "JPEG image (*.jpg *.jpeg)", "HEIC image (*.heic *.heif)", "WebP image (*.webp)"}));
    EXPECT_EQ(nameFilters({FileKind::mpeg4, FileKind::quickTime}),
              (QStringList{"All supported files (*.mp4 *.m4v *.mov)", "MPEG-4 movie (*.mp4 *.m4v)",
                           "QuickTime movie (*.mov)"}));
}

} // namespace
