// The text of an RTF body: the HTML that Outlook encapsulated in it, or its
// plain text. One pass over the RTF with a stack of group states; nothing
// here allocates more than the text it gives back.
#include "store/message/rtfcompression.h"

#include "store/mime/mimetext.h"

#include <QSet>

#include <vector>

namespace store::msg {

namespace {

// Destinations whose content is no text of the message.
const QSet<QByteArray> &skippedDestinations()
{
    static const QSet<QByteArray> names = {
        "fonttbl",   "colortbl", "stylesheet", "info",      "pict",         "object",     "listtable",
        "listoverridetable",     "rsidtbl",    "generator", "xmlnstbl",     "themedata",  "colorschememapping",
        "latentstyles",          "datastore",  "filetbl",   "revtbl",       "header",     "footer",
        "headerl",   "headerr",  "footerl",    "footerr",   "footnote",     "pntext",     "pntxta",
        "pntxtb",    "mhtmltag", "bkmkstart",  "bkmkend",   "fldinst",      "nonshppict", "shp"};
    return names;
}

// What a group is, inherited by the groups inside it.
struct GroupState {
    bool skipped = false;      // a destination whose content is not text
    bool htmlTag = false;      // an \*\htmltag group: HTML as it stands
    bool suppressed = false;   // inside \htmlrtf: RTF's own rendering only
    int unicodeSkip = 1;       // bytes that stand in for each \uN
};

class RtfReader {
public:
    explicit RtfReader(const QByteArray &rtf) : rtf_(rtf)
    {
        // Whether the RTF encapsulates HTML: said among its first words.
        html_ = rtf.left(4096).contains("\\fromhtml1");
    }

    RtfText read()
    {
        qsizetype i = 0;
        const qsizetype n = rtf_.size();
        while (i < n) {
            const char c = rtf_[i];
            if (c == '{') {
                stack_.push_back(state_);
                destination_ = false;
                ++i;
            } else if (c == '}') {
                if (stack_.empty())
                    break;
                state_ = stack_.back();
                stack_.pop_back();
                destination_ = false;
                ++i;
            } else if (c == '\\') {
                i = control(i + 1);
            } else if (c == '\r' || c == '\n') {
                ++i;
            } else {
                byte(c);
                ++i;
            }
        }
        flush();
        return RtfText{text_, html_};
    }

private:
    bool emitting() const
    {
        if (state_.skipped)
            return false;
        return state_.htmlTag || !state_.suppressed;
    }

    void byte(char c)
    {
        if (pendingSkip_ > 0) {
            --pendingSkip_;
            return;
        }
        if (emitting())
            bytes_ += c;
    }

    void text(const QString &t)
    {
        if (!emitting())
            return;
        flush();
        text_ += t;
    }

    void flush()
    {
        if (bytes_.isEmpty())
            return;
        text_ += mime::decodeCharset(bytes_, charset_);
        bytes_.clear();
    }

    static bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    // A control word or symbol after its backslash at `i`; where reading
    // goes on.
    qsizetype control(qsizetype i)
    {
        const qsizetype n = rtf_.size();
        if (i >= n)
            return i;
        const char c = rtf_[i];
        if (!isLetter(c)) {
            symbol(c, i);
            if (c == '\'')
                return std::min(n, i + 3);
            return i + 1;
        }
        const qsizetype start = i;
        while (i < n && isLetter(rtf_[i]))
            ++i;
        const QByteArray word = rtf_.mid(start, i - start);
        std::optional<int> parameter;
        const qsizetype digits = i;
        if (i < n && (rtf_[i] == '-' || (rtf_[i] >= '0' && rtf_[i] <= '9'))) {
            ++i;
            while (i < n && rtf_[i] >= '0' && rtf_[i] <= '9' && i - digits < 10)
                ++i;
            parameter = rtf_.mid(digits, i - digits).toInt();
        }
        if (i < n && rtf_[i] == ' ')
            ++i;
        controlWord(word, parameter);
        return i;
    }

    void symbol(char c, qsizetype i)
    {
        destination_ = false;
        switch (c) {
        case '*':
            destination_ = true;  // the next word names a destination
            break;
        case '\'': {
            bool ok = false;
            const int value = rtf_.mid(i + 1, 2).toInt(&ok, 16);
            if (ok)
                byte(char(value));
            break;
        }
        case '\\':
        case '{':
        case '}':
            byte(c);
            break;
        case '~':
            text(QString(QChar(0xA0)));
            break;
        case '_':
            text(QStringLiteral("-"));
            break;
        case '\r':
        case '\n':
            text(QStringLiteral("\r\n"));
            break;
        default:
            break;  // \- (an optional hyphen), \: and the like
        }
    }

    void controlWord(const QByteArray &word, std::optional<int> parameter)
    {
        const bool destination = std::exchange(destination_, false);
        if (word == "htmltag") {
            state_.htmlTag = true;
            return;
        }
        if (skippedDestinations().contains(word) || (destination && !state_.skipped)) {
            // An ignorable destination (\*) that is not HTML is skipped too.
            state_.skipped = true;
            return;
        }
        if (word == "htmlrtf") {
            state_.suppressed = parameter.value_or(1) != 0;
        } else if (word == "par" || word == "line") {
            text(QStringLiteral("\r\n"));
        } else if (word == "tab") {
            text(QStringLiteral("\t"));
        } else if (word == "uc") {
            state_.unicodeSkip = std::max(0, parameter.value_or(1));
        } else if (word == "u" && parameter) {
            text(QString(QChar(char16_t(*parameter < 0 ? *parameter + 65536 : *parameter))));
            pendingSkip_ = state_.unicodeSkip;
        } else if (word == "ansicpg" && parameter) {
            flush();
            charset_ = *parameter == 65001 ? QByteArray("utf-8") : "windows-" + QByteArray::number(*parameter);
        } else if (word == "lquote") {
            text(QString(QChar(0x2018)));
        } else if (word == "rquote") {
            text(QString(QChar(0x2019)));
        } else if (word == "ldblquote") {
            text(QString(QChar(0x201C)));
        } else if (word == "rdblquote") {
            text(QString(QChar(0x201D)));
        } else if (word == "emdash") {
            text(QString(QChar(0x2014)));
        } else if (word == "endash") {
            text(QString(QChar(0x2013)));
        } else if (word == "bullet") {
            text(QString(QChar(0x2022)));
        }
    }

    const QByteArray &rtf_;
    bool html_ = false;
    GroupState state_;
    std::vector<GroupState> stack_;
    bool destination_ = false;  // after \*
    int pendingSkip_ = 0;       // bytes still standing in for a \uN
    QByteArray charset_ = "windows-1252";
    QByteArray bytes_;          // 8-bit text not yet decoded
    QString text_;
};

}  // namespace

RtfText textOfRtf(const QByteArray &rtf)
{
    return RtfReader(rtf).read();
}

}  // namespace store::msg
