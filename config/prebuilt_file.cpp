#include "config/prebuilt_file.h"

#include "adapter/state_file.h"
#include "common/hex.h"

#include <QFile>
#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

namespace zandrel {

namespace {

// Operation codes of the encoding.
enum Op : std::uint8_t {
    VERSION = 0x80,
    BLOCK = 0x95,
    NEW_LIST = 0x5D,
    REMEMBER = 0x94,
    BATCH_START = 0x28,
    TEXT_SHORT = 0x8C,
    TEXT_LONG = 0x58,
    RECALL_SHORT = 0x68,
    RECALL_LONG = 0x6A,
    ADD_ONE = 0x61,
    ADD_BATCH = 0x65,
    END = 0x2E,
};

constexpr std::uint8_t FORMAT_VERSION = 4;
constexpr qsizetype ROWS_PER_BATCH = 1000;
constexpr qsizetype BLOCK_TARGET = 65536;
constexpr qsizetype BLOCK_HEADER = 9;
constexpr qsizetype BLOCK_MIN = 4;
constexpr int COLUMNS = 4;

bool is_high_surrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool is_low_surrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// ---------------------------------------------------------------------------------------------- writing

// UTF-8 length of a UTF-16 text where a lone surrogate takes the three bytes of its code point; Qt's own
// conversion would replace it, and the file must keep what the user typed.
std::uint64_t utf8_length(const QString& text) {
    const char16_t* s = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype n = text.size();
    std::uint64_t length = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = s[i];
        if (c < 0x80) {
            length += 1;
        } else if (c < 0x800) {
            length += 2;
        } else if (is_high_surrogate(c) && i + 1 < n && is_low_surrogate(s[i + 1])) {
            length += 4;
            ++i;
        } else {
            length += 3;
        }
    }
    return length;
}

char* append_utf8(char* out, const QString& text) {
    const char16_t* s = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char32_t c = s[i];
        if (c < 0x80) {
            *out++ = char(c);
        } else if (c < 0x800) {
            *out++ = char(0xC0 | (c >> 6));
            *out++ = char(0x80 | (c & 0x3F));
        } else if (is_high_surrogate(char16_t(c)) && i + 1 < n && is_low_surrogate(s[i + 1])) {
            const char32_t cp = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
            *out++ = char(0xF0 | (cp >> 18));
            *out++ = char(0x80 | ((cp >> 12) & 0x3F));
            *out++ = char(0x80 | ((cp >> 6) & 0x3F));
            *out++ = char(0x80 | (cp & 0x3F));
        } else {
            *out++ = char(0xE0 | (c >> 12));
            *out++ = char(0x80 | ((c >> 6) & 0x3F));
            *out++ = char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Output buffer written through a raw pointer: the codec emits one byte at a time, and QByteArray's
// append (or even its non-const data()) checks sharing and capacity on every call. The array is sized
// ahead and only touched again when it has to grow.
class ByteSink {
public:
    explicit ByteSink(qsizetype expected) { grow_to(std::max<qsizetype>(expected, 64)); }

    char* reserve(qsizetype count) {
        if (count > capacity - length)
            grow_to(std::max(capacity * 2, length + count));
        return data + length;
    }
    void commit(char* end) { length = end - data; }
    void put(char byte) { *reserve(1) = byte, ++length; }
    void put_le(std::uint64_t value, int count) {
        char* at = reserve(count);
        for (int i = 0; i < count; ++i)
            at[i] = char((value >> (8 * i)) & 0xFF);
        length += count;
    }
    qsizetype size() const { return length; }
    char& operator[](qsizetype at) { return data[at]; }

    // Takes out 'count' bytes at 'at', moving the rest down.
    void erase(qsizetype at, qsizetype count) {
        std::memmove(data + at, data + at + count, std::size_t(length - at - count));
        length -= count;
    }
    QByteArray take() {
        bytes.truncate(length);
        data = nullptr;
        capacity = length = 0;
        return std::move(bytes);
    }

private:
    void grow_to(qsizetype new_capacity) {
        bytes.resize(new_capacity);
        data = bytes.data();
        capacity = new_capacity;
    }

    QByteArray bytes;
    char* data = nullptr;
    qsizetype capacity = 0;
    qsizetype length = 0;
};

class Encoder {
public:
    explicit Encoder(qsizetype rows)
        : out(16 + rows * 64) {}

    QByteArray encode(const PrebuiltAddresses& rows) {
        for (const QStringList& row : rows) {
            if (row.size() != COLUMNS)
                throw std::invalid_argument("every prebuilt address needs exactly four texts, one row has " +
                                            std::to_string(row.size()));
        }
        out.put(char(VERSION));
        out.put(char(FORMAT_VERSION));

        begin_item();
        emit_op(NEW_LIST);
        remember();
        if (rows.size() == 1) {
            write_row(rows.front());
            emit_op(ADD_ONE);
        } else if (rows.size() > 1) {
            for (qsizetype first = 0; first < rows.size(); first += ROWS_PER_BATCH) {
                const qsizetype last = std::min(rows.size(), first + ROWS_PER_BATCH);
                emit_op(BATCH_START);
                for (qsizetype i = first; i < last; ++i)
                    write_row(rows[i]);
                emit_op(ADD_BATCH);
            }
        }
        emit_op(END);
        close_block();
        return out.take();
    }

private:
    void write_row(const QStringList& row) {
        begin_item();
        emit_op(NEW_LIST);
        remember();
        emit_op(BATCH_START);
        for (const QString& text : row)
            write_text(text);
        emit_op(ADD_BATCH);
    }

    // The empty text and one-character Latin-1 texts are written once and recalled afterwards; every
    // other text is written in full each time, so the reader must not expect recalls of them.
    void write_text(const QString& text) {
        begin_item();
        std::optional<std::uint64_t>* recall_slot = nullptr;
        if (text.isEmpty())
            recall_slot = &recall_of_empty;
        else if (text.size() == 1 && text.front().unicode() <= 0xFF)
            recall_slot = &recall_of_char[text.front().unicode()];
        if (recall_slot && *recall_slot) {
            write_recall(**recall_slot);
            return;
        }

        if (text.size() <= MAX_UNITS_SURELY_SHORT) {
            // At most three bytes per unit keeps it within one length byte: write first, then the length.
            emit_op(TEXT_SHORT);
            char* length_at = out.reserve(1 + 3 * text.size());
            char* end = append_utf8(length_at + 1, text);
            *length_at = char(end - length_at - 1);
            out.commit(end);
        } else {
            const std::uint64_t length = utf8_length(text);
            if (length > std::numeric_limits<std::uint32_t>::max())
                throw std::invalid_argument("a prebuilt address text is longer than 4 GiB in UTF-8");
            if (length >= std::uint64_t(BLOCK_TARGET)) {
                // Large texts stand outside every block, so a reader never has to hold a huge block.
                close_block();
                out.put(char(TEXT_LONG));
                out.put_le(length, 4);
            } else if (length <= 0xFF) {
                emit_op(TEXT_SHORT);
                out.put(char(length));
            } else {
                emit_op(TEXT_LONG);
                out.put_le(length, 4);
            }
            out.commit(append_utf8(out.reserve(qsizetype(length)), text));
        }
        const std::uint64_t index = remember();
        if (recall_slot)
            *recall_slot = index;
    }

    void write_recall(std::uint64_t index) {
        if (index <= 0xFF) {
            emit_op(RECALL_SHORT);
            out.put(char(index));
        } else if (index <= std::numeric_limits<std::uint32_t>::max()) {
            emit_op(RECALL_LONG);
            out.put_le(index, 4);
        } else {
            throw std::invalid_argument("too many prebuilt address texts for one file");
        }
    }

    std::uint64_t remember() {
        emit_op(REMEMBER);
        return next_index++;
    }

    // Every byte after the header goes through here (or follows one that did), so a block opens with the
    // first byte written while none is open. Its nine header bytes are reserved now and filled on close.
    void emit_op(std::uint8_t op) {
        if (!block_open) {
            out.put_le(0, BLOCK_HEADER - 1);
            out.put(0);
            block_start = out.size();
            block_open = true;
        }
        out.put(char(op));
    }

    void begin_item() {
        if (block_open && out.size() - block_start >= BLOCK_TARGET)
            close_block();
    }

    void close_block() {
        if (!block_open)
            return;
        block_open = false;
        const qsizetype length = out.size() - block_start;
        const qsizetype header = block_start - BLOCK_HEADER;
        if (length >= BLOCK_MIN) {
            out[header] = char(BLOCK);
            for (int i = 0; i < 8; ++i)
                out[header + 1 + i] = char((std::uint64_t(length) >> (8 * i)) & 0xFF);
        } else {
            // A block this small costs more than it saves: its bytes stand bare.
            out.erase(header, BLOCK_HEADER);
        }
    }

    static constexpr qsizetype MAX_UNITS_SURELY_SHORT = 255 / 3;

    ByteSink out;
    bool block_open = false;
    qsizetype block_start = 0;
    std::uint64_t next_index = 0;
    std::optional<std::uint64_t> recall_of_empty;
    std::array<std::optional<std::uint64_t>, 256> recall_of_char{};
};

// ---------------------------------------------------------------------------------------------- reading

struct Damage {
    std::uint64_t offset;
    std::string reason;
};

// A list while it is on the stack: a few bytes, since a file may open millions of lists before it is
// found wanting. Lists can never be recalled, so the reader keeps only what decides whether the list can
// become a row (four texts) or the result (rows only), not its full nesting.
struct OpenList {
    std::uint8_t size = 0; // counts up to one past a row's size, which is all a row test needs
    bool all_texts = true;
    bool all_rows = true;
    bool has_detail = false;

    bool is_row() const { return all_texts && size == COLUMNS; }
    void count_item() {
        if (size <= COLUMNS)
            ++size;
    }
};

// What an open list keeps once it holds something: its texts while they could still make a row, and its
// rows while it could still be the result. Only lists that received an item have one, and these lie in
// the same order as their lists on the stack.
struct ListDetail {
    // User-provided, so that emplace_back() does not zero the whole value with a string instruction
    // before the members are set: a detail is made for every row.
    ListDetail() noexcept {}

    std::array<QString, COLUMNS> texts;
    PrebuiltAddresses rows;
};

// The stack keeps its texts and lists in two stacks of their own and only their order in 'kinds', so that
// pushing and popping moves no more than the value itself.
enum class Kind : std::uint8_t { Text, List, Mark };

struct BatchMark {
    std::size_t position; // in 'kinds'
    std::size_t texts_beneath;
    std::size_t lists_beneath;
    std::size_t details_beneath;
};

constexpr std::size_t NO_DETAIL = std::numeric_limits<std::size_t>::max();

class Decoder {
public:
    explicit Decoder(const QByteArray& bytes)
        : data(reinterpret_cast<const std::uint8_t*>(bytes.constData()))
        , size(std::uint64_t(bytes.size())) {
        // Each remembered value costs at least one byte; a typical row spends about 60 bytes on five.
        memo.reserve(std::size_t(std::min<std::uint64_t>(size / 8, 1u << 20)));
        // A batch keeps up to a thousand rows on the stack before they join the list of rows.
        lists.reserve(std::size_t(std::min<std::uint64_t>(size / 16, 1024)));
        details.reserve(std::size_t(std::min<std::uint64_t>(size / 16, 1024)));
    }

    PrebuiltAddresses decode() {
        if (size < 2 || data[0] != VERSION || data[1] != FORMAT_VERSION)
            fail(0, "the file does not start with the header 0x80 0x04");
        pos = 2;
        for (;;) {
            const std::uint64_t at = pos;
            need(1, "an operation");
            const std::uint8_t op = data[pos++];
            switch (op) {
            case VERSION:
                fail(at, "a version operation after the start");
            case BLOCK: {
                const std::uint64_t length = read_le(8, "a block length");
                if (length > size - pos)
                    fail(at, "a block of " + std::to_string(length) + " bytes reaches past the end");
                break;
            }
            case NEW_LIST:
                kinds.push_back(Kind::List);
                lists.emplace_back();
                break;
            case REMEMBER:
                remember(at);
                break;
            case BATCH_START:
                marks.push_back({kinds.size(), texts.size(), lists.size(), details.size()});
                kinds.push_back(Kind::Mark);
                break;
            case TEXT_SHORT:
                push_text(read_le(1, "a text length"), at);
                break;
            case TEXT_LONG:
                push_text(read_le(4, "a text length"), at);
                break;
            case RECALL_SHORT:
                recall(read_le(1, "a recall index"), at);
                break;
            case RECALL_LONG:
                recall(read_le(4, "a recall index"), at);
                break;
            case ADD_ONE:
                add_one(at);
                break;
            case ADD_BATCH:
                add_batch(at);
                break;
            case END:
                return finish(at);
            default:
                fail(at, "unknown operation code 0x" + zandrel::hex_byte(op));
            }
        }
    }

private:
    [[noreturn]] static void fail(std::uint64_t offset, std::string reason) {
        throw Damage{offset, std::move(reason)};
    }

    void need(std::uint64_t count, const char* what) {
        if (count > size - pos)
            fail(pos, std::string("the data ends before ") + what + " (and before the end operation)");
    }

    std::uint64_t read_le(int bytes, const char* what) {
        need(std::uint64_t(bytes), what);
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= std::uint64_t(data[pos + i]) << (8 * i);
        pos += std::uint64_t(bytes);
        return value;
    }

    // A text on top of the stack is always the one pushed last: every pop leaves a list on top. So the
    // reference table can note where that text's bytes lie instead of holding a copy of every text; most
    // texts are never recalled, and sharing each one would cost an atomic count per text.
    void remember(std::uint64_t at) {
        if (kinds.empty() || kinds.back() == Kind::Mark)
            fail(at, "a remember operation without a value above the latest batch mark");
        memo.push_back(kinds.back() == Kind::Text ? last_text : Remembered{});
    }

    void push_text(std::uint64_t length, std::uint64_t at) {
        if (length > size - pos)
            fail(at, "a text of " + std::to_string(length) + " bytes reaches past the end");
        texts.push_back(decode_utf8(pos, length));
        kinds.push_back(Kind::Text);
        last_text = Remembered{pos, length, Remembered::NOT_DECODED};
        pos += length;
    }

    void recall(std::uint64_t index, std::uint64_t at) {
        if (index >= memo.size())
            fail(at, "a recall of index " + std::to_string(index) + ", which is not filled yet");
        Remembered& entry = memo[std::size_t(index)];
        if (entry.decoded == Remembered::LIST)
            fail(at, "a recall of index " + std::to_string(index) + ", which holds a list");
        // Decoded once and shared from then on, so recalling a long text many times costs no copies.
        if (entry.decoded == Remembered::NOT_DECODED) {
            entry.decoded = std::int64_t(recalled.size());
            recalled.push_back(decode_utf8(entry.offset, entry.length));
        }
        texts.push_back(recalled[std::size_t(entry.decoded)]);
        kinds.push_back(Kind::Text);
        last_text = entry;
    }

    void add_one(std::uint64_t at) {
        const std::size_t n = kinds.size();
        if (n < 2 || kinds[n - 1] == Kind::Mark || kinds[n - 2] != Kind::List)
            fail(at, "an add operation without a list and a value above the latest batch mark");
        if (kinds[n - 1] == Kind::Text) {
            add_values(n - 1, texts.size() - 1, lists.size(), details.size());
            texts.pop_back();
        } else {
            add_values(n - 1, texts.size(), lists.size() - 1, details.size() - lists.back().has_detail);
            lists.pop_back();
        }
        kinds.pop_back();
    }

    void add_batch(std::uint64_t at) {
        if (marks.empty())
            fail(at, "an add batch operation without a batch mark");
        const BatchMark mark = marks.back();
        if (mark.position == 0 || kinds[mark.position - 1] != Kind::List)
            fail(at, "an add batch operation whose batch mark has no list beneath it");
        add_values(mark.position + 1, mark.texts_beneath, mark.lists_beneath, mark.details_beneath);
        texts.resize(mark.texts_beneath);
        lists.resize(mark.lists_beneath);
        kinds.resize(mark.position);
        marks.pop_back();
    }

    // Appends the values from kinds[first] up to the top, in order, to the topmost list beneath them,
    // and drops their details; the caller pops the values themselves. A list that receives its first
    // item here gets its detail on top of those of the values, and it moves down into place at the end.
    void add_values(std::size_t first, std::size_t text, std::size_t inner, std::size_t value_details) {
        OpenList& list = lists[inner - 1];
        std::size_t own = list.has_detail ? value_details - 1 : NO_DETAIL;
        std::size_t inner_detail = value_details;
        for (std::size_t i = first; i < kinds.size(); ++i) {
            if (kinds[i] == Kind::Text) {
                add_text(list, own, std::move(texts[text++]));
            } else {
                const OpenList& item = lists[inner++];
                add_list(list, own, item, item.has_detail ? inner_detail++ : NO_DETAIL);
            }
        }
        std::size_t kept = value_details;
        if (own != NO_DETAIL && own >= value_details) {
            if (own != value_details)
                details[value_details] = std::move(details[own]);
            ++kept;
        }
        details.resize(kept);
    }

    std::size_t detail_of(OpenList& list, std::size_t& own) {
        if (own == NO_DETAIL) {
            own = details.size();
            details.emplace_back();
            list.has_detail = true;
        }
        return own;
    }

    void add_text(OpenList& list, std::size_t& own, QString&& text) {
        if (list.all_rows) {
            list.all_rows = false;
            if (own != NO_DETAIL)
                details[own].rows = {};
        }
        if (list.all_texts && list.size < COLUMNS)
            details[detail_of(list, own)].texts[list.size] = std::move(text);
        list.count_item();
    }

    void add_list(OpenList& list, std::size_t& own, const OpenList& item, std::size_t item_detail) {
        list.count_item();
        list.all_texts = false;
        if (!list.all_rows)
            return;
        if (!item.is_row()) {
            list.all_rows = false;
            if (own != NO_DETAIL)
                details[own].rows = {};
            return;
        }
        // Made before the item's detail is looked up: making it may move every detail.
        const std::size_t at = detail_of(list, own);
        // Sized once and filled through one pointer: four appends would each check room and sharing.
        QStringList row(COLUMNS);
        QString* slot = row.data();
        for (QString& text : details[item_detail].texts)
            *slot++ = std::move(text);
        details[at].rows.append(std::move(row));
    }

    PrebuiltAddresses finish(std::uint64_t at) {
        if (!marks.empty())
            fail(at, "the end operation with a batch mark still open");
        if (kinds.size() != 1)
            fail(at, "the end operation with " + std::to_string(kinds.size()) + " values on the stack");
        if (kinds.front() != Kind::List)
            fail(at, "the end operation with a text instead of the list of rows");
        if (!lists.front().all_rows)
            fail(at, "the list of rows holds an item that is not a list of exactly four texts");
        if (!lists.front().has_detail)
            return {};
        return std::move(details.front().rows);
    }

    // Strict UTF-8, except that the three-byte forms of U+D800..U+DFFF are taken as the lone UTF-16
    // units that the writer stores that way.
    QString decode_utf8(std::uint64_t start, std::uint64_t length) {
        const std::uint8_t* s = data + start;
        // UTF-8 never needs fewer bytes than UTF-16 units, so the byte count bounds the text's size.
        QString text(qsizetype(length), Qt::Uninitialized);
        char16_t* out = reinterpret_cast<char16_t*>(text.data());
        std::uint64_t i = 0;
        while (i < length && s[i] < 0x80) {
            out[i] = s[i];
            ++i;
        }
        if (i == length)
            return text;
        qsizetype units = qsizetype(i);
        while (i < length) {
            const std::uint8_t b0 = s[i];
            if (b0 < 0x80) {
                out[units++] = b0;
                ++i;
                continue;
            }
            int extra;
            char32_t cp;
            char32_t min;
            if (b0 >= 0xC2 && b0 <= 0xDF) {
                extra = 1, cp = b0 & 0x1F, min = 0x80;
            } else if (b0 >= 0xE0 && b0 <= 0xEF) {
                extra = 2, cp = b0 & 0x0F, min = 0x800;
            } else if (b0 >= 0xF0 && b0 <= 0xF4) {
                extra = 3, cp = b0 & 0x07, min = 0x10000;
            } else {
                fail(start + i, "a text that is not valid UTF-8");
            }
            if (std::uint64_t(extra) > length - i - 1)
                fail(start + i, "a text that is not valid UTF-8");
            for (int k = 1; k <= extra; ++k) {
                const std::uint8_t b = s[i + std::uint64_t(k)];
                if ((b & 0xC0) != 0x80)
                    fail(start + i, "a text that is not valid UTF-8");
                cp = (cp << 6) | (b & 0x3F);
            }
            if (cp < min || cp > 0x10FFFF)
                fail(start + i, "a text that is not valid UTF-8");
            if (cp >= 0x10000) {
                out[units++] = char16_t(0xD800 + ((cp - 0x10000) >> 10));
                out[units++] = char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                out[units++] = char16_t(cp);
            }
            i += std::uint64_t(extra) + 1;
        }
        text.truncate(units);
        return text;
    }

    const std::uint8_t* data;
    std::uint64_t size;
    std::uint64_t pos = 0;
    std::vector<Kind> kinds;
    std::vector<QString> texts;
    std::vector<OpenList> lists;
    std::vector<ListDetail> details; // of the lists that hold something, in stack order
    std::vector<BatchMark> marks;    // the open batch marks, latest last
    // An entry of the reference table: where a remembered text's bytes lie, and its decoded form once
    // a recall needed it.
    struct Remembered {
        static constexpr std::int64_t LIST = -2;
        static constexpr std::int64_t NOT_DECODED = -1;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        std::int64_t decoded = LIST; // index into recalled, or one of the two values above
    };
    std::vector<Remembered> memo;
    std::vector<QString> recalled;
    Remembered last_text;
};

std::string describe(const QString& path) {
    return "\"" + path.toStdString() + "\"";
}

} // namespace

PrebuiltFileReadError::PrebuiltFileReadError(const std::string& message, std::optional<std::uint64_t> offset)
    : std::runtime_error(message)
    , offset(offset) {}

QByteArray encode_prebuilt_addresses(const PrebuiltAddresses& rows) {
    return Encoder(rows.size()).encode(rows);
}

PrebuiltAddresses decode_prebuilt_addresses(const QByteArray& bytes) {
    try {
        return Decoder(bytes).decode();
    } catch (const Damage& damage) {
        throw PrebuiltFileReadError("The prebuilt address data is damaged at byte " +
                                        std::to_string(damage.offset) + ": " + damage.reason + ".",
                                    damage.offset);
    }
}

namespace {

std::filesystem::path to_path(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

} // namespace

PrebuiltAddresses load_prebuilt_addresses(const QString& path) {
    // Only a name that does not exist at all means "no prebuilt addresses yet". A link, a FIFO or
    // device, a file of another user or one far too large for any list is a failure the user has to
    // hear about, reported without reading it.
    std::optional<std::string> content;
    try {
        content = zandrel::state_file::read_state_file(to_path(path));
    } catch (const std::filesystem::filesystem_error& error) {
        throw PrebuiltFileReadError("The prebuilt address file " + describe(path) +
                                    " cannot be read: " + error.what() + ".");
    }
    if (!content)
        return {};
    const QByteArray bytes =
        QByteArray::fromRawData(content->data(), static_cast<qsizetype>(content->size()));
    try {
        return Decoder(bytes).decode();
    } catch (const Damage& damage) {
        throw PrebuiltFileReadError("The prebuilt address file " + describe(path) + " is damaged at byte " +
                                        std::to_string(damage.offset) + ": " + damage.reason + ".",
                                    damage.offset);
    } catch (const std::bad_alloc&) {
        // A file within the size limit can still open millions of lists; the user hears of it as of
        // any other unreadable file instead of the program ending.
        throw PrebuiltFileReadError("The prebuilt address file " + describe(path) +
                                    " holds more than this computer's memory can take.");
    }
}

void store_prebuilt_addresses(const PrebuiltAddresses& prebuilt_addresses, const QString& path) {
    QByteArray bytes;
    try {
        bytes = encode_prebuilt_addresses(prebuilt_addresses);
    } catch (const std::invalid_argument& e) {
        throw PrebuiltFileWriteError("The prebuilt addresses cannot be written to " + describe(path) + ": " +
                                     e.what() + ".");
    }
    // A temporary file beside the target, renamed over it only when all bytes are on disk: a failure at
    // any point leaves the previous file as it was.
    try {
        zandrel::state_file::replace_state_file(to_path(path),
                                                std::string_view(bytes.constData(), bytes.size()));
    } catch (const std::filesystem::filesystem_error& error) {
        throw PrebuiltFileWriteError("The prebuilt addresses cannot be written to " + describe(path) + ": " +
                                     error.what() + ".");
    }
}

} // namespace zandrel
