#include <QCoreApplication>
#include <gtest/gtest.h>

// Every test binary runs inside a Qt application object, so that signals, timers,
// network access and QtConcurrent behave as they do in the program.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
