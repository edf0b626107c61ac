// The layout of the service manager window as data: caption, client area,
// font, actions and controls, in pixels at 96 pixels per inch. Every build of
// the window (Qt here, Win32 later) creates its controls from these tables,
// so they use no toolkit types.
#pragma once

#include <array>
#include <string_view>

enum class TControlKind {
  Button,
  ShieldButton,  // a button that carries the elevation shield
  ListBox,       // unsorted
};

struct TActionLayout {
  std::string_view Name;
  std::string_view Caption;
};

struct TControlLayout {
  std::string_view Name;
  TControlKind Kind;
  int Left;
  int Top;
  int Width;
  int Height;
  std::string_view Caption;  // empty when the control shows its action's caption or none
  std::string_view Action;   // the action it runs and shows, or empty
  int TabOrder;
};

struct TFormLayout {
  std::string_view Caption;
  int ClientWidth;
  int ClientHeight;
  std::string_view FontName;
  // Negative: the character height in pixels, without internal leading.
  int FontHeight;
};

inline constexpr TFormLayout ServiceManagerForm{"AppServer Service Manager", 415, 333, "Tahoma", -13};

inline constexpr std::array<TActionLayout, 2> ServiceManagerActions{{
    {"actInstallService", "Install Service"},
    {"actUninstallService", "Uninstall Service"},
}};

inline constexpr std::string_view ServiceManagerActionList = "ActionList1";

inline constexpr std::array<TControlLayout, 5> ServiceManagerControls{{
    {"Button3", TControlKind::ShieldButton, 8, 8, 129, 25, "", "actInstallService", 2},
    {"Button4", TControlKind::ShieldButton, 143, 8, 161, 25, "", "actUninstallService", 3},
    {"Button1", TControlKind::Button, 8, 89, 75, 25, "Start", "", 0},
    {"Button2", TControlKind::Button, 89, 89, 75, 25, "Stop", "", 1},
    {"ListBox1", TControlKind::ListBox, 8, 120, 399, 205, "", "", 4},
}};
