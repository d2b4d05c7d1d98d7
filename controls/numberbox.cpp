/*
 * Implements the number box as a QWidget holding one NumBoxEdit that fills it. Typed and composed
 * characters pass through acceptsCharacter before the edit sees them, and every text change runs
 * checkText, which either stores the whole 32-bit value or writes back the text of the last
 * accepted value. Display settings live as fields or state on the edit; each setter applies them
 * and emits propertyChanged with its key name. readProperties and writeProperties move the ten
 * keys between a PropertyBag and these setters, and numberBox2Description builds one stored
 * description by hand.
 */
#include "controls/numberbox.h"

#include "controls/legacy.h"
#include "controls/numbertext.h"

#include <QApplication>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>

#include <bit>
#include <limits>
#include <optional>

namespace controls {

namespace {

// Bounds of the single-precision type: the float nearest to 3.402823E38, two
// steps below the largest float.
constexpr float SingleMax = std::bit_cast<float>(0x7F7FFFFDu);
constexpr float SingleMin = std::bit_cast<float>(0xFF7FFFFDu);
// Fails the build if either bit pattern is not the float nearest to its decimal bound.
static_assert(SingleMax == 3.402823E38f && SingleMin == -3.402823E38f);

// These names serve as stored keys, as Q_PROPERTY names and as the names that propertyChanged
// carries; storedKeys lists them in this order.
const QString KeyNumberType = QStringLiteral("NumberType");
const QString KeyValue = QStringLiteral("Value");
const QString KeyAppearance = QStringLiteral("Appearance");
const QString KeyBackColor = QStringLiteral("BackColor");
const QString KeyBorderStyle = QStringLiteral("BorderStyle");
const QString KeyEnabled = QStringLiteral("Enabled");
const QString KeyFont = QStringLiteral("Font");
const QString KeyForeColor = QStringLiteral("ForeColor");
const QString KeyLocked = QStringLiteral("Locked");
const QString KeyToolTipText = QStringLiteral("ToolTipText");

// A bound as the change check compares it: an empty bound is 0.
double boundValue(const QVariant &bound)
{
    return bound.isValid() ? bound.toDouble() : 0.0;
}

// A stored colour, whether kept as a signed or an unsigned 32-bit number.
std::uint32_t storedColor(const QVariant &v)
{
    // A colour kept as qint32 -2147483643 gives that negative number from toLongLong, and masking
    // the low 32 bits turns it back into 0x80000005; an unsigned 0x80000005 passes through
    // unchanged.
    return static_cast<std::uint32_t>(v.toLongLong() & 0xFFFFFFFF);
}

// Appearance and BorderStyle are stored as 16-bit integers, both as values and as their defaults.
QVariant int16Variant(int v)
{
    return QVariant::fromValue(static_cast<qint16>(v));
}

// Colours are stored signed, so system colours appear as negative numbers; storedColor reverses
// this.
QVariant colorVariant(std::uint32_t ole)
{
    return QVariant::fromValue(static_cast<qint32>(ole));
}

// The character code that a key press types, as the keyboard of the
// description's platform delivers it: Backspace 8, Tab 9, Enter 13 (10 with
// Ctrl), Ctrl with a letter 1 to 26, otherwise the character of the key.
// Keys that type no character (arrows, Delete, Home, function keys, Escape,
// Alt combinations for menus) have no code.
std::optional<int> characterCode(const QKeyEvent &event)
{
    const Qt::KeyboardModifiers mods = event.modifiers();
    switch (event.key()) {
    case Qt::Key_Backspace:
        return 8;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return 9;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return (mods & Qt::ControlModifier) ? 10 : 13;
    case Qt::Key_Delete:
    case Qt::Key_Escape:
        return std::nullopt;
    default:
        break;
    }
    // Checked after the switch, so Alt+Backspace still gives 8 and Alt+Enter 13.
    if (mods & Qt::AltModifier)
        return std::nullopt;
    // Checked before the key's text, so Ctrl+C gives 3 ('C' - 'A' + 1) whatever text the platform
    // attaches to it.
    if ((mods & Qt::ControlModifier) && event.key() >= Qt::Key_A && event.key() <= Qt::Key_Z)
        return event.key() - Qt::Key_A + 1;
    const QString text = event.text();
    // Arrows, Home and function keys carry empty text, so they end here with no code.
    if (text.isEmpty() || text.at(0).unicode() == 0x7F)
        return std::nullopt;
    return text.at(0).unicode();
}

}  // namespace

// NumBox: the line edit inside the control. It holds the settings that the
// control passes through (appearance, border, colours) and asks the control
// about every typed character.
class NumBoxEdit final : public QLineEdit {
public:
    // The owner is also the Qt parent, so the edit is deleted with the control; m_owner is asked
    // about every character.
    explicit NumBoxEdit(NumberBox *owner) : QLineEdit(owner), m_owner(owner) {}

