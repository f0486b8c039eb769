// Resource ids of the configuration utility: dialogs, controls, strings and the icon.
#pragma once

// The main dialog's template is found by name.
#define IDD_MAIN TEXT("L7X0")
#define IDD_WARNING 2003

// Main dialog
#define IDC_PORTS 27
#define IDC_INTERFACE 110
#define IDC_APPLY_ALL 120
#define IDC_SAVE 130
#define IDC_EXIT 140
#define IDC_INTERFACE_LABEL 1901
#define IDC_PORTS_LABEL 1911
#define IDC_PORT_GROUP 1941

// Warning dialog (its OK and Cancel buttons are IDOK and IDCANCEL)
#define IDC_WARNING_TEXT 2004

// Strings
#define IDS_SAVE_QUESTION 1944
#define IDS_NO_RS232_ON_740 1945
#define IDS_ONLY_RS232_ON_720 1946

#define IDI_LYNCFG 1
