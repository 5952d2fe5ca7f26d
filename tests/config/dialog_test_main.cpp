#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // No display in CI; an explicit platform from the caller (Xvfb runs) still wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