    // The defaults match the Appearance and BorderStyle defaults that readProperties and
    // writeProperties use (1).
    std::int16_t appearance = 1;
    std::int16_t borderStyle = 1;
    std::uint32_t backColor = SysWindowBackground;
    std::uint32_t foreColor = SysWindowText;

    // Resolves the OLE colours against the application palette rather than the widget's own. A
    // colour that resolves to an invalid QColor falls back to the application's Base or Text
    // colour of the same group, so an unknown system index still gives a usable palette.
    void applyColors()
    {
        QPalette p = palette();
        const QPalette source = QApplication::palette();
        const QColor back = oleColorToQColor(backColor, source);
        const QColor fore = oleColorToQColor(foreColor, source);
        const QPalette::ColorGroup groups[] = {QPalette::Active, QPalette::Inactive, QPalette::Disabled};
        for (const auto group : groups) {
            p.setColor(group, QPalette::Base, back.isValid() ? back : source.color(group, QPalette::Base));
            // A disabled box keeps its background but greys its text.
            if (group != QPalette::Disabled)
                p.setColor(group, QPalette::Text, fore.isValid() ? fore : source.color(group, QPalette::Text));
        }
        setPalette(p);
    }

    // borderStyle 0 gives no frame at all; borderStyle non-zero with appearance non-zero gives
    // Qt's frame; borderStyle non-zero with appearance 0 gives no frame, 1-pixel text margins and
    // a line that paintEvent draws. update() is needed because that line is drawn by hand.
    void applyBorder()
    {
        const bool flatBorder = borderStyle != 0 && appearance == 0;
        setFrame(borderStyle != 0 && appearance != 0);
        setTextMargins(flatBorder ? QMargins(1, 1, 1, 1) : QMargins());
        update();
    }

protected:
    // Keys that have no code, such as arrows or Delete, always reach QLineEdit. textEmpty refers
    // to the whole text, not the cursor position, so '-' typed at the start of "12" is still
    // dropped.
    void keyPressEvent(QKeyEvent *event) override
    {
        if (const auto code = characterCode(*event);
            code && !m_owner->acceptsCharacter(*code, text().isEmpty())) {
            event->accept();  // swallowed: the box never sees the character
            return;
        }
        QLineEdit::keyPressEvent(event);
    }

    // Text composed by an input method goes through the same filter,
    // character by character.
    void inputMethodEvent(QInputMethodEvent *event) override
    {
        // textEmpty stays true only until the first character is kept, so "-5" composed into an
        // empty box is kept whole, while the '-' of "5-" is dropped. A fully accepted commit
        // passes the original event unchanged; otherwise a copy with the same preedit, attributes
        // and replacement range carries the reduced commit string.
        const QString commit = event->commitString();
        QString kept;
        for (const QChar c : commit)
            if (m_owner->acceptsCharacter(c.unicode(), text().isEmpty() && kept.isEmpty()))
                kept += c;
        if (kept == commit) {
            QLineEdit::inputMethodEvent(event);
            return;
        }
        QInputMethodEvent filtered(event->preeditString(), event->attributes());
        filtered.setCommitString(kept, event->replacementStart(), event->replacementLength());
        QLineEdit::inputMethodEvent(&filtered);
        event->accept();
    }

