// uiprogram.exe, the window system tests' program: its file, resource names and ids.
//
// Its WinMain does what the command line's first word says:
//   "exit N"        returns N at once;
//   "notify"        hands GetModuleFileNameW(NULL) to CeHandleAppNotifications and returns 0
//                   when GetModuleFileNameW(hInstance) gives the same path, else 1;
//   "relay TITLE"   sends kRelayMessage (wParam 0, lParam 99) to the window FindWindowW finds
//                   by TITLE and returns the answer, -2 when there is none;
//   anything else   shows the "Counter" dialog and returns its result. Each press of its
//                   "Count" button counts in a global and shows "clicks: N".
#pragma once

#include "platform.h"

inline constexpr char16_t kProgramFile[] = u"uiprogram.exe";
#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

constexpr UINT kRelayMessage = WM_USER + 7;

// Dialog "Counter"
constexpr int kCountButton = 10;
constexpr int kCountText = 11;

// Dialog "Controls": one of each control, and buttons a user cannot press.
constexpr int kStatic = 100;
constexpr int kPush = 101;
constexpr int kDefPush = 102;
constexpr int kAutoCheck = 103;
constexpr int kPlainCheck = 104;
constexpr int kGroup = 105;
constexpr int kCombo = 106;
constexpr int kSortedCombo = 107;
constexpr int kHiddenPush = 108;
constexpr int kDisabledPush = 109;
constexpr int kOutsidePush = 110;
constexpr int kLowCombo = 111;  // its field lies inside the client area, its list below it
// The other dialogs: "NoDefault" (push buttons only, no close box), "CaptionOk" (the caption's
// OK button, no close box), "BadClass" (an edit control), "Custom" (a class of its own), and
// dialog 200 (found by id).
constexpr WORD kNumberedDialog = 200;

// Strings 1, 15, 16 and 300; icon group 5 (32x32 in 16 colours, 16x16 in 4 colours), and
// icon group "Broken" (drawn wrongly: left out).
constexpr WORD kIconGroup = 5;
