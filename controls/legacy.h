// Colours and fonts as window descriptions name them.
//
// Colours are 32-bit OLE colours: a value with the top bit set names a
// system colour by its index in the low byte (0x80000005 the window
// background, 0x80000008 the window text, 0x80000002 the active title bar,
// ...), which we take from the application palette; any other value is an
// RGB colour stored as 0x00BBGGRR.
//
// Fonts are named by their Windows family; "MS Sans Serif" and the dialog
// fonts do not exist here and become the desktop's sans font at the same size.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QRect>
#include <QString>

#include <cstdint>

namespace controls {

/// System colours that the controls use, as OLE colours.
inline constexpr std::uint32_t SysActiveCaption = 0x80000002u;
inline constexpr std::uint32_t SysWindowBackground = 0x80000005u;
inline constexpr std::uint32_t SysWindowText = 0x80000008u;

/// Whether `ole` names a system colour rather than an RGB colour.
constexpr bool isSystemColor(std::uint32_t ole) { return (ole & 0x80000000u) != 0; }

/// The colour that `ole` stands for, system colours taken from `palette`.
/// A system colour index that the system does not know gives an invalid
/// QColor.
QColor oleColorToQColor(std::uint32_t ole, const QPalette &palette);
/// The same, with the application palette.
QColor oleColorToQColor(std::uint32_t ole);

/// The OLE colour (0x00BBGGRR) of an RGB colour.
constexpr std::uint32_t rgbToOleColor(int red, int green, int blue)
{
    return std::uint32_t(red & 0xFF) | std::uint32_t(green & 0xFF) << 8 | std::uint32_t(blue & 0xFF) << 16;
}

/// The font that a description names by Windows family, point size and style;
/// "MS Sans Serif", "MS Shell Dlg" and "MS Shell Dlg 2" map to the desktop's
/// sans font.
QFont legacyFont(const QString &family, qreal pointSize, bool bold = false,
                 bool italic = false, bool underline = false);

/// A place given in twips, in pixels (15 twips to a pixel, as at 96 dpi).
QRect twips(int left, int top, int width, int height);

/// The font that the window designs mean by "MS Sans Serif" at a point size:
/// Liberation Sans (the metrics of the narrow sans fonts the designs were
/// drawn with; the desktop's sans font stands in when it is missing) at the
/// pixel size of that point size at 96 dpi, so that captions fit the places
/// given in twips.
QFont designFont(qreal points, bool bold = false, bool underline = false);

}  // namespace controls
