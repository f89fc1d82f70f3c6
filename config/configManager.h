#pragma once
#include <QString>
#include <optional>

// A settings value keeps its kind: an integer is written back as an integer.
class Number {
public:
    Number() = default;
    Number(int v) : integer(true), i(v) {}
    Number(qint64 v) : integer(true), i(v) {}
    Number(double v) : integer(false), d(v) {}
    bool isInteger() const { return integer; }
    qint64 toInt() const { return integer ? i : static_cast<qint64>(d); }
    double toDouble() const { return integer ? static_cast<double>(i) : d; }
    QString toText() const;
    bool operator==(const Number& o) const { return integer == o.integer && (integer ? i == o.i : d == o.d); }

private:
    bool integer = true;
    qint64 i = 0;
    double d = 0.0;
};

extern const char* const CONFIG_PATH;

void ReadConfig();
Number Get(const QString& key, const Number& def);
// Stores the value and rewrites the file; false when the file could not be written.
bool Set(const QString& key, const Number& value);
bool SaveConfig();
std::optional<Number> num(const QString& s);
// Shortest text that reads back to the same double, with a point or an exponent.
QString format_decimal(double v);
