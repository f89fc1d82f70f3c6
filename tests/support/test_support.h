#pragma once
#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A scratch folder that becomes the working directory for the test's lifetime.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    QString path() const { return dir.path(); }
    QString file(const QString& name) const { return dir.filePath(name); }

private:
    QTemporaryDir dir;
    QString previous;
};

QByteArray read_file(const QString& path);
void write_file(const QString& path, const QByteArray& data);
// Bytes no compressor shrinks (a fixed pseudo-random sequence), so compressed and delta sizes
// can be steered byte by byte.
QByteArray noise(int size, unsigned seed);
// The source tree's resources folder, copied under the current folder as "resources/".
void copy_resources();