    void focusInEvent(QFocusEvent *event) override
    {
        QLineEdit::focusInEvent(event);
        // Runs after the base handler, so the whole text ends up selected and the next digit
        // replaces the value.
        setSelection(0, int(text().size()));
    }

    void paintEvent(QPaintEvent *event) override
    {
        QLineEdit::paintEvent(event);
        // Drawn after the base painting so the flat border lies on top. The -1 adjustments keep
        // the right and bottom edges inside the widget, because drawRect covers one pixel more
        // than the rectangle's width and height.
        if (borderStyle != 0 && appearance == 0) {
            QPainter painter(this);
            painter.setPen(palette().color(QPalette::Shadow));
            painter.drawRect(rect().adjusted(0, 0, -1, -1));
        }
    }

    void changeEvent(QEvent *event) override
    {
        // Colours are resolved only in applyColors, so they must be resolved again when the
        // desktop palette changes.
        QLineEdit::changeEvent(event);
        // System colours follow the desktop's palette.
        if (event->type() == QEvent::ApplicationPaletteChange)
            applyColors();
    }

private:
    NumberBox *m_owner;
};

QSize NumberBox::designSize()
{
    // 972 / 15 = 64.8 rounds to 65, and 492 / 15 = 32.8 rounds to 33.
    return {qRound(double(DesignWidthTwips) / TwipsPerPixel), qRound(double(DesignHeightTwips) / TwipsPerPixel)};
}

const QStringList &NumberBox::storedKeys()
{
    // Built once, on the first call.
    static const QStringList keys = {KeyNumberType, KeyValue, KeyAppearance, KeyBackColor, KeyBorderStyle,
                                     KeyEnabled, KeyFont, KeyForeColor, KeyLocked, KeyToolTipText};
    return keys;
}

// The text is set before textChanged is connected, so the initial "0" never runs checkText. The
// focus proxy sends focus given to the control on to NumBox.
NumberBox::NumberBox(QWidget *parent) : QWidget(parent), m_edit(new NumBoxEdit(this))
{
    m_edit->setObjectName(QStringLiteral("NumBox"));
    m_edit->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_edit->setText(QString::number(m_value));
    m_edit->setGeometry(QRect(QPoint(0, 0), designSize()));
    m_edit->applyColors();
    m_edit->applyBorder();
    setFocusProxy(m_edit);
    connect(m_edit, &QLineEdit::textChanged, this, &NumberBox::checkText);
    resize(m_edit->size());
}

NumberBox::~NumberBox() = default;

QLineEdit *NumberBox::numBox() const
{
    return m_edit;
}

QSize NumberBox::sizeHint() const
{
    return designSize();
}

void NumberBox::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Keeps NumBox filling the control at any size.
    m_edit->setGeometry(0, 0, width(), height());
}

// Control codes 8, 9, 10 and 13 always pass; '-' passes only into an empty box; '.' passes only
// for Single; digits always pass. Letters, '+' and 'e' are dropped. Pasted text does not come
// through here, so checkText must catch it.
bool NumberBox::acceptsCharacter(int code, bool textEmpty) const
{
    switch (code) {
    case 8: case 9: case 10: case 13:
        return true;
    case '-':
        return textEmpty;
    case '.':
        return m_numberType == Single;
    default:
        return code >= '0' && code <= '9';
    }
}

// setText raises textChanged, which enters checkText again with the new text; that second check
// either accepts the text or writes back the same text.
void NumberBox::setBoxText(const QString &text)
{
    // Writing back the text that is already there ends the check here.
    if (m_edit->text() != text)
        m_edit->setText(text);
}

