#include "config/configManager.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QVector>
#include <charconv>
#include <cmath>
#include <limits>

#include "config/temporaries.h"

const char* const CONFIG_PATH = "drovan.cfg";

namespace {

// One line of the file as it will be written back: an entry (by key) or a line kept verbatim.
// A repeated key is an entry on each of its lines, all written with the one value it has.
struct Line {
    bool entry = false;
    QString key;
    QByteArray raw;     // kept line, without its line end
    QByteArray ending;  // a kept line's own line end (none on a last line without one)
    QByteArray tail;    // an entry's text after its second field, written back unchanged
    QByteArray rawKey;  // an entry's key as the file spelled it, whatever its encoding
};

struct Document {
    QVector<QPair<QString, Number>> configData;
    QVector<Line> lines;
    // Integers too large to hold, by key, written back as the file spelled them until set.
    QHash<QString, QByteArray> rawValues;
    // Where new keys go: before the first line the reader stopped at, so they are read back.
    int insertAt = -1;
    bool unreadable = false;

    int find(const QString& key) const {
        for (int i = 0; i < configData.size(); ++i)
            if (configData[i].first == key) return i;
        return -1;
    }
};

Document& doc() {
    static Document d;
    return d;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Splits off the first two whitespace-separated fields; `tail` gets everything after field two.
QList<QByteArray> first_fields(const QByteArray& line, QByteArray* tail) {
    QList<QByteArray> fields;
    int i = 0;
    const int n = line.size();
    while (fields.size() < 2) {
        while (i < n && is_space(line[i])) ++i;
        if (i >= n) break;
        int start = i;
        while (i < n && !is_space(line[i])) ++i;
        fields << line.mid(start, i - start);
    }
    *tail = line.mid(i);
    return fields;
}

// CR LF, LF and a lone CR each end a line; every line comes with the ending it had.
QVector<QPair<QByteArray, QByteArray>> split_lines(const QByteArray& content) {
    QVector<QPair<QByteArray, QByteArray>> lines;
    int start = 0;
    const int n = content.size();
    for (int i = 0; i < n; ++i) {
        if (content[i] != '\r' && content[i] != '\n') continue;
        const int endLength = content[i] == '\r' && i + 1 < n && content[i + 1] == '\n' ? 2 : 1;
        lines.append({content.mid(start, i - start), content.mid(i, endLength)});
        i += endLength - 1;
        start = i + 1;
    }
    if (start < n) lines.append({content.mid(start), QByteArray()});
    return lines;
}

}  // namespace

QString format_decimal(double v) {
    if (std::isnan(v)) return QStringLiteral("nan");
    if (std::isinf(v)) return v < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const auto e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    const int exponent = std::stoi(sci.substr(e + 1));
    std::string sign;
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    std::string out;
    if (exponent < -4 || exponent >= 16) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += ebuf;
    } else if (exponent < 0) {
        out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else {
        const size_t intLen = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= intLen) {
            out = digits + std::string(intLen - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, intLen) + "." + digits.substr(intLen);
        }
    }
    return QString::fromStdString(sign + out);
}

QString Number::toText() const {
    return integer ? QString::number(i) : format_decimal(d);
}

std::optional<Number> num(const QString& s) {
    static const QRegularExpression wholeNumber(QStringLiteral("^[+-]?[0-9]+$"));
    // Plain decimal notation only: no group separators, no hexadecimal.
    static const QRegularExpression decimal(
        QStringLiteral(
            "^[+-]?(?:[0-9]+\\.?[0-9]*|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?$|^[+-]?(?:inf|infinity|nan)$"),
        QRegularExpression::CaseInsensitiveOption);
    const QString text = s.trimmed();
    bool ok = false;
    if (wholeNumber.match(text).hasMatch()) {
        // An integer too large to hold is still a number, so the keys after it are read; its
        // value saturates (the reader keeps its text for the rewrite).
        const qint64 v = text.toLongLong(&ok);
        if (ok) return Number(v);
        return Number(text.startsWith(QLatin1Char('-')) ? std::numeric_limits<qint64>::min()
                                                        : std::numeric_limits<qint64>::max());
    }
    if (!decimal.match(text).hasMatch()) return std::nullopt;
    const double d = QLocale::c().toDouble(text, &ok);
    if (ok) return Number(d);
    return std::nullopt;
}

