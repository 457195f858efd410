// Test entry point: a QCoreApplication exists before any test runs, because the socket layer
// and the settings need one. Widget tests link their own main with a QApplication instead.
#include <QCoreApplication>
#include <gtest/gtest.h>

__attribute__((weak)) int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
