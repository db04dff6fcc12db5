/*
 * Pairs each id of constants.h with its Polish text in one constant array, which the rest of the
 * program reaches through a single accessor. At startup main hands that view to
 * RegisterStringTable before the link service and the windows are created; the fuzz target does
 * the same once, ahead of its runs. Accented letters are written as code page 1250 byte escapes. A
 * literal is split wherever the next letter is also a hex digit: in "\xB9" "d" the break stops the
 * escape from swallowing the d and becoming the out-of-range \xB9d. Keep each %s or %d when
 * rewording, since it marks where a value goes.
 */
#include "constants/constants.h"

namespace constants {

namespace {

// In the texts "\n\r" is a line feed followed by a carriage return, in
// that order; the blanks in the window captions are exact.
const TResString kTable[] = {
    {sHelpTextFile, "pomoc.txt"},
    {sHelpRtfFile, "pomoc.rtf"},
    {sHelpPdfFile, "pomoc.pdf"},
    {sAboutCaption, "O Autorach"},
    {sVersionLine, "Wersja %s"},
    {sHelpCaption, "Pomoc"},
    {sErrFrame, "(b\xB3\xB9" "d ramki)"},
    {sErrPrinterPort, "(b\xB3\xB9" "d portu drukarki)"},
    {sErrReadChar, "(b\xB3\xB9" "d czytania znaku)"},
    {sErrReadErrorCount, "(b\xB3\xB9" "d czytania liczby b\xB3\xEA" "d\xF3w)"},
    {sErrWriteChar, "(b\xB3\xB9" "d pisania znaku)"},
    {sErrReadReference, "(b\xB3\xB9" "d czytania referencji)"},
    {sErrConnection, "(b\xB3\xB9" "d po\xB3\xB9" "czenia)"},
    {sErrUnknownDirection, "(b\xB3\xB9" "d transmisji - nieznany kierunek obrotu)"},
    {sErrUnknownFunction, "(b\xB3\xB9" "d transmisji - nieznana funkcja)"},
    {sErrUnknown, "(b\xB3\xB9" "d nieznany)"},
    {sMsgTimeout, "Przerwa w transmisji\n\rPrzerwa\xE6 czekanie?"},
    {sMsgStrayByte, "B\xB3\xB9" "d transmisji (znak %d)\n\rPrzerwa\xE6 wykonywanie?"},
    {sMsgLinkError, "B\xB3\xB9" "d transmisji spowodowany:\n\r%s\n\rPrzerwa\xE6 wykonywanie?"},
    {sDirectionCaption, "Kierunek obrotu:"},
    {sDirectionLeft, "w lewo"},
    {sDirectionRight, "w prawo"},
    {sStepsLeftCaption, "Pozosta\xB3o krok\xF3w:"},
    {sNextStepCaption, "Kolejny krok za:"},
    {sPortTestCaption, "Test portu"},
    {sStartCaption, "Start"},
    {sStepCaption, "Krok"},
    {sPauseCaption, "Pauza"},
    {sContinueCaption, "Dalej"},
    {sStopCaption, "Stop"},
    {sRotateCaption, "Ci\xB9g\xB3" "a"},
    {sMsgUnknownMotor, "Nie znany silnik."},
    {sMsgNoDevice, "Nie wykryto urz\xB9" "dzenia."},
    {sYesCaption, "TAK"},
    {sCloseCaption, "Zamknij"},
    {sTitleNoMotor, "ROTOKAM v3.1    SN:   0"},
    {sTitleDC, "ROTOKAM v3.1     silnik DC    SN:   %d"},
    {sTitleStepper, "ROTOKAM v3.1     silnik krokowy    SN:   %d"},
    {sTitleUnknownMotor, "ROTOKAM v3.1     silnik nieznany"},
    {sInfoMenuCaption, "Info"},
    {sHelpMenuCaption, "Pomoc"},
    {sPortCaption, "Port:"},
    {sPhotoCountCaption, "Liczba zdj\xEA\xE6:"},
    {sDegreesCaption, "Liczba stopni na krok:"},
    {sCameraControlCaption, "Sterowanie aparatem:"},
    {sFocusControlCaption, "Sterowanie ostro\x9C" "ci\xB9:"},
    {sTurnsCaption, "Liczba obrot\xF3w:"},
    {sSpeedCaption, "Pr\xEA" "dko\x9C\xE6 obrotu:"},
    {sPauseTimeCaption, "Czas zatrzymania:"},
    {sPhotoTimeCaption, "Czas na wykonanie zdj\xEA" "cia:"},
};

}  // namespace

// The span points straight at kTable and copies nothing; the array has static storage, so the view
// stays valid after the call. Its length comes from the array type, so a new row needs no count
// changed.
std::span<const TResString> StringTable() { return kTable; }

}  // namespace constants
