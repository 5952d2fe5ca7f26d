/*
 * Checks the encoder and decoder for rows of four texts down to single bytes, then the load and
 * store functions that put those bytes on disk. Expected files are assembled from hex by small
 * helpers, and expect_vector runs them in both directions, so one expectation covers writing and
 * reading. Damaged inputs are matched against the byte offset carried by the read error. The disk
 * tests work in a temporary folder that belongs to the fixture. Two tests fork a child, because a
 * memory cap and giving up root would otherwise stick to the whole test process.
 */
#include "config/prebuilt_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>
#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zandrel::test {
namespace {

// "80 04 5D" -> bytes; spaces are ignored.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Lowest byte first, cut to the given number of bytes: le(65536, 4) gives 00 00 01 00. Bits above
// that width are dropped, so the caller picks a width that holds the value.
QByteArray le(std::uint64_t value, int bytes) {
    QByteArray out;
    for (int i = 0; i < bytes; ++i)
        out.append(char((value >> (8 * i)) & 0xFF));
    return out;
}

// The length counts the content alone, without the nine bytes of code and length in front of it.
// ROW_A in its list is 2 + 33 + 2 = 37 bytes, hence the 25 00 00 ... in the exact vectors.
QByteArray framed(const QByteArray& content) {
    return hex("95") + le(content.size(), 8) + content;
}

// A text written in full and remembered, as the writer emits every text below 65,536 bytes.
QByteArray full_text(const QByteArray& utf8) {
    // The length is that of the UTF-8 bytes and takes one byte up to 255, four bytes from there
    // on: 255 becomes 8C FF, 256 becomes 58 00 01 00 00.
    const QByteArray head =
        utf8.size() <= 255 ? hex("8C") + le(utf8.size(), 1) : hex("58") + le(utf8.size(), 4);
    return head + utf8 + hex("94");
}

// Fits just those rows in which no text is recalled. A repeated empty or one-character Latin-1
// text needs its recall bytes spelled out by the test instead.
QByteArray row_of_full_texts(const QStringList& row) {
    QByteArray out = hex("5D 94 28");
    for (const QString& text : row)
        out += full_text(text.toUtf8());
    return out + hex("65");
}

// Builds the text from raw UTF-16 units, so that a lone surrogate gets in unchanged; decoding
// UTF-8 input would not produce one.
QString text_of_units(std::initializer_list<char16_t> units) {
    QString text;
    for (char16_t unit : units)
        text.append(QChar(unit));
    return text;
}

// Names the first differing byte instead of printing files of 100 KiB.
testing::AssertionResult same_bytes(const QByteArray& actual, const QByteArray& expected) {
    // When one array is a prefix of the other, the loop stops at the shorter size, and the message
    // then shows nothing for the array that ended there.
    qsizetype at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    if (at == actual.size() && at == expected.size())
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "sizes " << actual.size() << " and " << expected.size() << ", first difference at byte " << at
           << ": " << actual.mid(at, 12).toHex(' ').toStdString() << " instead of "
           << expected.mid(at, 12).toHex(' ').toStdString();
}

// Both directions are compared through EXPECT_TRUE, so a mismatch in rows that hold 64 KiB texts
// does not print them.
void expect_vector(const PrebuiltAddresses& rows, const QByteArray& bytes) {
    EXPECT_TRUE(same_bytes(encode_prebuilt_addresses(rows), bytes));
    EXPECT_TRUE(decode_prebuilt_addresses(bytes) == rows);
}

// As the only row of a list, its values are remembered in this order: the outer list 0, the row 1,
// "A" 2, the two addresses 3 and 4, the empty text 5. That is why a second row of empty texts
// reads 68 05 four times.
const QStringList ROW_A{"A", "1.2.3.4", "255.0.0.0", ""};
const QByteArray ROW_A_BYTES = hex("5D 94 28 8C 01 41 94 8C 07 31 2E 32 2E 33 2E 34 94"
                                   "8C 09 32 35 35 2E 30 2E 30 2E 30 94 8C 00 94 65");

// ------------------------------------------------------------------------------------------ exact bytes

struct Vector {
    // Becomes the last part of the test's name, so it has to be unique within the suite and made
    // of letters and digits.
    const char* name;
    PrebuiltAddresses rows;
    QByteArray bytes;
};

// GoogleTest finds this by the argument's type and prints the name in place of the contents of the
// struct.
void PrintTo(const Vector& vector, std::ostream* os) {
    *os << vector.name;
}

class PrebuiltFileVector : public testing::TestWithParam<Vector> {};

TEST_P(PrebuiltFileVector, EncodesToAndDecodesFromTheseBytes) {
    expect_vector(GetParam().rows, GetParam().bytes);
}

const QString A_UMLAUT = QString::fromUtf8("\xC3\xA4");
const QString EURO = QString::fromUtf8("\xE2\x82\xAC");

// Indexes are handed out as values are remembered. In the vector with two umlauts and two "x", the
// list is 0, the row 1, the umlaut 2 and "x" 3, so the repeats are 68 02 and 68 03. Recall is
// expected for repeated texts that are empty or a single character up to U+00FF; U+0100 is written
// twice. In the length vector, 128 characters of two bytes make 256 bytes and so need the
// four-byte length. The empty list, with three bytes of content, has no block at all.
INSTANTIATE_TEST_SUITE_P(
    Small, PrebuiltFileVector,
    testing::Values(
        Vector{"EmptyList", {}, hex("80 04 5D 94 2E")},
        Vector{"OneRow", {ROW_A}, hex("80 04 95 25 00 00 00 00 00 00 00 5D 94") + ROW_A_BYTES + hex("61 2E")},
        Vector{"SecondRowOfEmptyTextsIsRecalled",
               {ROW_A, {"", "", "", ""}},
               hex("80 04 95 32 00 00 00 00 00 00 00 5D 94 28") + ROW_A_BYTES +
                   hex("5D 94 28 68 05 68 05 68 05 68 05 65 65 2E")},
        Vector{"OneCharacterLatin1TextsAreRecalled",
               {{A_UMLAUT, A_UMLAUT, "x", "x"}},
               hex("80 04") + framed(hex("5D 94 5D 94 28 8C 02 C3 A4 94 68 02 8C 01 78 94 68 03 65 61 2E"))},
        Vector{"LastLatin1CharacterIsRecalledTheNextIsNot",
               {{QString(QChar(0xFF)), QString(QChar(0xFF)), QString(QChar(0x100)), QString(QChar(0x100))}},
               hex("80 04") +
                   framed(hex("5D 94 5D 94 28 8C 02 C3 BF 94 68 02 8C 02 C4 80 94 8C 02 C4 80 94 65 61 2E"))},
        Vector{"LongerTextsAndTextsAboveLatin1AreWrittenEachTime",
               {{"10.0.0.1", "10.0.0.1", EURO, EURO}},
               hex("80 04") + framed(hex("5D 94") + row_of_full_texts({"10.0.0.1", "10.0.0.1", EURO, EURO}) +
                                     hex("61 2E"))},
        // A lone surrogate keeps its own three bytes; a pair becomes one four-byte character.
        Vector{"Surrogates",
               {{text_of_units({0xD800}), text_of_units({u'a', 0xDC00, u'b'}),
                 text_of_units({0xD83D, 0xDE00}), text_of_units({0xDBFF, 0xDBFF})}},
               hex("80 04") + framed(hex("5D 94 5D 94 28 8C 03 ED A0 80 94 8C 05 61 ED B0 80 62 94"
                                         "8C 04 F0 9F 98 80 94 8C 06 ED AF BF ED AF BF 94 65 61 2E"))},
        Vector{"TextLengthsCountUtf8Bytes",
               {{QString(255, 'a'), QString(256, 'b'), QString(128, QChar(0xE4)), "z"}},
               hex("80 04") +
                   framed(hex("5D 94 5D 94 28 8C FF") + QByteArray(255, 'a') + hex("94 58 00 01 00 00") +
                          QByteArray(256, 'b') + hex("94 58 00 01 00 00") +
                          QString(128, QChar(0xE4)).toUtf8() + hex("94 8C 01 7A 94 65 61 2E"))}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows whose texts are all distinct and at least two characters long, so none of them is recalled.
PrebuiltAddresses distinct_rows(int count, int width = 10) {
    PrebuiltAddresses rows;
    // Row i holds the numbers 4i to 4i + 3, padded with zeros: with width 2, row 0 is 00, 01, 02,
    // 03. The width is a minimum, so 8003 keeps its four digits and no two texts collide.
    for (int i = 0; i < count; ++i) {
        QStringList row;
        for (int column = 0; column < 4; ++column)
            row << QString("%1").arg(i * 4 + column, width, 10, QChar('0'));
        rows << row;
    }
    return rows;
}

TEST(PrebuiltFileBatches, ThousandRowsFormOneBatchAndTheNextRowASecond) {
    // The counts sit on both sides of the batch limit. Two is the smallest that uses a batch, as a
    // one-row list is closed by 61 without a mark. With 1001 rows the single row left over still
    // gets its own 28 and 65.
    for (int count : {2, 1000, 1001, 2001}) {
        SCOPED_TRACE(count);
        const PrebuiltAddresses rows = distinct_rows(count, 2);
        QByteArray content = hex("5D 94");
        for (int i = 0; i < count; ++i) {
            if (i % 1000 == 0)
                content += hex("28");
            content += row_of_full_texts(rows[i]);
            if (i % 1000 == 999 || i == count - 1)
                content += hex("65");
        }
        content += hex("2E");
        // The expectation puts everything into one block, which holds only below 65,536 bytes. The
        // largest case, 2001 rows of width 2, comes to 62,941 bytes; the default width of 10 would
        // exceed the limit.
        ASSERT_LT(content.size(), 65536);
        expect_vector(rows, hex("80 04") + framed(content));
    }
}

TEST(PrebuiltFileRecalls, IndexesFromTwoHundredFiftySixOnAreRecalledWithFourBytes) {
    // The outer list takes index 0 and each row five more, one for itself and four for its texts,
    // so these 60 rows use up the indexes to 300.
    PrebuiltAddresses rows = distinct_rows(60, 2);
    rows << QStringList{"", "", "", ""};
    const QByteArray bytes = encode_prebuilt_addresses(rows);
    // The last row gets index 301 and its first empty text 302 (0x12E).
    EXPECT_TRUE(
        bytes.endsWith(hex("5D 94 28 8C 00 94 6A 2E 01 00 00 6A 2E 01 00 00 6A 2E 01 00 00 65 65 2E")))
        << bytes.right(30).toHex(' ').toStdString();
    EXPECT_EQ(decode_prebuilt_addresses(bytes), rows);
}

// The code 58 and its length leave the block together with the text. The first block ends after
// "m" with 0x11 = 17 bytes, and the next one starts with the 94 that remembers the large text,
// holding four bytes.
TEST(PrebuiltFileBlocks, TextOf65536BytesStandsOutsideEveryBlock) {
    const QByteArray big(65536, 'q');
    const PrebuiltAddresses rows{{"k", "l", "m", QString::fromLatin1(big)}};
    const QByteArray bytes =
        hex("80 04 95 11 00 00 00 00 00 00 00 5D 94 5D 94 28 8C 01 6B 94 8C 01 6C 94 8C 01 6D 94"
            "58 00 00 01 00") +
        big + hex("95 04 00 00 00 00 00 00 00 94 65 61 2E");
    ASSERT_EQ(bytes.size(), 65582);
    expect_vector(rows, bytes);
}

// Only the byte 94 lies between the two texts here, and it is expected without a block header of
// its own, whereas the nine bytes before the first text and those after the second are framed.
TEST(PrebuiltFileBlocks, RememberBetweenTwoLargeTextsStandsBare) {
    const QByteArray big1(65536, 'x');
    const QByteArray big2(70000, 'y');
    const PrebuiltAddresses rows{{"k", QString::fromLatin1(big1), QString::fromLatin1(big2), "m"}};
    const QByteArray bytes = hex("80 04") + framed(hex("5D 94 5D 94 28 8C 01 6B 94")) + hex("58") +
                             le(65536, 4) + big1 + hex("94 58") + le(70000, 4) + big2 +
                             framed(hex("94 8C 01 6D 94 65 61 2E"));
    expect_vector(rows, bytes);
}

TEST(PrebuiltFileBlocks, BlockHolding65536BytesClosesBeforeTheNextItem) {
    // List, row and a text item of 65,531 bytes fill the block to exactly 65,536 bytes, so the next text
    // opens a new block; one byte less, and the block grows past 65,536 with the next text and closes
    // only after it.
    const QByteArray bc = hex("8C 02 62 63 94"), rest = hex("8C 02 64 65 94 8C 02 66 67 94 65 61 2E");
    // The items in front of the text and around it add 11 bytes, so the first block's content is
    // 65,535 bytes for length 65,524 and 65,536 for length 65,525.
    for (const int length : {65524, 65525}) {
        SCOPED_TRACE(length);
        const QByteArray text(length, 'a');
        const PrebuiltAddresses rows{{QString::fromLatin1(text), "bc", "de", "fg"}};
        const QByteArray head = hex("5D 94 5D 94 28 58") + le(length, 4) + text + hex("94");
        // At 65,535 bytes the block still takes in "bc" and closes at 65,540; at 65,536 "bc"
        // already belongs to the second block.
        expect_vector(rows, hex("80 04") + (length == 65525 ? framed(head) + framed(bc + rest)
                                                            : framed(head + bc) + framed(rest)));
    }
}

TEST(PrebuiltFileBlocks, BlockClosesBeforeTheFirstItemAt65536Bytes) {
    // Rows of four ten-byte texts take 56 bytes each; with the two-byte batch boundary after row 1000,
    // row 1170 starts at content byte 65,525, its first text at 65,528 and its second at 65,541, the
    // first item start at or beyond 65,536.
    const PrebuiltAddresses rows = distinct_rows(1500);
    // Checked by position rather than against a full expected file: two header bytes, then 95 at
    // byte 2, its length at 3 to 10 and the content from byte 11.
    const QByteArray bytes = encode_prebuilt_addresses(rows);
    ASSERT_EQ(quint8(bytes[2]), 0x95);
    const quint64 first = qFromLittleEndian<quint64>(bytes.constData() + 3);
    EXPECT_EQ(first, 65541u);
    // The second block's header follows the first block's content directly, and its own content
    // starts nine bytes later at 20 + first. The first item there has to be a ten-byte text, 8C
    // 0A, and the block has to reach the end of the file.
    ASSERT_EQ(quint8(bytes[11 + first]), 0x95);
    EXPECT_EQ(bytes.mid(20 + first, 2), hex("8C 0A"));
    EXPECT_EQ(qFromLittleEndian<quint64>(bytes.constData() + 12 + first), quint64(bytes.size()) - 20 - first);
    EXPECT_EQ(decode_prebuilt_addresses(bytes), rows);
}

// ------------------------------------------------------------------------------------------ read errors

struct BadFile {
    const char* name;
    QByteArray bytes;
    // Where the read error is expected. Mostly this is the code byte of the operation that fails;
    // for a text that is not valid UTF-8 it is the first byte of the bad sequence, for a length
    // cut short the start of the length field, and for input that simply stops the size of the
    // input.
    std::uint64_t offset;
};

class PrebuiltFileReadErrors : public testing::TestWithParam<BadFile> {};

TEST_P(PrebuiltFileReadErrors, GivesTheReadErrorWithTheOffset) {
    // Returning normally is a failure too, hence ADD_FAILURE after the call. The offset is checked
    // twice, in the field and in the message, so the two cannot drift apart.
    try {
        const PrebuiltAddresses rows = decode_prebuilt_addresses(GetParam().bytes);
        ADD_FAILURE() << "decoded " << rows.size() << " rows";
    } catch (const PrebuiltFileReadError& error) {
        EXPECT_EQ(error.offset, GetParam().offset) << error.what();
        EXPECT_NE(std::string(error.what()).find("byte " + std::to_string(GetParam().offset)),
                  std::string::npos)
            << error.what();
    }
}

// Built from ROW_A_BYTES during static initialization, which runs in order of definition within a
// source file, so it has to stay below that constant.
const QByteArray ONE_ROW_FILE = hex("80 04 95 25 00 00 00 00 00 00 00 5D 94") + ROW_A_BYTES + hex("61 2E");
// The same content without a block, so that cutting it short reaches the operations themselves.
const QByteArray ONE_ROW_UNFRAMED = hex("80 04 5D 94") + ROW_A_BYTES + hex("61 2E");

void PrintTo(const BadFile& bad, std::ostream* os) {
    *os << bad.name;
}

// The shape of the rows is judged at the end code, not when a row is filled: three texts in a row
// are reported at byte 16, the position of 2E, and five texts at byte 20. Stack errors are
// reported at once, at the operation that finds the wrong value or mark. Recall works for texts
// alone, so 68 01 fails at byte 7 although index 1 is filled, with the row list itself.
INSTANTIATE_TEST_SUITE_P(
    Table, PrebuiltFileReadErrors,
    testing::Values(
        BadFile{"EmptyFile", {}, 0}, BadFile{"HeaderOnly", hex("80 04"), 2}, BadFile{"OneByte", hex("80"), 0},
        BadFile{"VersionThree", hex("80 03 5D 94 2E"), 0}, BadFile{"NoHeader", hex("5D 94 2E"), 0},
        BadFile{"TruncatedBlock", ONE_ROW_FILE.left(ONE_ROW_FILE.size() - 1), 2},
        BadFile{"TruncatedBeforeEnd", ONE_ROW_UNFRAMED.left(ONE_ROW_UNFRAMED.size() - 1), 38},
        BadFile{"TruncatedInsideText", ONE_ROW_UNFRAMED.left(15), 11},
        BadFile{"UnknownCode", hex("80 04 5D 94 00 2E"), 4},
        BadFile{"VersionLater", hex("80 04 5D 94 80 04 2E"), 4},
        BadFile{"RecallOfUnfilledIndex", hex("80 04 5D 94 5D 94 28 8C 00 94 68 03 68 02 68 02 65 61 2E"), 10},
        BadFile{"RecallOfList", hex("80 04 5D 94 5D 94 28 68 01 68 01 68 01 68 01 65 61 2E"), 7},
        BadFile{"RecallLongBeyondTable", hex("80 04 5D 94 6A FF FF FF FF 2E"), 4},
        BadFile{"RowOfThreeTexts", hex("80 04 5D 94 5D 94 28 8C 00 94 68 02 68 02 65 61 2E"), 16},
        BadFile{"RowOfFiveTexts", hex("80 04 5D 94 5D 94 28 8C 00 94 68 02 68 02 68 02 68 02 65 61 2E"), 20},
        BadFile{"TextInsteadOfRow", hex("80 04 5D 94 8C 00 61 2E"), 7},
        BadFile{"RowHoldingAList", hex("80 04 5D 94 5D 94 28 8C 00 94 68 02 68 02 5D 65 61 2E"), 17},
        BadFile{"TextAsResult", hex("80 04 8C 00 2E"), 4}, BadFile{"NothingAtEnd", hex("80 04 2E"), 2},
        BadFile{"TwoValuesAtEnd", hex("80 04 5D 5D 2E"), 4},
        BadFile{"MarkOpenAtEnd", hex("80 04 5D 28 2E"), 4},
        BadFile{"ShortTextPastEnd", hex("80 04 5D 8C 05 41 42"), 3},
        BadFile{"LongTextPastEnd", hex("80 04 5D 58 FF FF FF FF 41"), 3},
        BadFile{"LengthCutShort", hex("80 04 5D 58 01 00"), 4},
        BadFile{"BlockPastEnd", hex("80 04 95 04 00 00 00 00 00 00 00 5D 94 2E"), 2},
        BadFile{"BlockOfHugeLength", hex("80 04 95 FF FF FF FF FF FF FF FF 5D 94 2E"), 2},
        BadFile{"OverlongUtf8", hex("80 04 5D 94 8C 02 C0 80"), 6},
        BadFile{"Utf8LeadByteFF", hex("80 04 5D 94 8C 03 61 62 FF 94 2E"), 8},
        BadFile{"Utf8BareContinuation", hex("80 04 5D 94 8C 01 80 94 2E"), 6},
        BadFile{"Utf8SequenceCutByLength", hex("80 04 5D 94 8C 02 E2 82 AC 94 2E"), 6},
        BadFile{"Utf8AboveU10FFFF", hex("80 04 5D 94 8C 04 F4 90 80 80 94 2E"), 6},
        BadFile{"Utf8OverlongThreeBytes", hex("80 04 5D 94 8C 03 E0 80 80 94 2E"), 6},
        BadFile{"RememberOnEmptyStack", hex("80 04 94 5D 2E"), 2},
        BadFile{"RememberOnBatchMark", hex("80 04 5D 28 94 65 2E"), 4},
        BadFile{"AddOneWithoutList", hex("80 04 8C 00 8C 00 61 2E"), 6},
        BadFile{"AddOneAcrossMark", hex("80 04 5D 28 8C 00 61 65 2E"), 6},
        BadFile{"AddBatchWithoutMark", hex("80 04 5D 8C 00 65 2E"), 5},
        BadFile{"AddBatchOverText", hex("80 04 5D 8C 00 28 65 2E"), 6},
        BadFile{"AddBatchWithMarkAtBottom", hex("80 04 28 5D 65 2E"), 4}),
    [](const auto& info) { return std::string(info.param.name); });

// The end code finishes the reading, so the five bytes after it are never judged, although FF is
// no known code.
TEST(PrebuiltFileReading, IgnoresBytesAfterEnd) {
    EXPECT_EQ(decode_prebuilt_addresses(ONE_ROW_FILE + hex("FF 00 80 04 2E")), PrebuiltAddresses{ROW_A});
}

TEST(PrebuiltFileReading, TakesNoNoticeOfWhereBlocksStand) {
    // Other writers may frame differently: no blocks at all, a block inside a block, a block mid-row.
    const PrebuiltAddresses expected{ROW_A};
    EXPECT_EQ(decode_prebuilt_addresses(hex("80 04 5D 94") + ROW_A_BYTES + hex("61 2E")), expected);
    // The first block covers just 5D 94, a block of length zero follows, and the row with the
    // closing codes stands in no block.
    EXPECT_EQ(
        decode_prebuilt_addresses(hex("80 04 95 02 00 00 00 00 00 00 00 5D 94 95 00 00 00 00 00 00 00 00") +
                                  ROW_A_BYTES + hex("61 2E")),
        expected);
}

// Values that are not remembered take no index. The row and "A" lack the 94 here, so the empty
// text gets index 1 right after the outer list, and 68 01 recalls it.
TEST(PrebuiltFileReading, AcceptsAddOneAndEmptyBatchesLikeOtherWriters) {
    // Rows built with single appends and an empty batch still form the same list.
    const QByteArray bytes = hex("80 04 5D 94 28 65 5D 8C 01 41 61 8C 00 94 61 68 01 61 68 01 61 61 2E");
    EXPECT_EQ(decode_prebuilt_addresses(bytes), (PrebuiltAddresses{{"A", "", "", ""}}));
}

// None of the lists is remembered here, so index 0 is the first text followed by 94: the empty
// text in the first input, "A" in the second.
TEST(PrebuiltFileReading, KeepsEachListsItemsWhicheverListFillsFirst) {
    // Rows appended one at a time after the list of rows already holds one, and a row that gets its
    // first text singly and the rest in a batch: every list ends with its own items, in order.
    EXPECT_EQ(decode_prebuilt_addresses(hex("80 04 5D 5D 8C 00 94 61 68 00 61 68 00 61 68 00 61 61"
                                            "5D 8C 01 42 61 68 00 61 68 00 61 68 00 61 61 2E")),
              (PrebuiltAddresses{{"", "", "", ""}, {"B", "", "", ""}}));
    // A second mark is opened while the outer batch is still open. The 65 has to close the newest
    // mark and add "A", "C", "A" to the row that already holds its first "A", leaving the outer
    // batch for the last 65.
    EXPECT_EQ(decode_prebuilt_addresses(hex("80 04 5D 28 5D 8C 01 41 94 61 28 68 00 8C 01 43 68 00 65 "
                                            "5D 28 68 00 68 00 68 00 68 00 65 65 2E")),
              (PrebuiltAddresses{{"A", "A", "C", "A"}, {"A", "A", "A", "A"}}));
}

// A child process with capped memory: POSIX only.
#ifndef _WIN32
TEST(PrebuiltFileReading, FileOfNothingButNewListsGivesTheReadErrorInBoundedMemory) {
    // The largest file the reader accepts, opening a list with every byte. It runs in a child whose
    // address space is capped, so a reader that spends a hundred bytes per open list runs out of memory
    // there instead of slowing the whole machine down.
    QByteArray bytes(16 * 1024 * 1024, char(0x5D));
    // After the two header bytes nearly 16 Mi list codes remain and no end code, so the expected
    // error offset is the size of the whole input.
    bytes[0] = char(0x80);
    bytes[1] = char(0x04);
    // The child leaves through _exit on each path, so it never returns into the test runner and
    // does not run the parent's exit handlers or flush its copied output buffers. Its exit code is
    // the only result passed back.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // The sanitizers reserve terabytes of shadow memory up front, so the cap stays off under them.
        long pages = 0;
        // The first number in statm is the size of the address space in pages. If it cannot be
        // read, pages stays 0 and the child exits with 4 rather than run without a cap.
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        // The limit counts everything already mapped, including the 16 MiB input, so the 512 MiB
        // are added to the present size. A hundred bytes for each open list would need about 1,600
        // MiB.
        const rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(512) << 20);
        const rlimit limit{cap, cap};
        if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(4);
#endif
        try {
            decode_prebuilt_addresses(bytes);
            _exit(1);
        } catch (const PrebuiltFileReadError& error) {
            // Any other offset counts as a failure: a reader that gave up early, for example at a
            // nesting limit, would exit with 2.
            _exit(error.offset == std::uint64_t(bytes.size()) ? 0 : 2);
        } catch (const std::bad_alloc&) {
            _exit(3);
        } catch (...) {
            _exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code means something only after a normal exit; a child killed by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: decoded, 2: other error, 3: out of memory within 512 MiB, 4: could not cap memory";
}
#endif

// ------------------------------------------------------------------------------------------ round trips

QString random_text(std::mt19937& random) {
    // Four of the ten values fall to the default case, ordinary texts of 2 to 16 characters; the
    // others aim at the limits of the format.
    std::uniform_int_distribution<int> kind(0, 9);
    auto unit = [&](int low, int high) {
        return QChar(char16_t(std::uniform_int_distribution<int>(low, high)(random)));
    };
    QString text;
    switch (kind(random)) {
    case 0:
        return {};
    case 1:
        return QString(unit(0, 0xFF));
    case 2:
        return QString(unit(0x100, 0xFFFF));
    case 3: // lone surrogates and pairs, in any order
        for (int i = std::uniform_int_distribution<int>(1, 6)(random); i > 0; --i)
            text += unit(0xD800, 0xDFFF);
        return text;
    case 4:
        // One character repeated 200 to 300 times, at one or two UTF-8 bytes each, gives 200 to
        // 600 bytes and so falls on both sides of the 255-byte limit for short lengths.
        return QString(std::uniform_int_distribution<int>(200, 300)(random), unit(0x20, 0x7FF));
    case 5:
        // About one in 21 of these texts has 70,000 characters, at least as many bytes, and
        // therefore has to stand outside the blocks. The rest are "x", which gives the recall
        // plenty of repeats.
        return std::uniform_int_distribution<int>(0, 20)(random) == 0 ? QString(70000, unit(0, 0xFFFF)) : "x";
    default:
        for (int i = std::uniform_int_distribution<int>(2, 16)(random); i > 0; --i)
            text += unit(0, 0x3000);
        return text;
    }
}

TEST(PrebuiltFileRoundTrip, WriteReadWriteGivesTheSameBytes) {
    // The fixed seed repeats the same texts on each run with the same standard library, so a
    // failure can be reproduced from the count and round in the trace.
    std::mt19937 random(20261215);
    for (int count : {0, 1, 2, 3, 80, 999, 1000, 1001, 2500}) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(testing::Message() << count << " rows, round " << round);
            PrebuiltAddresses rows;
            // The braces matter: they evaluate the four calls from left to right, while function
            // arguments would leave the order of the random draws to the compiler.
            for (int i = 0; i < count; ++i)
                rows << QStringList{random_text(random), random_text(random), random_text(random),
                                    random_text(random)};
            const QByteArray bytes = encode_prebuilt_addresses(rows);
            const PrebuiltAddresses read = decode_prebuilt_addresses(bytes);
            ASSERT_EQ(read, rows);
            // Encoding the decoded rows again shows that the bytes depend on the texts alone, not
            // on how the strings came about.
            ASSERT_EQ(encode_prebuilt_addresses(read), bytes);
        }
    }
}

TEST(PrebuiltFileRoundTrip, RejectsRowsWithoutFourTexts) {
    EXPECT_THROW(encode_prebuilt_addresses({{"a", "b", "c"}}), std::invalid_argument);
    // The wrong row comes second, so checking just the first row would not be enough.
    EXPECT_THROW(encode_prebuilt_addresses({ROW_A, {"a", "b", "c", "d", "e"}}), std::invalid_argument);
}

// ------------------------------------------------------------------------------------------ the file

class PrebuiltFileOnDisk : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // folder.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const QString& name = PREBUILT_ADDRESS_FILE) const { return dir.filePath(name); }

