// The program's string table: every text the operator sees, keyed by
// number. The texts are 8-bit strings in code page 1250.
#pragma once

#include <span>

#include "platform/Resources.h"

namespace constants {

// The three file names are also spelled out in HelpText in main.cpp, so a rename has to be made in
// both places.
constexpr int sHelpTextFile = 65280;
constexpr int sHelpRtfFile = 65281;
constexpr int sHelpPdfFile = 65282;
// Numbering jumps from 65282 (0xFF02) to 65296 (0xFF10); the table has no rows for the ids
// between.
constexpr int sAboutCaption = 65296;
constexpr int sVersionLine = 65297;
constexpr int sHelpCaption = 65298;
// From here to sErrUnknown the texts are bracketed fragments, not whole alerts.
constexpr int sErrFrame = 65299;
constexpr int sErrPrinterPort = 65300;
constexpr int sErrReadChar = 65301;
constexpr int sErrReadErrorCount = 65302;
constexpr int sErrWriteChar = 65303;
constexpr int sErrReadReference = 65304;
constexpr int sErrConnection = 65305;
constexpr int sErrUnknownDirection = 65306;
constexpr int sErrUnknownFunction = 65307;
constexpr int sErrUnknown = 65308;
constexpr int sMsgTimeout = 65309;
// The text's %d prints a number in decimal, so a byte 0x55 reads as 85.
constexpr int sMsgStrayByte = 65310;
constexpr int sMsgLinkError = 65311;
constexpr int sDirectionCaption = 65312;
constexpr int sDirectionLeft = 65313;
constexpr int sDirectionRight = 65314;
constexpr int sStepsLeftCaption = 65315;
constexpr int sNextStepCaption = 65316;
constexpr int sPortTestCaption = 65317;
constexpr int sStartCaption = 65318;
constexpr int sStepCaption = 65319;
constexpr int sPauseCaption = 65320;
constexpr int sContinueCaption = 65321;
constexpr int sStopCaption = 65322;
constexpr int sRotateCaption = 65323;
constexpr int sMsgUnknownMotor = 65324;
constexpr int sMsgNoDevice = 65325;
constexpr int sYesCaption = 65326;
constexpr int sCloseCaption = 65327;
// 65328 is skipped. This title has a literal 0 as its serial number and no placeholder, unlike the
// two after it.
constexpr int sTitleNoMotor = 65329;
constexpr int sTitleDC = 65330;
// The benchmark finds the main window by searching for "silnik krokowy", words from this title;
// change both together.
constexpr int sTitleStepper = 65331;
constexpr int sTitleUnknownMotor = 65332;
constexpr int sInfoMenuCaption = 65333;
// Same text as sHelpCaption under its own id, so either can be reworded alone.
constexpr int sHelpMenuCaption = 65334;
constexpr int sPortCaption = 65335;
constexpr int sPhotoCountCaption = 65336;
constexpr int sDegreesCaption = 65337;
constexpr int sCameraControlCaption = 65338;
constexpr int sFocusControlCaption = 65339;
constexpr int sTurnsCaption = 65340;
constexpr int sSpeedCaption = 65341;
constexpr int sPauseTimeCaption = 65342;
constexpr int sPhotoTimeCaption = 65343;

// The whole table, in id order.
std::span<const TResString> StringTable();

}  // namespace constants
