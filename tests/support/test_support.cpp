/*
 * Shared support for the test programs: a main that starts a Qt application before GoogleTest
 * runs, and helpers that take relative paths, so a ScratchDir made first decides where write_file
 * and copy_resources put their files.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#ifdef QT_WIDGETS_LIB
#include <QApplication>
using TestApp = QApplication;
#else
#include <QCoreApplication>
using TestApp = QCoreApplication;
#endif

ScratchDir::ScratchDir() : previous(QDir::currentPath()) {
    QDir::setCurrent(dir.path());
}
ScratchDir::~ScratchDir() {
    // Leaving the folder first lets QTemporaryDir, destroyed after this body, remove it.
    QDir::setCurrent(previous);
}

QByteArray read_file(const QString& path) {
    QFile f(path);
    // A file that cannot be opened reads like an empty one.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

void write_file(const QString& path, const QByteArray& data) {
    QFileInfo info(path);
    QDir().mkpath(info.absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(data);
}

int main(int argc, char** argv) {
    // Must come before the application object, which reads it; a platform already set wins.
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    TestApp app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

QByteArray noise(int size, unsigned seed) {
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat with short periods, so higher ones are taken.
        out[i] = static_cast<char>(seed >> 16);
    }
    return out;
}

void copy_resources() {
    const QString source = QStringLiteral(SOURCE_DIR "/resources");
    QDirIterator it(source, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString from = it.next();
        write_file(QStringLiteral("resources/") + QDir(source).relativeFilePath(from), read_file(from));
    }
}