    static QByteArray read_all(const QString& file_path) {
        QFile file(file_path);
        // The marker text keeps a file that cannot be opened from passing for an empty one in a
        // comparison.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }
    static void write_all(const QString& file_path, const QByteArray& bytes) {
        QFile file(file_path);
        // A failed ASSERT leaves this helper only; the calling test is marked as failed but
        // carries on. The file is closed, and its data flushed, when it goes out of scope.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // Each test gets a fresh fixture and with it its own folder, which is deleted together with
    // the fixture.
    QTemporaryDir dir;
};

// Only a path with nothing at it counts as no rows; a folder or a dangling link there has to give
// a read error, as the tests below demand.
TEST_F(PrebuiltFileOnDisk, MissingFileReadsAsNoRows) {
    EXPECT_TRUE(load_prebuilt_addresses(path()).isEmpty());
}

TEST_F(PrebuiltFileOnDisk, StoreCreatesAndReplacesTheWholeFile) {
    const PrebuiltAddresses many = distinct_rows(50);
    store_prebuilt_addresses(many, path());
    EXPECT_EQ(load_prebuilt_addresses(path()), many);

    store_prebuilt_addresses({ROW_A}, path());
    // Compared byte by byte because the reader ignores whatever follows the end code: remains of
    // the longer first file would go unnoticed by a load.
    EXPECT_TRUE(same_bytes(read_all(path()), ONE_ROW_FILE));
    // Hidden files are listed too, so a temporary file left behind by the store would show up.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{PREBUILT_ADDRESS_FILE});
}

TEST_F(PrebuiltFileOnDisk, DefaultPathIsTheWorkingDirectory) {
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    store_prebuilt_addresses({ROW_A});
    const PrebuiltAddresses read = load_prebuilt_addresses();
    // The working directory belongs to the whole process, so it is put back before the checks and
    // before the fixture deletes the folder.
    QDir::setCurrent(previous);
    EXPECT_EQ(read, PrebuiltAddresses{ROW_A});
    EXPECT_EQ(read_all(path("prebuilt.p")), ONE_ROW_FILE);
}

TEST_F(PrebuiltFileOnDisk, DamagedFileGivesReadErrorNamingFileAndByte) {
    // After 30 bytes the block still announces 37 bytes of content while 19 are left, so the error
    // points at the block's code at byte 2.
    write_all(path(), ONE_ROW_FILE.left(30));
    try {
        load_prebuilt_addresses(path());
        ADD_FAILURE() << "no read error";
    } catch (const PrebuiltFileReadError& error) {
        const QString text = error.user_text();
        EXPECT_TRUE(text.contains(path())) << text.toStdString();
        // The colon ends the number, so an offset such as 20 would not match.
        EXPECT_TRUE(text.contains("byte 2:")) << text.toStdString();
        EXPECT_EQ(error.offset, 2u);
    }
}

TEST_F(PrebuiltFileOnDisk, FolderNamedLikeTheFileIsNeitherReadNorReplaced) {
    ASSERT_TRUE(QDir(dir.path()).mkdir(PREBUILT_ADDRESS_FILE));
    // The file inside shows that the failed store neither emptied nor replaced the folder.
    write_all(path("prebuilt.p/keep"), "kept");
    EXPECT_THROW(load_prebuilt_addresses(path()), PrebuiltFileReadError);
    EXPECT_THROW(store_prebuilt_addresses({ROW_A}, path()), PrebuiltFileWriteError);
    EXPECT_TRUE(QFileInfo(path()).isDir());
    EXPECT_EQ(read_all(path("prebuilt.p/keep")), "kept");
}

TEST_F(PrebuiltFileOnDisk, DanglingLinkIsAReadErrorNotAnEmptyList) {
    // Qt reports a link without a target as not existing, so a plain existence check would confuse
    // this case with a missing file and return no rows.
    ASSERT_TRUE(QFile::link(path("nowhere"), path()));
    EXPECT_THROW(load_prebuilt_addresses(path()), PrebuiltFileReadError);
}

TEST_F(PrebuiltFileOnDisk, RowsThatCannotBeEncodedLeaveTheFileAlone) {
    store_prebuilt_addresses({ROW_A}, path());
    // The encoder's std::invalid_argument must not get out of the store as such; callers see the
    // write error, and the stored file keeps its bytes.
    EXPECT_THROW(store_prebuilt_addresses({{"only", "three", "texts"}}, path()), PrebuiltFileWriteError);
    EXPECT_TRUE(same_bytes(read_all(path()), ONE_ROW_FILE));
}

// POSIX permissions and a child that drops root: Linux only.
#ifndef _WIN32
TEST_F(PrebuiltFileOnDisk, FolderThatCannotBeWrittenKeepsThePreviousFile) {
    const QString folder = path("locked");
    ASSERT_TRUE(QDir(dir.path()).mkdir("locked"));
    const QString file = folder + "/prebuilt.p";
    store_prebuilt_addresses({ROW_A}, file);
    // QTemporaryDir creates its folder for the owner alone, so the child could not even reach the
    // file after changing its user.
    ASSERT_EQ(chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    ASSERT_EQ(chmod(QFile::encodeName(folder).constData(), 0555), 0);
    // Without root the child still owns this file and could overwrite it in place. The expected
    // write error therefore rests on the folder's mode, which forbids creating or renaming entries
    // in it.
    ASSERT_EQ(chmod(QFile::encodeName(file).constData(), 0644), 0);

    // Root writes anywhere, so the attempt runs in a child that has given up root first.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Runs in the child because setuid called by root cannot be undone, and the parent needs
        // its rights for the remaining tests.
        if (geteuid() == 0 && setuid(65534) != 0)
            _exit(3);
        try {
            // These rows differ from the stored one, so any change to the file shows up in the
            // comparison at the end.
            store_prebuilt_addresses(distinct_rows(3), file);
            _exit(1);
        } catch (const PrebuiltFileWriteError&) {
            _exit(0);
        } catch (...) {
            _exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Write permission comes back before the exit status is checked, so that a failed check does
    // not leave a folder whose contents cannot be deleted.
    chmod(QFile::encodeName(folder).constData(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: stored, 2: other exception, 3: could not drop root";
    EXPECT_EQ(read_all(file), ONE_ROW_FILE);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"prebuilt.p"});
}
#endif

} // namespace
} // namespace zandrel::test
