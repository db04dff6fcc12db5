// The program's pictures, as XPM text.
#pragma once

// The program's icon: a turntable with an object on it, 32 x 32 in 16
// colours.
extern const char* const ProgramIconXpm;
// The alert window's picture: a red exclamation mark, 32 x 32.
extern const char* const AlertPictureXpm;
