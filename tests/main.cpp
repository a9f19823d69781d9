#include <QCoreApplication>

#include <gtest/gtest.h>

// Timers and queued signals of the model need an application object on this thread.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
