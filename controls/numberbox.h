// NumberBox: a text box that accepts numbers of one type only.
//
// The control wraps one QLineEdit, "NumBox", which fills it. Keystrokes that
// cannot be part of a number are dropped before the box sees them, and every
// change of the text - typed, pasted or set - is checked against the exclusive
// bounds of the number type: an accepted text sets Value, anything else is
// turned back into the text of Value. Appearance, colours, border, enabled and
// locked state, font and tool tip live in NumBox itself.
//
// The host brings a box up with readProperties() from the box's description
// and saves it with writeProperties(). Writing a property raises
// propertyChanged() with the property's name, so that the host knows to store
// the description again; hosts read Value when they need it.
//
// Q_PROPERTY names are the property names of the description ("NumberType",
// "Value", "Enabled", ...), so they can also be reached by name. The C++
// accessors for Enabled, Font and ToolTipText are called boxEnabled(),
// boxFont() and toolTipText(): QWidget's own enabled state, font and tool tip
// of the NumberBox widget are not these properties.
#pragma once

#include "controls/propertybag.h"

#include <QFont>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <cstdint>

class QLineEdit;

namespace controls {

class NumBoxEdit;

class NumberBox : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int NumberType READ numberType WRITE setNumberType)
    Q_PROPERTY(int Value READ value WRITE setValue)
    Q_PROPERTY(QVariant MinValue READ minValue)
    Q_PROPERTY(QVariant MaxValue READ maxValue)
    Q_PROPERTY(int Appearance READ appearance WRITE setAppearance)
    Q_PROPERTY(uint BackColor READ backColor WRITE setBackColor)
    Q_PROPERTY(int BorderStyle READ borderStyle WRITE setBorderStyle)
    Q_PROPERTY(bool Enabled READ boxEnabled WRITE setBoxEnabled)
    Q_PROPERTY(QFont Font READ boxFont WRITE setBoxFont)
    Q_PROPERTY(uint ForeColor READ foreColor WRITE setForeColor)
    Q_PROPERTY(bool Locked READ locked WRITE setLocked)
    Q_PROPERTY(QString ToolTipText READ toolTipText WRITE setToolTipText)

public:
    /// The class name by which window descriptions refer to the control.
    static constexpr const char *ClassName = "Vestrano.NumberBox";

    /// Number types: the range that the bounds give.
    enum Type : std::int32_t { Int16 = 0, Int32 = 1, Single = 2 };

    /// Design size of NumBox, in twips, and the twips in one pixel.
    static constexpr int DesignWidthTwips = 972;
    static constexpr int DesignHeightTwips = 492;
    static constexpr int TwipsPerPixel = 15;
    /// The design size in pixels (65 x 33).
    static QSize designSize();

    /// The stored keys, in the order in which they are read and written.
    static const QStringList &storedKeys();
    /// Default of the "ForeColor" key, for reading and writing alike: the
    /// window background colour, as for "BackColor". A new box shows the
    /// window text colour, which it therefore stores.
    static constexpr std::uint32_t DefaultForeColor = 0x80000005u;
    static constexpr std::uint32_t DefaultBackColor = 0x80000005u;

    explicit NumberBox(QWidget *parent = nullptr);
    ~NumberBox() override;

    /// The inner text box, NumBox.
    QLineEdit *numBox() const;

    std::int32_t numberType() const { return m_numberType; }
    /// Stores the type; 0, 1 and 2 also set both bounds and raise the notice
    /// "NumberType", any other value is stored only.
    void setNumberType(std::int32_t type);

    std::int32_t value() const { return m_value; }
    /// Stores the value and shows its decimal text (which runs the change
    /// check, bounds or not); notice "Value".
    void setValue(std::int32_t value);

    /// The exclusive bounds: an invalid QVariant until a number type is first
    /// set, then a qint16, qint32 or float by the type. An invalid bound
    /// compares as 0.
    QVariant minValue() const { return m_minValue; }
    QVariant maxValue() const { return m_maxValue; }

    /// 1: three-dimensional, 0: flat.
    std::int16_t appearance() const;
    void setAppearance(int appearance);
    /// OLE colours (see legacy.h).
    std::uint32_t backColor() const;
    void setBackColor(std::uint32_t color);
    /// 1: single fixed border, 0: none.
    std::int16_t borderStyle() const;
    void setBorderStyle(int style);
    /// Whether NumBox itself is enabled (not counting the widgets around it).
    bool boxEnabled() const;
    void setBoxEnabled(bool enabled);
    QFont boxFont() const;
    void setBoxFont(const QFont &font);
    std::uint32_t foreColor() const;
    void setForeColor(std::uint32_t color);
    bool locked() const;
    void setLocked(bool locked);
    QString toolTipText() const;
    void setToolTipText(const QString &text);

    /// The host's ambient font: the parent widget's font, or the
    /// application's for a box without a parent.
    QFont ambientFont() const;

    /// Brings the box up from its description: reads the ten keys, then
    /// applies them in key order through the properties above (the number
    /// type before the value, so the value's text meets the bounds of the
    /// stored type).
    void readProperties(const PropertyBag &bag);
    /// Writes the ten keys in key order; values equal to their default are
    /// left out.
    void writeProperties(PropertyBag &bag) const;

    QSize sizeHint() const override;

signals:
    /// The property `name` has changed ("NumberType", "Value", "Appearance",
    /// "BackColor", "BorderStyle", "Enabled", "Font", "ForeColor", "Locked"
    /// or "ToolTipText").
    void propertyChanged(const QString &name);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    friend class NumBoxEdit;

    /// Whether a character typed into NumBox may reach it.
    bool acceptsCharacter(int code, bool textEmpty) const;
    void checkText();
    void setBoxText(const QString &text);

    NumBoxEdit *m_edit = nullptr;
    std::int32_t m_numberType = 0;
    std::int32_t m_value = 0;
    QVariant m_maxValue;
    QVariant m_minValue;
};

/// The description of the main window's size threshold box, NumberBox2: a
/// 32-bit box, disabled, in "MS Sans Serif" 8.25 and the window text colour;
/// everything else takes its default.
MemoryPropertyBag numberBox2Description();

}  // namespace controls