void NumberBox::checkText()
{
    const QString text = m_edit->text();
    const double v = readNumberLeniently(text);
    // The bounds are exclusive: in an Int16 box "123" passes and sets Value to 123, while "32767"
    // fails because 32767 is not below the maximum and reverts to the text of Value.
    if (v > boundValue(m_minValue) && v < boundValue(m_maxValue)) {
        // An empty text reads as 0. When 0 lies within the bounds, the box shows "0" and selects
        // it, so the next digit replaces it.
        if (text.isEmpty()) {
            setBoxText(QStringLiteral("0"));  // checked again: Value becomes 0
            m_edit->setSelection(0, int(m_edit->text().size()));
            return;
        }
        // The text stays as typed while Value gets the rounded number: "12.6" in a Single box
        // leaves "12.6" shown and stores 13.
        if (const auto number = wholeInt32(text)) {
            m_value = *number;
            return;
        }
        // Within the bounds but no whole 32-bit number ("12ab", ".", a
        // single-precision number beyond 32 bits): treated as out of bounds.
    }
    // Puts the cursor after the last digit of the restored text.
    setBoxText(QString::number(m_value));
    m_edit->setCursorPosition(int(m_edit->text().size()));
}

void NumberBox::setNumberType(std::int32_t type)
{
    // Stored before the switch, so an unknown type is still reported by numberType while the
    // bounds keep their previous values.
    m_numberType = type;
    switch (type) {
    case Int16:
        m_minValue = QVariant::fromValue(std::numeric_limits<qint16>::min());
        m_maxValue = QVariant::fromValue(std::numeric_limits<qint16>::max());
        break;
    case Int32:
        m_minValue = QVariant::fromValue(std::numeric_limits<qint32>::min());
        m_maxValue = QVariant::fromValue(std::numeric_limits<qint32>::max());
        break;
    case Single:
        m_minValue = QVariant::fromValue(SingleMin);
        m_maxValue = QVariant::fromValue(SingleMax);
        break;
    default:
        return;  // stored only
    }
    emit propertyChanged(KeyNumberType);
}

void NumberBox::setValue(std::int32_t value)
{
    m_value = value;
    // If the value lies outside the bounds, checkText writes back the text of m_value, which is
    // this same text, so the value stays. For example, setValue(40000) in an Int16 box keeps 40000
    // and shows "40000".
    setBoxText(QString::number(value));
    emit propertyChanged(KeyValue);
}

std::int16_t NumberBox::appearance() const
{
    return m_edit->appearance;
}

void NumberBox::setAppearance(int appearance)
{
    // Narrowed to 16 bits, as the value is stored.
    m_edit->appearance = static_cast<std::int16_t>(appearance);
    m_edit->applyBorder();
    emit propertyChanged(KeyAppearance);
}

std::uint32_t NumberBox::backColor() const
{
    return m_edit->backColor;
}

void NumberBox::setBackColor(std::uint32_t color)
{
    m_edit->backColor = color;
    m_edit->applyColors();
    emit propertyChanged(KeyBackColor);
}

std::int16_t NumberBox::borderStyle() const
{
    return m_edit->borderStyle;
}

void NumberBox::setBorderStyle(int style)
{
    m_edit->borderStyle = static_cast<std::int16_t>(style);
    m_edit->applyBorder();
    emit propertyChanged(KeyBorderStyle);
}

bool NumberBox::boxEnabled() const
{
    // WA_ForceDisabled is set only when setEnabled(false) is called on NumBox itself, so a
    // disabled parent does not make this false.
    return !m_edit->testAttribute(Qt::WA_ForceDisabled);
}

void NumberBox::setBoxEnabled(bool enabled)
{
    m_edit->setEnabled(enabled);
    emit propertyChanged(KeyEnabled);
}

QFont NumberBox::boxFont() const
{
    return m_edit->font();
}

void NumberBox::setBoxFont(const QFont &font)
{
    m_edit->setFont(font);
    emit propertyChanged(KeyFont);
}

std::uint32_t NumberBox::foreColor() const
{
    return m_edit->foreColor;
}

