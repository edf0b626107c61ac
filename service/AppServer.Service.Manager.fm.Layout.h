// The layout of the service manager window: caption, client area, font,
// actions and controls, as tables that every build of the window creates its
// controls from.
#pragma once

#include <array>
#include <string_view>

#include "platform/desktop/Form.Layout.h"

inline constexpr TFormLayout ServiceManagerForm{
    "fmAppServerServiceManager", "AppServer Service Manager", 415, 333, "Tahoma", -13};

inline constexpr std::array<TActionLayout, 2> ServiceManagerActions{{
    {"actInstallService", "Install Service"},
    {"actUninstallService", "Uninstall Service"},
}};

inline constexpr std::string_view ServiceManagerActionList = "ActionList1";

inline constexpr std::array<TControlLayout, 6> ServiceManagerControls{{
    {"Button3", TControlKind::ShieldButton, 8, 8, 129, 25, "", "actInstallService", 2},
    {"Button4", TControlKind::ShieldButton, 143, 8, 161, 25, "", "actUninstallService", 3},
    {"Button1", TControlKind::Button, 8, 89, 75, 25, "Start", "", 0},
    {"Button2", TControlKind::Button, 89, 89, 75, 25, "Stop", "", 1},
    {"ListBox1", TControlKind::ListBox, 8, 120, 399, 205, "", "", 4},
    // An addition to the window's original five controls: the status line,
    // in the band between the two rows of buttons, which the window fills
    // once it is created.
    {"Label1", TControlKind::Label, 8, 45, 399, 36, "", "", 5},
}};

inline constexpr TFormDesign ServiceManagerDesign{ServiceManagerForm, ServiceManagerActionList, ServiceManagerActions,
                                                  ServiceManagerControls};
