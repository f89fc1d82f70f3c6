/*
 * Checks how the text of a patch list becomes ordered pairs of name and value, and how a reserved
 * entry such as Version or PatchUrl is taken out of them. parse_patch_list builds a PatchList,
 * take_reserved returns a value and removes its entry, and entries() shows what is left. Both
 * functions are driven by tables of cases; the last test works on the list directly, to see that
 * lookups by name survive a removal.
 */
#include "patcher/release/patchlist.h"

#include <gtest/gtest.h>

// Readable failure messages for Qt strings.
void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

using Entries = QVector<QPair<QString, QString>>;

struct ParseCase {
    const char* label;
    QString text;
    Entries expected;
};

// Lets GoogleTest print a failing parameter by its label; without an operator<< it would fall back
// to dumping the object's bytes.
std::ostream& operator<<(std::ostream& os, const ParseCase& c) {
    return os << c.label;
}

class ParsePatchList : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsePatchList, EntriesInOrder) {
    EXPECT_EQ(parse_patch_list(GetParam().text).entries(), GetParam().expected);
}

const QString BOM = QString(QChar(0xFEFF));

// A line of only a tab is dropped as blank, although "\tvalue" is kept with an empty name: a line
// counts as blank by its whole text, not by its name.
INSTANTIATE_TEST_SUITE_P(
    Table, ParsePatchList,
    ::testing::Values(
        ParseCase{"lf", "Version\t30\nbin/a.exe\t0a1b2c3d\n", {{"Version", "30"}, {"bin/a.exe", "0a1b2c3d"}}},
        ParseCase{"crlf keeps cr on values",
                  "Version\t30\r\nbin/a.exe\t0a1b2c3d\r\n",
                  {{"Version", "30\r"}, {"bin/a.exe", "0a1b2c3d\r"}}},
        ParseCase{"no final newline", "a.txt\t00000000", {{"a.txt", "00000000"}}},
        ParseCase{
            "text after second tab ignored", "a.txt\tdeadbeef\tcomment\tmore\n", {{"a.txt", "deadbeef"}}},
        ParseCase{"line without tab ignored", "garbage line\na.txt\t1\n", {{"a.txt", "1"}}},
        ParseCase{"blank and whitespace lines ignored", "\n   \n\t\n \r\na.txt\t1\n\n", {{"a.txt", "1"}}},
        ParseCase{"later value at earlier position",
                  "a.txt\t1\nb.txt\t2\na.txt\t3\n",
                  {{"a.txt", "3"}, {"b.txt", "2"}}},
        ParseCase{"names untrimmed", " a.txt\t1\na.txt \t2\n", {{" a.txt", "1"}, {"a.txt ", "2"}}},
        ParseCase{"byte-order mark stays in first name", BOM + "Version\t30\n", {{BOM + "Version", "30"}}},
        ParseCase{"empty value kept", "PatchUrl\t\n", {{"PatchUrl", ""}}},
        ParseCase{"empty name kept", "\tvalue\n", {{"", "value"}}},
        ParseCase{"non-ascii name",
                  QString::fromUtf8("dati/città.txt\t1\n"),
                  {{QString::fromUtf8("dati/città.txt"), "1"}}},
        ParseCase{"empty text", "", {}}, ParseCase{"only junk", "no tabs here\n  \n", {}}));

struct TakeCase {
    const char* label;
    QString text;
    QString name;
    // std::nullopt means that nothing was taken, which is not the same as an empty string. A value
    // of "\r" is not empty, so it is taken and comes back as "", while a value that is empty from
    // the start gives std::nullopt and its entry stays.
    std::optional<QString> result;
    Entries remaining;
};

std::ostream& operator<<(std::ostream& os, const TakeCase& c) {
    return os << c.label;
}

class TakeReserved : public ::testing::TestWithParam<TakeCase> {};

TEST_P(TakeReserved, ValueAndRemainder) {
    PatchList list = parse_patch_list(GetParam().text);
    // Must come before the check of the entries, since take_reserved changes the list it is given.
    EXPECT_EQ(take_reserved(list, GetParam().name), GetParam().result);
    EXPECT_EQ(list.entries(), GetParam().remaining);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TakeReserved,
    ::testing::Values(
        TakeCase{"present", "Version\t31\na.txt\t1\n", "Version", QString("31"), {{"a.txt", "1"}}},
        TakeCase{"cr removed",
                 "PatchUrl\thttp://h/\r\na.txt\t1\r\n",
                 "PatchUrl",
                 QString("http://h/"),
                 {{"a.txt", "1\r"}}},
        TakeCase{"empty value stays",
                 "PatchUrl\t\na.txt\t1\n",
                 "PatchUrl",
                 std::nullopt,
                 {{"PatchUrl", ""}, {"a.txt", "1"}}},
        TakeCase{"absent", "a.txt\t1\n", "Version", std::nullopt, {{"a.txt", "1"}}},
        TakeCase{"only cr is taken and cleaned to empty", "Version\t\r\n", "Version", QString(""), {}},
        TakeCase{
            "inner spaces kept", "NewPatchUrl\t http://h/x \n", "NewPatchUrl", QString(" http://h/x "), {}}));

// Removing b moves c from index 2 to 1 and d from 3 to 2, so any position remembered for a name
// has to move with them.
TEST(PatchListMap, LookupsStayRightAfterRemovingFromTheMiddle) {
    PatchList list = parse_patch_list("a\t1\nb\t2\nc\t3\nd\t4\n");
    ASSERT_TRUE(list.remove("b"));
    EXPECT_FALSE(list.remove("b"));
    EXPECT_EQ(list.value("c"), QString("3"));
    EXPECT_EQ(list.value("d"), QString("4"));
    list.insert("c", "30");  // must update c in place, not a stale slot
    list.insert("e", "5");
    // The update of c keeps its place between a and d, and the new name e goes to the end.
    EXPECT_EQ(list.entries(), (Entries{{"a", "1"}, {"c", "30"}, {"d", "4"}, {"e", "5"}}));
    EXPECT_EQ(list.value("b"), std::nullopt);
}

}  // namespace
