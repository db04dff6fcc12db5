// Conversions between our window library's values and Qt's: texts (code
// page 1250, any of the four line breaks), fonts (with substitutes for the
// fonts the layouts were designed with), colours and key codes.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>

#include "platform/Controls.h"

class QKeyEvent;
class QPalette;

namespace qt_backend {

// A code page 1250 text for the screen; "\n\r", "\r\n", "\n" and "\r" each
// become one "\n".
QString ToQString(const AnsiString& text);

// The family that stands in for `family` here: the layouts name fonts that
// Linux lacks; Liberation keeps their metrics.
QString SubstituteFamily(const AnsiString& family);
// Family substituted, pixel size -Height, bold, italic; no kerning, so that
// text runs as wide as the layouts were measured with.
QFont ToQFont(const TFont& font);

// A plain colour (0x00BBGGRR) or a system colour taken from `palette`.
QColor ToQColor(TColor color, const QPalette& palette);

// The virtual key code of a key press (VK_OTHER for a key without a code of
// its own) and its shift state.
Word VirtualKeyOf(const QKeyEvent& event);
TShiftState ShiftStateOf(const QKeyEvent& event, Word key);

}  // namespace qt_backend