void NumberBox::setForeColor(std::uint32_t color)
{
    m_edit->foreColor = color;
    m_edit->applyColors();
    emit propertyChanged(KeyForeColor);
}

bool NumberBox::locked() const
{
    return m_edit->isReadOnly();
}

void NumberBox::setLocked(bool locked)
{
    m_edit->setReadOnly(locked);
    emit propertyChanged(KeyLocked);
}

QString NumberBox::toolTipText() const
{
    return m_edit->toolTip();
}

void NumberBox::setToolTipText(const QString &text)
{
    m_edit->setToolTip(text);
    emit propertyChanged(KeyToolTipText);
}

QFont NumberBox::ambientFont() const
{
    // Also serves as the Font default for reading and writing, so a box that shows its host's font
    // stores no Font key.
    return parentWidget() ? parentWidget()->font() : QApplication::font();
}

void NumberBox::readProperties(const PropertyBag &bag)
{
    // Every key is read before any is applied: a host that stores the
    // description again on a notice cannot overwrite keys not yet read.
    const auto type = bag.read(KeyNumberType, qint32(0)).toInt();
    // The defaults here match those in writeProperties, so a description that is written and then
    // read gives back the same settings.
    const auto value = bag.read(KeyValue, qint32(0)).toInt();
    const auto appearance = bag.read(KeyAppearance, int16Variant(1)).toInt();
    // storedColor accepts the colour whether it is stored signed or unsigned.
    const auto back = storedColor(bag.read(KeyBackColor, colorVariant(DefaultBackColor)));
    const auto border = bag.read(KeyBorderStyle, int16Variant(1)).toInt();
    const bool enabled = bag.read(KeyEnabled, true).toBool();
    const QFont font = bag.read(KeyFont, ambientFont()).value<QFont>();
    const auto fore = storedColor(bag.read(KeyForeColor, colorVariant(DefaultForeColor)));
    const bool locked = bag.read(KeyLocked, false).toBool();
    const QString tip = bag.read(KeyToolTipText, QString()).toString();

    // Each setter emits propertyChanged, so a full read raises ten notices.
    setNumberType(type);
    setValue(value);
    setAppearance(appearance);
    setBackColor(back);
    setBorderStyle(border);
    setBoxEnabled(enabled);
    setBoxFont(font);
    setForeColor(fore);
    setLocked(locked);
    setToolTipText(tip);
}

void NumberBox::writeProperties(PropertyBag &bag) const
{
    // Values are written in storedKeys order. A new box's foreColor (0x80000008) differs from
    // DefaultForeColor, so ForeColor is always written for it.
    bag.write(KeyNumberType, qint32(m_numberType), qint32(0));
    bag.write(KeyValue, qint32(m_value), qint32(0));
    bag.write(KeyAppearance, int16Variant(appearance()), int16Variant(1));
    bag.write(KeyBackColor, colorVariant(backColor()), colorVariant(DefaultBackColor));
    bag.write(KeyBorderStyle, int16Variant(borderStyle()), int16Variant(1));
    bag.write(KeyEnabled, boxEnabled(), true);
    bag.write(KeyFont, boxFont(), ambientFont());
    bag.write(KeyForeColor, colorVariant(foreColor()), colorVariant(DefaultForeColor));
    bag.write(KeyLocked, locked(), false);
    bag.write(KeyToolTipText, toolTipText(), QString());
}

MemoryPropertyBag numberBox2Description()
{
    // set stores values even when they equal their defaults, and the keys keep the order in which
    // they are set here.
    MemoryPropertyBag bag;
    bag.set(KeyNumberType, qint32(NumberBox::Int32));
    bag.set(KeyEnabled, false);
    // The family maps to the desktop's sans font at 8.25 points.
    bag.set(KeyFont, legacyFont(QStringLiteral("MS Sans Serif"), 8.25));
    bag.set(KeyForeColor, colorVariant(SysWindowText));
    return bag;
}

}  // namespace controls
