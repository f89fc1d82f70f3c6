// Invariant: a rewrite keeps every line the reader did not parse, unchanged and in order, and
// every value read before reads back the same after it.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "config/configManager.h"

namespace {

const QString PROBE = QStringLiteral("fuzz.probe");

// The file's lines without their endings: CR LF, LF and a lone CR each end one.
QList<QByteArray> lines_of(const QByteArray& content) {
    QList<QByteArray> lines;
    int start = 0;
    for (int i = 0; i < content.size(); ++i) {
        if (content[i] != '\r' && content[i] != '\n') continue;
        lines << content.mid(start, i - start);
        if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < content.size()) lines << content.mid(start);
    return lines;
}

// The first two fields, separated by spaces, tabs, vertical tabs or form feeds.
QList<QByteArray> fields_of(const QByteArray& line) {
    QList<QByteArray> fields;
    for (const QByteArray& f : line.simplified().split(' '))
        if (!f.isEmpty() && fields.size() < 2) fields << f;
    return fields;
}

QString text_of(const Number& n) {
    return (n.isInteger() ? QStringLiteral("i") : QStringLiteral("d")) + n.toText();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The settings file is read and written in the working folder: a scratch one during each
    // input, libFuzzer's own (with its relative paths) in between.
    static QTemporaryDir dir;
    const QString back = QDir::currentPath();
    if (!dir.isValid() || !QDir::setCurrent(dir.path())) std::abort();
    struct Return {
        QString to;
        ~Return() { QDir::setCurrent(to); }
    } const returning{back};
    const QByteArray content(reinterpret_cast<const char*>(data), static_cast<int>(size));
    {
        QFile file(QString::fromLatin1(CONFIG_PATH));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
            std::abort();
    }
    ReadConfig();

    // The lines the reader leaves as they are: those without two fields, and every line from the
    // first whose second field is not a number on (bar the probe's key, which Set removes there).
    const QList<QByteArray> before = lines_of(content);
    QList<QByteArray> kept;
    QStringList keys;
    bool reading = true;
    bool stopIsProbe = false;
    for (const QByteArray& line : before) {
        const QList<QByteArray> fields = fields_of(line);
        if (reading && fields.size() == 2 && num(QString::fromUtf8(fields[1]))) {
            keys << QString::fromUtf8(fields[0]);
            continue;
        }
        if (reading && fields.size() == 2) {
            reading = false;
            // Set() removes the probe's own unread line; when that is the line the reader stopped
            // at, the lines after it are read from then on, so their values may change.
            stopIsProbe = QString::fromUtf8(fields[0]) == PROBE;
        }
        if (reading || fields.isEmpty() || QString::fromUtf8(fields[0]) != PROBE) kept << line;
    }
    keys.removeAll(PROBE);
    QStringList values;
    for (const QString& key : keys) values << text_of(Get(key, Number(-12345)));

    if (!Set(PROBE, Number(7))) std::abort();
    QFile file(QString::fromLatin1(CONFIG_PATH));
    if (!file.open(QIODevice::ReadOnly)) std::abort();
    const QList<QByteArray> after = lines_of(file.readAll());
    int at = 0;
    for (const QByteArray& line : after)
        if (at < kept.size() && line == kept[at]) ++at;
    if (at != kept.size()) std::abort();

    ReadConfig();
    if (text_of(Get(PROBE, Number(0))) != QStringLiteral("i7")) std::abort();
    for (int i = 0; i < keys.size() && !stopIsProbe; ++i)
        if (text_of(Get(keys[i], Number(-12345))) != values[i]) std::abort();
    return 0;
}
