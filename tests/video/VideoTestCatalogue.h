#pragma once

// The catalogue's model by its id, for tests: a missing id fails the test instead of the lookup.

#include "video/VideoCatalogue.h"

#include <QString>
#include <gtest/gtest.h>

namespace vm::test {

inline const VideoModel &catalogueModel(const QString &id)
{
    const VideoModel *model = catalogueVideoModel(id);
    EXPECT_NE(model, nullptr) << id.toStdString();
    return *model;
}

} // namespace vm::test