void ReadConfig() {
    Document& d = doc();
    d = Document();
    QFile file(QString::fromLatin1(CONFIG_PATH));
    if (!file.exists()) return;
    // A file that is there but cannot be read (held open by the game, say) must not be
    // replaced later by a file that holds only what the launcher knows.
    d.unreadable = true;
    if (!file.open(QIODevice::ReadOnly)) return;
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError) return;
    d.unreadable = false;
    bool reading = true;
    for (const auto& [line, ending] : split_lines(content)) {
        Line kept;
        kept.raw = line;
        kept.ending = ending;
        if (reading) {
            QByteArray tail;
            const QList<QByteArray> fields = first_fields(line, &tail);
            if (fields.size() >= 2) {
                const QString key = QString::fromUtf8(fields[0]);
                const std::optional<Number> value = num(QString::fromUtf8(fields[1]));
                if (!value) {
                    // The reader stops here; this line and the rest are carried along untouched.
                    reading = false;
                    d.insertAt = d.lines.size();
                } else {
                    bool fits = false;
                    QString::fromUtf8(fields[1]).toLongLong(&fits);
                    if (value->isInteger() && !fits)
                        d.rawValues.insert(key, fields[1]);
                    else
                        d.rawValues.remove(key);
                    const int at = d.find(key);
                    if (at >= 0)
                        d.configData[at].second = *value;
                    else
                        d.configData.append({key, *value});
                    Line entry;
                    entry.entry = true;
                    entry.key = key;
                    entry.rawKey = fields[0];
                    entry.tail = tail;
                    d.lines.append(entry);
                    continue;
                }
            }
        }
        d.lines.append(kept);
    }
}

Number Get(const QString& key, const Number& def) {
    const Document& d = doc();
    const int at = d.find(key);
    return at >= 0 ? d.configData[at].second : def;
}

bool Set(const QString& key, const Number& value) {
    Document& d = doc();
    d.rawValues.remove(key);
    const int at = d.find(key);
    if (at >= 0) {
        d.configData[at].second = value;
    } else {
        d.configData.append({key, value});
        Line entry;
        entry.entry = true;
        entry.key = key;
        if (d.insertAt >= 0) {
            d.lines.insert(d.insertAt, entry);
            ++d.insertAt;
            // The same key further down was never read; left there it would contradict this one.
            for (int i = d.lines.size() - 1; i >= d.insertAt; --i) {
                QByteArray tail;
                const QList<QByteArray> fields = first_fields(d.lines[i].raw, &tail);
                if (!d.lines[i].entry && !fields.isEmpty() && QString::fromUtf8(fields[0]) == key)
                    d.lines.remove(i);
            }
        } else {
            d.lines.append(entry);
        }
    }
    return SaveConfig();
}

bool SaveConfig() {
    const Document& d = doc();
    if (d.unreadable) return false;
    const QString path = QString::fromLatin1(CONFIG_PATH);
    const QFileInfo info(path);
    // Replacing through a rename would bypass a file the player made read-only; the mode bit
    // is what counts (as on Windows, where the read-only attribute binds administrators too).
    if (info.exists() && (!info.isWritable() || !(info.permissions() & QFileDevice::WriteOwner)))
        return false;
    QByteArray out;
    for (int i = 0; i < d.lines.size(); ++i) {
        const Line& line = d.lines[i];
        if (line.entry) {
            const auto raw = d.rawValues.constFind(line.key);
            out += (line.rawKey.isNull() ? line.key.toUtf8() : line.rawKey) + '\t' +
                   (raw != d.rawValues.constEnd() ? raw.value()
                                                  : d.configData[d.find(line.key)].second.toText().toUtf8()) +
                   line.tail + "\r\n";
        } else {
            const bool last = i + 1 == d.lines.size();
            QByteArray ending = line.ending.isEmpty() && !last ? QByteArray("\r\n") : line.ending;
            // A lone CR that now comes right before an empty LF line (the line between was
            // removed) would read back as one CR LF: the empty line would be lost.
            if (ending == "\r" && !last && !d.lines[i + 1].entry && d.lines[i + 1].raw.isEmpty() &&
                d.lines[i + 1].ending.startsWith('\n'))
                ending = "\r\n";
            out += line.raw + ending;
        }
    }
    // Written beside the file under the launcher's pattern, which a start sweeps after a kill.
    auto file = std::make_unique<QTemporaryFile>(temporary_template(path));
    if (!file->open()) return false;
    file->setPermissions(info.exists()
                             ? info.permissions()
                             : QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                   QFileDevice::WriteUser | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    if (file->write(out) != out.size() || !file->flush()) return false;
    return install_temporary(std::move(file), path, nullptr);
}
